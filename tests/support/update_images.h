// SPDX-License-Identifier: GPL-2.0-or-later
// The images kvx9306's update, resume, state-folder and --jobs tests move
// a host between, and the versions they carry.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "tests/support/fw_images.h"

namespace testsupport {

// A 607 host's old firmware and the new one it is updated to.
inline constexpr std::array<uint8_t, 6> kOld{0x19, 0x02, 0x18, 0x01, 0x02, 0x03};
inline constexpr std::array<uint8_t, 6> kNew{0x19, 0x03, 0x01, 0x01, 0x02, 0x04};
// Another 607 build, and a 708-family one.
inline constexpr std::array<uint8_t, 6> kV2{0x20, 0x07, 0x01, 0x04, 0x05, 0x06};
inline constexpr std::array<uint8_t, 6> kV708{0x20, 0x01, 0x15, 0x50, 0x01, 0x02};

// An image of `family` (0: 607, 1: 708) and `version` in a file of `pad`
// bytes; `seed` varies its code.
inline std::string image(uint8_t family, const std::array<uint8_t, 6>& version, uint32_t pad, uint8_t seed = 1) {
    ImageRecipe r;
    r.family = family;
    r.version = version;
    r.code_size = family == 1 ? 0x8000 : 0x1000;
    r.pad_to = pad;
    r.seed = seed;
    const auto v = make_image(r);
    return std::string(v.begin(), v.end());
}

// A 607 image of `version` with 12 KB of code in a 16 KB file: a write
// long enough to be cut inside.
inline std::string image(const std::array<uint8_t, 6>& version, uint8_t seed) {
    ImageRecipe r;
    r.version = version;
    r.code_size = 0x3000;
    r.pad_to = 0x4000;
    r.seed = seed;
    const auto v = make_image(r);
    return std::string(v.begin(), v.end());
}

}  // namespace testsupport
