// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated flash parts' own busy times: a typical and a maximum figure
// per operation from small SPI NOR data sheets (docs/simulator.md names
// them). The simulator keeps them apart from the tool, which must find out
// by polling when a part is ready.
#pragma once
#include <cstdint>

namespace sim {

struct FlashTimes {
    uint64_t typical_ns, max_ns;
};

// Erase of one sector or block, by its size in 4 KB units.
constexpr FlashTimes kErase4K{45'000'000, 400'000'000};
constexpr FlashTimes kErase32K{120'000'000, 1'600'000'000};
constexpr FlashTimes kErase64K{250'000'000, 2'000'000'000};
// Chip erase of a 1 MB part; listed for reference (no mailbox request is a chip erase).
constexpr FlashTimes kChipErase1M{2'500'000'000, 6'000'000'000};
// Programming of one 256-byte page.
constexpr FlashTimes kPageProgram{700'000, 3'000'000};
// The self-timed status-register write cycle.
constexpr FlashTimes kStatusWrite{15'000'000, 85'000'000};

constexpr FlashTimes sim_erase_times(uint64_t sector_4k) {
    return sector_4k <= 1 ? kErase4K : sector_4k <= 8 ? kErase32K : kErase64K;
}

// A status-write time the machine file may set stays below the 200 ms
// pauses after each write-protection step.
constexpr uint64_t kStatusWriteLimitMs = 200;

}  // namespace sim
