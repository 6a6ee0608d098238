// SPDX-License-Identifier: GPL-2.0-or-later
// How long a flash part is busy after an erase or a programming step:
// typical data-sheet figures of current small SPI NOR parts. kvx9306 waits
// them out before its first poll.
#pragma once
#include <cstdint>

// Erase of one sector or block, by its size in 4 KB units: 4 KB 50 ms,
// up to 32 KB 150 ms, 64 KB and more 250 ms.
constexpr uint64_t part_erase_ns(uint64_t sector_4k) {
    return sector_4k <= 1 ? 50'000'000 : sector_4k <= 8 ? 150'000'000 : 250'000'000;
}
// Page programming: 1.4 ms per 256 bytes.
constexpr uint64_t kPartProgramNsPerByte = 1'400'000 / 256;
// A status-register write: 10 ms.
constexpr uint64_t kPartStatusWriteNs = 10'000'000;
