// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/nor_flash.h"

#include <algorithm>

namespace sim {

void nor_store(NorFlash& f, uint64_t addr, uint8_t value) {
    uint8_t& cell = f.cells[addr % f.cells.size()];
    if (cell != value) {
        cell = value;
        f.changed = true;
        const uint64_t at = addr % f.cells.size();
        f.dirty_from = std::min(f.dirty_from, at);
        f.dirty_to = std::max(f.dirty_to, at + 1);
    }
}

NorRange nor_take_dirty(NorFlash& f) {
    if (f.dirty_to == 0) return {};
    NorRange r{f.dirty_from, f.dirty_to - f.dirty_from};
    f.dirty_from = UINT64_MAX;
    f.dirty_to = 0;
    return r;
}

void nor_erase(NorFlash& f, uint64_t addr, uint64_t bytes) {
    const uint64_t size = f.cells.size();
    bytes = std::min(bytes, size);
    for (uint64_t i = 0; i < bytes; ++i) nor_store(f, (addr + i) % size, 0xFF);
}

void nor_write_status(NorFlash& f, uint8_t value) {
    if (!(f.status & NOR_STATUS_WEL)) return;
    f.status = static_cast<uint8_t>(value & 0xFC);
}

}  // namespace sim
