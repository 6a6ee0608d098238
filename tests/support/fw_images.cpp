// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/fw_images.h"

#include <cstring>

namespace testsupport {

const char kTestImageMark[33] = "KVX9306 TEST IMAGE - NO FIRMWARE";

uint32_t ref_crc32(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint8_t ref_sum8(const uint8_t* data, size_t n) {
    unsigned s = 0;
    for (size_t i = 0; i < n; ++i) s += data[i];
    return static_cast<uint8_t>(s);
}

ImageLayout layout_of(const ImageRecipe& recipe) {
    ImageLayout l{};
    l.cfg_len = 16 + 8 * static_cast<uint32_t>(recipe.entries.size());
    l.code_len_at = l.cfg_len + 5;
    l.body_at = l.cfg_len + (recipe.family == 1 ? 9 : 7);
    l.code_len = recipe.code_size;
    l.fw_sig_at = l.body_at + l.code_len;
    l.end = l.fw_sig_at + 13;
    return l;
}

std::vector<uint8_t> make_image(const ImageRecipe& recipe) {
    ImageLayout l = layout_of(recipe);
    std::vector<uint8_t> img(l.end, 0);
    auto put32 = [&](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) img[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    img[0] = 0x5A, img[1] = 0xA5, img[2] = 0x01, img[3] = 0x00;
    img[4] = static_cast<uint8_t>(l.cfg_len), img[5] = static_cast<uint8_t>(l.cfg_len >> 8);
    std::memcpy(&img[6], recipe.family == 1 ? "2708A_RCFG" : "2607A_RCFG", 10);
    for (size_t e = 0; e < recipe.entries.size(); ++e) std::memcpy(&img[16 + 8 * e], recipe.entries[e].data(), 8);
    img[l.cfg_len] = ref_sum8(img.data(), l.cfg_len);
    put32(l.cfg_len + 1, ref_crc32(img.data(), l.cfg_len));
    if (recipe.family == 1) {
        put32(l.code_len_at, l.code_len);
    } else {
        img[l.code_len_at] = static_cast<uint8_t>(l.code_len);
        img[l.code_len_at + 1] = static_cast<uint8_t>(l.code_len >> 8);
    }
    uint32_t x = 0x12345678u * recipe.seed + 1;
    for (uint32_t i = 0; i < l.code_len; ++i) {
        x = x * 1103515245u + 12345u;
        img[l.body_at + i] = static_cast<uint8_t>(x >> 16);
    }
    if (recipe.test_mark && l.code_len >= 32) std::memcpy(&img[l.body_at], kTestImageMark, 32);
    if (l.code_len >= 0x86) std::memcpy(&img[l.body_at + 0x80], recipe.version.data(), 6);
    std::memcpy(&img[l.fw_sig_at], recipe.family == 1 ? "2708A_FW" : "2607A_FW", 8);
    img[l.fw_sig_at + 8] = ref_sum8(&img[l.body_at], l.code_len);
    put32(l.fw_sig_at + 9, ref_crc32(&img[l.body_at], l.code_len));
    if (recipe.pad_to > img.size()) img.resize(recipe.pad_to, 0);
    return img;
}

}  // namespace testsupport
