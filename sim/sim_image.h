// SPDX-License-Identifier: GPL-2.0-or-later
// What the simulated controller's boot code finds in its ROM. Kept apart
// from the tool's own image code on purpose, so a fault in one side is
// not hidden by the same fault in the other.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace sim {

struct BootRegister {
    uint16_t address;
    uint8_t low, high;
};

struct BootImage {
    std::array<uint8_t, 6> version{};
    std::vector<BootRegister> registers;  // cc 02 entries of the configuration table, in order
};

uint32_t boot_crc32(std::span<const uint8_t> bytes);
uint8_t boot_sum8(std::span<const uint8_t> bytes);

// True when `rom` holds at offset 0 a valid image of `family` (0: 607,
// 1: 708): both signatures, both checksums and both CRCs. Reads nothing
// beyond the end of `rom`.
bool find_boot_image(std::span<const uint8_t> rom, uint8_t family, BootImage& out);

}  // namespace sim
