// SPDX-License-Identifier: GPL-2.0-or-later
// Firmware images built for tests, independent of the tool's own image code.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

struct ImageRecipe {
    uint8_t family = 0;  // 0: 607 family, 1: 708 family
    std::array<uint8_t, 6> version{0x19, 0x02, 0x18, 0x01, 0x02, 0x03};
    uint32_t code_size = 0x1000;  // N, the code body's length (at least 0x86, to hold the version)
    std::vector<std::array<uint8_t, 8>> entries;  // configuration-table entries from offset 16
    uint32_t pad_to = 0;   // total file size, zero-padded; 0 for no padding
    uint8_t seed = 1;      // varies the code body's bytes
    bool test_mark = false;  // the code body starts with the test-image mark
};

// A valid image: header, cfg_len, signature, table, cfg_sum, cfg_crc,
// code_len, code body (version at 0x80), fw signature, code_sum, code_crc.
std::vector<uint8_t> make_image(const ImageRecipe& recipe);

// Offsets of an image made by make_image (for mutating single fields).
struct ImageLayout {
    uint32_t cfg_len;     // L
    uint32_t code_len_at; // L + 5
    uint32_t body_at;     // B
    uint32_t code_len;    // N
    uint32_t fw_sig_at;   // B + N
    uint32_t end;         // B + N + 13
};
ImageLayout layout_of(const ImageRecipe& recipe);

// The 32 bytes a test image's code body starts with.
extern const char kTestImageMark[33];

// Plain reference CRC-32 and sum8 for tests.
uint32_t ref_crc32(const uint8_t* data, std::size_t n);
uint8_t ref_sum8(const uint8_t* data, std::size_t n);

}  // namespace testsupport
