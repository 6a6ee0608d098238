// SPDX-License-Identifier: GPL-2.0-or-later
// The customised 64 KB image of the 607 family, and "9306fw.new".
#pragma once
#include <cstdint>
#include <functional>
#include <span>

#include "base/rom_layout.h"
#include "base/status.h"
#include "lib/image/config_file.h"

constexpr uint32_t CUSTOM_IMAGE_SIZE = SECTION_SIZE_64K;
constexpr const char* NEW_IMAGE_FILE_NAME = "9306fw.new";

// Reads the controller's chip-type byte for the customisation's log lines.
// Images are buffers: the caller (/U) does the device read and hands it in.
using ChipByteReader = std::function<kvx_status(uint8_t* byte)>;

// Returns a new buffer of CUSTOM_IMAGE_SIZE bytes (allocated with new[], the
// caller's from then on) or `source` itself when the customisation is
// abandoned. `read_chip_byte` is called once, at the point of the procedure
// where the byte is read, and not at all when the customisation stops before.
uint8_t* cfg_customize_image(uint8_t* source, uint32_t source_size, const char* output_name,
                             const ChipByteReader& read_chip_byte);

// The rebuild itself, without a controller: cfg_customize_image and
// kvx9306img share it. `source` is a validated 607-family image.
enum class CustomFit : uint8_t {
    ok,
    too_large,   // L' + N + 20 would exceed CUSTOM_IMAGE_SIZE
    incomplete,  // cfg_len or code_len point past source_size
};
constexpr const char* CUSTOM_TOO_LARGE_LINE = "Image too large to customize, using it as loaded\n";
constexpr const char* CUSTOM_INCOMPLETE_LINE = "Image incomplete, not customized, using it as loaded\n";

struct CustomSums {
    uint32_t cfg_len;  // L'
    uint8_t cfg_sum;
    uint32_t cfg_crc;
    uint8_t code_sum;
    uint32_t code_crc;
};

// The length to write of a customised image built from a file of
// `file_length` bytes: the added entries push the code block back, so never
// less than its significant bytes (L' + N + 20), never more than the buffer.
uint32_t custom_write_length(const uint8_t* custom, uint32_t file_length);

uint32_t custom_entry_count(std::span<const CfgIdEntry> ids);  // rows with `set` on
CustomFit custom_image_fit(const uint8_t* source, uint32_t source_size, uint32_t entry_count);
// Fills `out` (CUSTOM_IMAGE_SIZE bytes) from a source that fits; the rows
// with `set` on become entries in row order.
void custom_build_image(const uint8_t* source, std::span<const CfgIdEntry> ids, uint8_t* out, CustomSums* sums);
