// SPDX-License-Identifier: GPL-2.0-or-later
// CRC-32 (the zlib/PNG one) and the 8-bit additive checksum.
#pragma once
#include <array>
#include <cstdint>

extern std::array<uint32_t, 256> crc32_table;

void crc32_build_table();
uint32_t crc32_calc(const uint8_t* data, uint32_t length);
uint8_t sum8(const uint8_t* data, uint32_t length);
