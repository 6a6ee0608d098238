// The customised 64 KB image of the 607 family, and "9306fw.new".
#pragma once
#include <cstdint>

constexpr uint32_t CUSTOM_IMAGE_SIZE = 0x10000;
constexpr const char* NEW_IMAGE_FILE_NAME = "9306fw.new";

// Returns a new buffer of CUSTOM_IMAGE_SIZE bytes (allocated with new[], the
// caller's from then on) or `source` itself when the customisation is abandoned.
uint8_t* cfg_customize_image(uint8_t* source, uint32_t source_size, const char* output_name);
