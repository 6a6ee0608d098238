// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/sim_image.h"

#include <cstring>

namespace sim {

uint32_t boot_crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

uint8_t boot_sum8(std::span<const uint8_t> bytes) {
    uint32_t s = 0;
    for (uint8_t b : bytes) s += b;
    return static_cast<uint8_t>(s);
}

namespace {

uint32_t le(std::span<const uint8_t> rom, uint64_t at, unsigned width) {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint32_t(rom[at + i]) << (8 * i);
    return v;
}

}  // namespace

bool find_boot_image(std::span<const uint8_t> rom, uint8_t family, BootImage& out) {
    const uint64_t size = rom.size();
    const char* cfg_sig = family == 1 ? "2708A_RCFG" : "2607A_RCFG";
    const char* fw_sig = family == 1 ? "2708A_FW" : "2607A_FW";
    const unsigned len_width = family == 1 ? 4 : 2;

    if (size < 16 || std::memcmp(&rom[6], cfg_sig, 10) != 0) return false;
    const uint64_t L = le(rom, 4, 2);
    // cfg_sum, cfg_crc and code_len must lie inside the ROM.
    if (L + 5 + len_width > size) return false;
    if (boot_sum8(rom.subspan(0, L)) != rom[L]) return false;
    if (boot_crc32(rom.subspan(0, L)) != le(rom, L + 1, 4)) return false;
    const uint64_t N = le(rom, L + 5, len_width);
    const uint64_t B = L + 5 + len_width;
    if (B + N + 13 > size || B + 0x86 > size) return false;
    if (std::memcmp(&rom[B + N], fw_sig, 8) != 0) return false;
    if (boot_sum8(rom.subspan(B, N)) != rom[B + N + 8]) return false;
    if (boot_crc32(rom.subspan(B, N)) != le(rom, B + N + 9, 4)) return false;

    std::memcpy(out.version.data(), &rom[B + 0x80], 6);
    out.registers.clear();
    for (uint64_t at = 16; at + 8 <= L; at += 8)
        if (rom[at] == 0xCC && rom[at + 1] == 0x02)
            out.registers.push_back({static_cast<uint16_t>(rom[at + 2] | rom[at + 3] << 8), rom[at + 4], rom[at + 5]});
    return true;
}

}  // namespace sim
