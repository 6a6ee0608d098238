// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/image/crc.h"

std::array<uint32_t, 256> crc32_table{};

void crc32_build_table() {
    // 0x04C11DB7 taken bit-reversed, since the CRC is computed reflected.
    constexpr uint32_t reflected_poly = 0xEDB88320u;
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (reflected_poly ^ (c >> 1)) : (c >> 1);
        crc32_table[n] = c;
    }
}

uint32_t crc32_calc(const uint8_t* data, uint32_t length) {
    // A caller that forgot the table would get a wrong CRC, not an error.
    if (crc32_table[128] == 0) crc32_build_table();
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) crc = crc32_table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

uint8_t sum8(const uint8_t* data, uint32_t length) {
    uint8_t s = 0;
    for (uint32_t i = 0; i < length; ++i) s = static_cast<uint8_t>(s + data[i]);
    return s;
}
