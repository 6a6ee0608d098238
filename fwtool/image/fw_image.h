// The firmware image layout and its validation.
#pragma once
#include <cstdint>

#include "fwtool/interctl/status.h"

constexpr uint32_t CFG_SIGNATURE_OFFSET = 6;
constexpr uint32_t FW_VERSION_OFFSET = 0x80;
constexpr uint8_t FWTYPE_607 = 0, FWTYPE_708 = 1, FWTYPE_INVALID = 0xFF;

// `size` is the number of bytes the caller holds: nothing beyond it is read,
// and an image whose fields point past it is invalid.
kvx_status interctl_check_fw_image(const uint8_t* image, uint32_t size, uint8_t* fw_type);
kvx_status interctl_get_version_from_file(const uint8_t* image, uint32_t size, uint8_t* version, uint8_t* fw_type);
