// SPDX-License-Identifier: GPL-2.0-or-later
// Sizes every layer agrees on: the 4 KB unit the part table counts in, the
// two section sizes of the ROM, and the longest image file any program reads.
#pragma once
#include <cstddef>
#include <cstdint>

// Flash parts state their size and sector in units of 4 KB.
constexpr uint32_t ROM_BLOCK_SIZE = 4096;
constexpr uint32_t rom_blocks_bytes(uint8_t blocks) { return uint32_t{blocks} * ROM_BLOCK_SIZE; }

// The ROM sections: 64 KB (the 607 family's section, the customised image)
// and 128 KB (the 708 family's one section; a part this large holds two
// 64 KB sections).
constexpr uint32_t SECTION_SIZE_64K = 0x10000;
constexpr uint32_t SECTION_SIZE_128K = 0x20000;

// The largest ROM of the flash part table (255 blocks; the part table
// asserts it): no longer image can be written anywhere, so no program reads
// more of an image file.
constexpr size_t IMAGE_FILE_MAX = rom_blocks_bytes(0xFF);
