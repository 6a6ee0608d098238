// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306's own expectation of how long a flash part is busy: typical
// figures of small SPI NOR data sheets that it chooses for itself. A part
// may be slower; the pacing then polls again and learns (lib/spirom/pacing.cpp).
#pragma once
#include <cstdint>

// Erase of one sector or block, by its size in 4 KB units: 4 KB 50 ms,
// up to 32 KB 150 ms, 64 KB and more 250 ms.
constexpr uint64_t part_erase_ns(uint64_t sector_4k) {
    return sector_4k <= 1 ? 50'000'000 : sector_4k <= 8 ? 150'000'000 : 250'000'000;
}
// Page programming: 1.4 ms per 256 bytes.
constexpr uint64_t kPartProgramNsPerByte = 1'400'000 / 256;
// After a status write nothing goes to the part for this long: the
// self-timed cycle takes up to 85 ms on current parts, and flashrom waits
// 100 ms before its first poll after the same instruction.
constexpr uint32_t kPartStatusWriteMarginMs = 100;
