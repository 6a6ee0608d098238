// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated flash parts' own busy times, from small SPI NOR data sheets
// (docs/simulator.md). The simulator keeps them apart from the tool, which
// must find out by polling when a part is ready.
#pragma once
#include <cstdint>

// Erase of one sector or block, by its size in 4 KB units: 4 KB 50 ms,
// up to 32 KB 150 ms, 64 KB and more 250 ms.
constexpr uint64_t sim_erase_ns(uint64_t sector_4k) {
    return sector_4k <= 1 ? 50'000'000 : sector_4k <= 8 ? 150'000'000 : 250'000'000;
}
// Page programming: 1.4 ms per 256 bytes.
constexpr uint64_t kSimProgramNsPerByte = 1'400'000 / 256;
// A status-register write: 10 ms.
constexpr uint64_t kSimStatusWriteNs = 10'000'000;
