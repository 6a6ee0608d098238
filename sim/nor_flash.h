// SPDX-License-Identifier: GPL-2.0-or-later
// The SPI NOR flash part behind a simulated controller: its cells and its
// status register. Erase sets bytes to 0xFF, programming can only clear
// bits, addresses wrap at the part's size.
#pragma once
#include <cstdint>
#include <vector>

namespace sim {

constexpr uint8_t NOR_STATUS_WEL = 0x02;  // write-enable latch
constexpr uint8_t NOR_STATUS_BP = 0x1C;   // block-protect bits 2-4
constexpr uint8_t NOR_STATUS_AT_START = 0x9C;  // protected, as the tool leaves the part

struct NorFlash {
    std::vector<uint8_t> cells;
    uint8_t status = NOR_STATUS_AT_START;
    bool changed = false;  // any cell changed since the ROM was loaded
    // Cells changed since the last take_dirty(): [dirty_from, dirty_to).
    uint64_t dirty_from = UINT64_MAX, dirty_to = 0;
};

inline bool nor_protected(const NorFlash& f) { return (f.status & NOR_STATUS_BP) != 0; }
inline uint8_t nor_read(const NorFlash& f, uint64_t addr) { return f.cells[addr % f.cells.size()]; }

// Stores `value` at `addr` (wrapping) as it is, marking the part changed.
void nor_store(NorFlash& f, uint64_t addr, uint8_t value);

// The range changed since the last call, as {from, count}; {0, 0} when none.
struct NorRange {
    uint64_t from = 0, count = 0;
};
NorRange nor_take_dirty(NorFlash& f);

// Erases `bytes` bytes from `addr` (wrapping; at most the whole part).
void nor_erase(NorFlash& f, uint64_t addr, uint64_t bytes);

// Status-register write: takes effect only with the latch set, then clears it.
// The latch and the busy bit are not writable.
void nor_write_status(NorFlash& f, uint8_t value);

}  // namespace sim
