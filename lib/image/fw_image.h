// SPDX-License-Identifier: GPL-2.0-or-later
// The firmware image layout and its validation.
#pragma once
#include <cstdint>

#include "base/family.h"
#include "base/status.h"

constexpr uint32_t CFG_SIGNATURE_OFFSET = 6;
constexpr uint32_t FW_VERSION_OFFSET = 0x80;
// An image's family (`fw_type`) is the DeviceType of the controllers it is
// made for (base/family.h); DEVICE_TYPE_UNSUPPORTED for no valid image.

// `size` is the number of bytes the caller holds: nothing beyond it is read,
// and an image whose fields point past it is invalid.
kvx_status interctl_check_fw_image(const uint8_t* image, uint32_t size, uint8_t* fw_type);
kvx_status interctl_get_version_from_file(const uint8_t* image, uint32_t size, uint8_t* version, uint8_t* fw_type);

// What an image holds, read without printing anything: the procedure of
// interctl_check_fw_image and kvx9306img share it. Every field is taken only
// when all of its bytes lie within the `size` the caller holds.
enum class FwCheck : uint8_t {
    none,           // every check passed
    cfg_signature,  // neither configuration signature
    cfg_sum,
    cfg_crc,
    fw_signature,
    code_sum,
    code_crc,
    truncated,      // a field lies past the end; `truncated_field` names it
};

enum class FwField : uint8_t { none, cfg_signature, cfg_sum, cfg_crc, code_len, fw_signature, code_sum, code_crc, version };

struct FwImageInfo {
    uint8_t fw_type = DEVICE_TYPE_UNSUPPORTED;
    FwCheck failed = FwCheck::none;       // the first check that fails, in procedure order
    FwField truncated_field = FwField::none;
    bool has_cfg_len = false, has_cfg_sum = false, has_cfg_crc = false, has_code_len = false;
    bool has_fw_signature = false, has_code_sum = false, has_code_crc = false, has_version = false;
    uint32_t cfg_len = 0;     // L
    uint8_t cfg_sum_stored = 0, cfg_sum_calc = 0;
    uint32_t cfg_crc_stored = 0, cfg_crc_calc = 0;
    uint32_t code_len = 0;    // N
    uint32_t body_at = 0;     // B
    uint8_t fw_signature[8] = {};
    uint8_t code_sum_stored = 0, code_sum_calc = 0;
    uint32_t code_crc_stored = 0, code_crc_calc = 0;
    uint8_t version[6] = {};
};

// Fills `info` as far as the bytes allow, going on past a failed check
// wherever the layout is still known. Returns KVXT_SUCCESS when `failed` is none.
kvx_status fw_image_examine(const uint8_t* image, uint32_t size, FwImageInfo* info);

// The signature text of a failure or verbose line: exactly `n` bytes, each
// byte that is not printable ASCII shown as '.'. `out` holds n + 1 bytes.
void fw_printable(const uint8_t* bytes, uint32_t n, char* out);

// The line printed (always) when a field of the image lies past its end.
constexpr const char* FW_TRUNCATED_LINE = "\n image truncated\n";
