// SPDX-License-Identifier: GPL-2.0-or-later
// Test images: what kvx9306img build makes passes every check of a real
// image but holds no working firmware, so it carries a mark in its code
// body, and the programs write a marked image to a real controller only
// when the user says so. The mark sits in the code body (never in the
// configuration table, which the controller applies at boot), so it
// survives a customisation and a read-back of the ROM.
#pragma once
#include <cstdint>
#include <string>

#include "lib/image/fw_image.h"

// The first 32 bytes of a test image's code body (no terminator).
constexpr char TEST_IMAGE_MARK[] = "KVX9306 TEST IMAGE - NO FIRMWARE";
constexpr uint32_t TEST_IMAGE_MARK_SIZE = sizeof TEST_IMAGE_MARK - 1;
static_assert(TEST_IMAGE_MARK_SIZE == 32 && TEST_IMAGE_MARK_SIZE < FW_VERSION_OFFSET);


// Puts the mark at the start of a code body of at least
// TEST_IMAGE_MARK_SIZE bytes.
void test_image_mark(uint8_t* code_body, uint32_t code_size);

// Whether an image that fw_image_examine found valid carries the mark.
bool test_image_marked(const uint8_t* image, uint32_t size, const FwImageInfo& info);

// Whether a marked image may be written: the simulated machine takes it; a
// real back end only when the user allowed it (an option, or
// KVX_ALLOW_TEST_IMAGE=1 as the program reads it).
bool test_image_writable(bool simulated, bool allowed);

// The reason a marked image is refused, for standard error: `how` names the
// ways to allow it ("KVX_ALLOW_TEST_IMAGE=1", or the option as well).
std::string test_image_refusal(const std::string& file, const char* backend, const std::string& how);
