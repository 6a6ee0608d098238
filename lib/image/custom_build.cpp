// SPDX-License-Identifier: GPL-2.0-or-later
#include <cstring>

#include "base/family.h"
#include "lib/image/crc.h"
#include "lib/image/customize.h"

namespace {

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t cfg_len_of(const uint8_t* source) { return static_cast<uint32_t>(source[4] | (source[5] << 8)); }
uint32_t code_len_of(const uint8_t* source, uint32_t L) {
    return static_cast<uint32_t>(source[L + 5] | (source[L + 6] << 8));
}

}  // namespace

uint32_t custom_entry_count(std::span<const CfgIdEntry> ids) {
    uint32_t k = 0;
    for (const auto& e : ids) k += (e.set & 1u);
    return k;
}

CustomFit custom_image_fit(const uint8_t* source, uint32_t source_size, uint32_t entry_count) {
    if (source_size < 6) return CustomFit::incomplete;
    const uint64_t L = cfg_len_of(source);
    if (L + 7 > source_size) return CustomFit::incomplete;
    const uint64_t N = code_len_of(source, static_cast<uint32_t>(L));
    if (L + 7 + N > source_size) return CustomFit::incomplete;
    if (L + 8ull * entry_count + N + 20 > CUSTOM_IMAGE_SIZE) return CustomFit::too_large;
    return CustomFit::ok;
}

void custom_build_image(const uint8_t* source, std::span<const CfgIdEntry> ids, uint8_t* out, CustomSums* sums) {
    std::memset(out, 0, CUSTOM_IMAGE_SIZE);
    const uint32_t L = cfg_len_of(source);
    std::memcpy(out, source, L);
    uint32_t pos = L;
    for (const auto& e : ids) {
        if (!(e.set & 1u)) continue;
        out[pos] = e.head[0];
        out[pos + 1] = e.head[1];
        out[pos + 2] = static_cast<uint8_t>(e.address);
        out[pos + 3] = static_cast<uint8_t>(e.address >> 8);
        put32(out + pos + 4, e.value);
        pos += 8;
    }
    const uint32_t Lp = pos;
    out[4] = static_cast<uint8_t>(Lp);
    out[5] = static_cast<uint8_t>(Lp >> 8);
    sums->cfg_len = Lp;
    sums->cfg_sum = sum8(out, Lp);
    out[Lp] = sums->cfg_sum;
    sums->cfg_crc = crc32_calc(out, Lp);
    put32(out + Lp + 1, sums->cfg_crc);

    out[Lp + 5] = source[L + 5];
    out[Lp + 6] = source[L + 6];
    const uint32_t N = code_len_of(source, L);
    std::memcpy(out + Lp + 7, source + L + 7, N);
    sums->code_sum = sum8(out + Lp + 7, N);
    sums->code_crc = crc32_calc(out + Lp + 7, N);
    std::memcpy(out + Lp + 7 + N, kFamilies[0].fw_signature, 8);  // a 607-family image
    out[Lp + 15 + N] = sums->code_sum;
    put32(out + Lp + 16 + N, sums->code_crc);
}
