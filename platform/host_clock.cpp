// SPDX-License-Identifier: GPL-2.0-or-later
// The real clock, delay and busy-wait of the hardware back ends.
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/backends.h"

namespace {

uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

struct HostClock {
    uint64_t origin_ms = monotonic_ms();
};
HostClock g_host_clock;

}  // namespace

// Milliseconds since the program started; wraps after about 49 days, and
// the callers only ever subtract two readings.
uint32_t host_clock_ms() { return static_cast<uint32_t>(monotonic_ms() - g_host_clock.origin_ms); }

void host_delay_ms(uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Short waits watch the clock (a sleep would last far longer than asked);
// long ones sleep.
void host_delay_us(uint32_t us) {
    if (us >= 2000) {
        host_delay_ms((us + 999) / 1000);
        return;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t end = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec) + uint64_t(us) * 1000u;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        if (static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec) >= end) return;
    }
}

// Pacing by iteration count: the empty asm with a memory clobber keeps the
// compiler from folding the loop away.
void host_spin(uint32_t iterations) {
    for (uint32_t i = 0; i < iterations; ++i) asm volatile("" : : "r"(i) : "memory");
}
