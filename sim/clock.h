// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated machine's virtual clock and run counters. Nothing sleeps:
// time moves only by the costs below and the devices' own busy times.
#pragma once
#include <cstdint>

namespace sim {

// Cost figures of the simulation (documented in docs/simulator.md).
constexpr uint64_t kPortAccessNs = 1000;  // one configuration-port access: 1 us
constexpr uint64_t kSpinIterationNs = 4;  // one turn of an empty busy-wait loop: 4 ns

constexpr uint16_t PORT_ADDRESS = 0xCF8;
constexpr uint16_t PORT_DATA = 0xCFC;

struct SimClock {
    uint64_t now_ns = 0;
    uint64_t ports = 0;     // port accesses
    uint64_t requests = 0;  // mailbox requests carried out
};

}  // namespace sim
