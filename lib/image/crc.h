// SPDX-License-Identifier: GPL-2.0-or-later
// CRC-32 (the zlib/PNG one) and the 8-bit additive checksum.
#pragma once
#include <array>
#include <cstdint>

// Made by the compiler: a table built at first use would be a race between
// two threads making the first call.
constexpr std::array<uint32_t, 256> crc32_make_table() {
    // 0x04C11DB7 taken bit-reversed, since the CRC is computed reflected.
    constexpr uint32_t reflected_poly = 0xEDB88320u;
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (reflected_poly ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
    return table;
}
inline constexpr std::array<uint32_t, 256> crc32_table = crc32_make_table();

uint32_t crc32_calc(const uint8_t* data, uint32_t length);
uint8_t sum8(const uint8_t* data, uint32_t length);
