// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/write_guard.h"

#include <array>
#include <cstdio>

#include "platform/platform.h"

namespace {

enum Verdict : uint8_t { UNKNOWN = 0, ALLOWED, REFUSED };

// One verdict per bus/device/function.
struct WriteGuard {
    std::array<uint8_t, 256 * 32 * 8> verdict{};
};
WriteGuard g_guard;

size_t slot_of(uint32_t address) { return (address >> 8) & 0xFFFF; }

}  // namespace

bool write_guard_allows(const char* backend, uint32_t address, GuardVendorReader read_vendor) {
    uint8_t& v = g_guard.verdict[slot_of(address)];
    if (v == UNKNOWN) {
        uint16_t vendor = read_vendor(address);
        v = vendor == WRITE_GUARD_VENDOR ? ALLOWED : REFUSED;
        if (v == REFUSED) {
            unsigned bus = (address >> 16) & 0xFF, device = (address >> 11) & 0x1F, function = (address >> 8) & 7;
            // 0xffff also stands for a vendor ID that could not be read.
            std::fprintf(stderr,
                         "%s: %s: %02x:%02x.%x: its vendor ID is 0x%04x, not 0x%04x; it is not a supported "
                         "controller, so its configuration writes are dropped\n",
                         platform_program(), backend, bus, device, function, vendor, WRITE_GUARD_VENDOR);
        }
    }
    return v == ALLOWED;
}

bool write_guard_refused(uint32_t address) { return g_guard.verdict[slot_of(address)] == REFUSED; }

void write_guard_reset() { g_guard.verdict.fill(UNKNOWN); }
