// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/image/test_image.h"

#include <cstdlib>
#include <cstring>

void test_image_mark(uint8_t* code_body, uint32_t code_size) {
    if (code_size >= TEST_IMAGE_MARK_SIZE) std::memcpy(code_body, TEST_IMAGE_MARK, TEST_IMAGE_MARK_SIZE);
}

bool test_image_marked(const uint8_t* image, uint32_t size, const FwImageInfo& info) {
    if (!info.has_code_len || info.code_len < TEST_IMAGE_MARK_SIZE) return false;
    if (info.body_at > size || size - info.body_at < TEST_IMAGE_MARK_SIZE) return false;
    return std::memcmp(image + info.body_at, TEST_IMAGE_MARK, TEST_IMAGE_MARK_SIZE) == 0;
}

bool test_image_writable(bool simulated, bool allowed) { return simulated || allowed; }

std::string test_image_refusal(const std::string& file, const char* backend, const std::string& how) {
    return file + " is a test image (made by kvx9306img build, it holds no working firmware): not written to a real "
           "controller (" + (backend != nullptr ? backend : "?") + ") without " + how;
}
