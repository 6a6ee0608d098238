// SPDX-License-Identifier: GPL-2.0-or-later
// The two controller families and everything that differs between them:
// device IDs, chip type, internal addresses and ROM rules. One row each.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "base/rom_layout.h"

constexpr uint16_t KVX_VENDOR_ID = 0x1E4C;
constexpr uint8_t DEVICE_TYPE_607 = 0, DEVICE_TYPE_708 = 1;
constexpr uint8_t DEVICE_TYPE_UNSUPPORTED = 0xFF;

struct SupportedDevice {
    uint16_t device_id;
    uint8_t device_type;  // DeviceType of this ID
};
// In scan order.
constexpr std::array<SupportedDevice, 5> supported_device_ids = {{
    {0x6070, DEVICE_TYPE_607},
    {0x6071, DEVICE_TYPE_607},
    {0x6072, DEVICE_TYPE_607},
    {0x7080, DEVICE_TYPE_708},
    {0x708C, DEVICE_TYPE_708},
}};

struct FamilyFacts {
    uint8_t device_type;
    const char* name;  // "607" or "708", as the chip log line shows it
    // Internal addresses, space 4.
    uint32_t chiptype_addr;     // CHIPTYPE_ADDR
    uint32_t reset_step1_addr;  // RESET_STEP1_ADDR: 2 begins a reset
    uint32_t reset_step2_addr;  // RESET_STEP2_ADDR: 1 completes it
    uint32_t svid_addr;         // SVID_ADDR, 16 bits low byte first
    uint32_t ssid_addr;         // SSID_ADDR
    // ROM rules.
    uint32_t first_section_size;   // bytes that /C validates as section 1
    bool verifies_second_section;  // /C checks 0x10000.. too on a part of 128 KB or more
    uint32_t min_rom_4k;           // /U refuses a smaller part (4 KB units; 0: any)
    bool checks_chip_version;      // /U matches the chip byte against the image version
    bool customisable;             // /U applies "9306FW.CFG" to its images
    // Image layout.
    const char* cfg_signature;  // 10 characters at offset 6
    const char* fw_signature;   // 8 characters after the code body
    uint32_t code_len_size;     // bytes of code_len after cfg_crc: 2 or 4
};

constexpr std::array<FamilyFacts, 2> kFamilies = {{
    {.device_type = DEVICE_TYPE_607,
     .name = "607",
     .chiptype_addr = 0xF38C,
     .reset_step1_addr = 0xF340,
     .reset_step2_addr = 0xF342,
     .svid_addr = 0xE260,
     .ssid_addr = 0xE262,
     .first_section_size = SECTION_SIZE_64K,
     .verifies_second_section = true,
     .min_rom_4k = 0,
     .checks_chip_version = false,
     .customisable = true,
     .cfg_signature = "2607A_RCFG",
     .fw_signature = "2607A_FW",
     .code_len_size = 2},
    {.device_type = DEVICE_TYPE_708,
     .name = "708",
     .chiptype_addr = 0x150B2,
     .reset_step1_addr = 0x15040,
     .reset_step2_addr = 0x15042,
     .svid_addr = 0x10050,
     .ssid_addr = 0x10052,
     .first_section_size = SECTION_SIZE_128K,  // one section
     .verifies_second_section = false,
     .min_rom_4k = SECTION_SIZE_128K / ROM_BLOCK_SIZE,
     .checks_chip_version = true,
     .customisable = false,
     .cfg_signature = "2708A_RCFG",
     .fw_signature = "2708A_FW",
     .code_len_size = 4},
}};

// The row of a DeviceType, or none for 0xFF and any other value.
constexpr const FamilyFacts* family_facts(uint8_t device_type) {
    for (const FamilyFacts& f : kFamilies)
        if (f.device_type == device_type) return &f;
    return nullptr;
}

// The row of a family name ("607", "708"), or none.
constexpr const FamilyFacts* family_named(std::string_view name) {
    for (const FamilyFacts& f : kFamilies)
        if (name == f.name) return &f;
    return nullptr;
}

// The DeviceType of a device ID: 0, 1, or 0xFF for any other.
constexpr uint8_t device_type_of(uint16_t device_id) {
    for (const SupportedDevice& d : supported_device_ids)
        if (d.device_id == device_id) return d.device_type;
    return DEVICE_TYPE_UNSUPPORTED;
}

// The 607 family's chip-type byte, which /B and the customisation read on any host.
constexpr uint32_t CHIPTYPE_ADDR_607 = kFamilies[0].chiptype_addr;
constexpr uint32_t CHIPTYPE_ADDR_708 = kFamilies[1].chiptype_addr;

// The 708 family's chip version: a chip-type byte of 0x53 takes only images
// whose version byte 3 is 0x70, any other byte only those with 0x50.
constexpr uint8_t CHIP_VER_53_BYTE = 0x53;
constexpr bool chip_version_fits(uint8_t chip_byte, uint8_t version_byte3) {
    return chip_byte == CHIP_VER_53_BYTE ? version_byte3 == 0x70 : version_byte3 == 0x50;
}
