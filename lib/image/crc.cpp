// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/image/crc.h"

uint32_t crc32_calc(const uint8_t* data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) crc = crc32_table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

uint8_t sum8(const uint8_t* data, uint32_t length) {
    uint8_t s = 0;
    for (uint32_t i = 0; i < length; ++i) s = static_cast<uint8_t>(s + data[i]);
    return s;
}
