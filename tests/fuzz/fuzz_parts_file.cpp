// SPDX-License-Identifier: GPL-2.0-or-later
// The flash parts files of kvx9306: a table of checked rows or a reason,
// never both, and every row accepted is one the part table could hold.
#include <cstdlib>
#include <string_view>

#include "lib/spirom/parts_file.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    ExtraPartTable table;
    std::string error;
    const bool ok = spirom_parts_parse(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.conf", table, error);
    if (ok != error.empty()) std::abort();
    if (!ok && !table.parts.empty()) std::abort();
    for (const auto& p : table.parts) {
        const SpiModel& r = p->row;
        const uint32_t sector = r.sector_4k * 4096u, part = r.size_4k == 0xFF ? 0x100000u : r.size_4k * 4096u;
        if (sector == 0 || (sector & (sector - 1)) != 0 || sector > 0x10000 || part % sector != 0) std::abort();
        if (r.erase_delay == 0 || r.model == nullptr || r.model != p->model.c_str() || p->model.empty()) std::abort();
        if (r.id_opcode != 0x9F && r.id_opcode != 0x90 && r.id_opcode != 0xAB && r.id_opcode != 0x15) std::abort();
    }
    return 0;
}
