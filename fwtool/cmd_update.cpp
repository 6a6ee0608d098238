// /U file: writes a firmware image into the ROM of every host of its family.
#include <cstdint>
#include <cstdio>
#include <new>

#include "fwtool/commands.h"
#include "fwtool/image/config_file.h"
#include "fwtool/image/customize.h"
#include "fwtool/image/fw_image.h"
#include "fwtool/interctl/internal.h"
#include "fwtool/pci/host_table.h"
#include "fwtool/pci/log.h"
#include "fwtool/spirom/spi_models.h"
#include "fwtool/spirom/update.h"

namespace {

constexpr uint8_t kChipVer53 = 0x53;
constexpr uint8_t kVersionByte3Chip53 = 0x70;
constexpr uint8_t kVersionByte3Other = 0x50;
constexpr uint32_t kMinRom708 = 32;  // in 4 KB units: 128 KB

// Bytes of a customised 607 image that matter: L' + N + 20, from its own fields.
uint32_t customised_length(const uint8_t* image) {
    uint32_t cfg_len = static_cast<uint32_t>(image[4]) | (static_cast<uint32_t>(image[5]) << 8);
    if (cfg_len + 7 > CUSTOM_IMAGE_SIZE) return CUSTOM_IMAGE_SIZE;
    uint32_t code_len = static_cast<uint32_t>(image[cfg_len + 5]) | (static_cast<uint32_t>(image[cfg_len + 6]) << 8);
    return cfg_len + code_len + 20;
}

}  // namespace

kvx_status do_update_fw(const char* file_name) {
    kvx_status status = KVXT_SUCCESS;

    std::FILE* file = std::fopen(file_name, "rb");
    if (file == nullptr) {
        std::printf("Can not find firmware file:%s \n", file_name);
        return KVXT_FILE_NOT_FOUND;
    }
    long end = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) end = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    // An unreadable length reads as an empty file, which fails validation.
    uint32_t length = end > 0 && static_cast<unsigned long>(end) < 0xFFFFFFF0UL ? static_cast<uint32_t>(end) : 0;

    uint8_t* image = new (std::nothrow) uint8_t[static_cast<size_t>(length) + 8];
    if (image == nullptr) {
        std::fclose(file);
        return KVXT_INSUFFICIENT_MEMORY;
    }
    size_t got = std::fread(image, 1, length, file);
    std::fclose(file);
    length = static_cast<uint32_t>(got);  // a file that shrank holds only what was read
    for (uint32_t k = length; k < length + 8; ++k) image[k] = 0;
    if (log_level() != 0) std::printf("FW[%s] Size[0x%X]", file_name, length);

    uint8_t new_version[6] = {};
    uint8_t fw_type = FWTYPE_INVALID;
    status = interctl_get_version_from_file(image, length, new_version, &fw_type);
    if (log_level() != 0) {
        if (fw_type == FWTYPE_607) std::printf("File is 607\n");
        if (fw_type == FWTYPE_708) std::printf("File is 708\n");
    }
    if (status < 0) {
        std::printf("interctl_get_version_from_file Failed\n");
        delete[] image;
        return status;
    }

    host_table_refresh();
    int32_t count = host_count();
    if (count == 0) {
        std::printf("Can not find KVXT Hosts\n");
        delete[] image;
        return KVXT_ENTITY_NOT_FOUND;
    }

    if (fw_type == FWTYPE_607 && cfg_load_file(CFG_FILE_NAME) == 1) {
        if (log_level() != 0) std::printf("update config table\n");
        uint8_t* custom = cfg_customize_image(image, length, NEW_IMAGE_FILE_NAME);
        if (custom != image) {
            delete[] image;
            image = custom;
            // The added entries push the code block back: never cut it off,
            // and never hand on more than the customised buffer holds.
            uint32_t needed = customised_length(image);
            if (length < needed) length = needed;
            if (length > CUSTOM_IMAGE_SIZE) length = CUSTOM_IMAGE_SIZE;
        }
    }

    for (int32_t i = 0; i < count; ++i) {
        host_select(i);
        int32_t bus = 0, device = 0, function = 0;
        host_get_current(&bus, &device, &function);
        std::printf("%d > Bus:0x%02X Device:0x%02X Function:0x%02X\t", i + 1, bus, device, function);

        uint8_t device_type = 0;
        interctl_get_chip_type(&device_type);
        if (device_type != fw_type) {
            status = KVXT_INVALID_PARAMETER;
            if (log_level() != 0)
                std::printf(" DeviceType[%d] is not matched to FWtype[%d] \n", device_type, fw_type);
            continue;
        }

        const SpiModel* part = interctl_spirom_init();
        if (part == nullptr) {
            std::printf("update failed, %s (%d)", status_message(KVXT_UNMATCH), KVXT_UNMATCH);
            status = KVXT_UNMATCH;
            break;
        }
        std::printf("SPI ROM,  Device[%s]\n", part->model);

        std::printf("%-9s :", "Current");
        uint8_t running[6] = {};
        status = interctl_get_fw_version(running);
        if (status == KVXT_SUCCESS)
            std::printf(" %02x%02x%02x_%02x_%02x_%02x\t", running[0], running[1], running[2], running[3],
                        running[4], running[5]);
        else
            std::printf(" unknown\n");
        std::printf("%-9s :", "Update to");
        std::printf(" %02x%02x%02x_%02x_%02x_%02x\n", new_version[0], new_version[1], new_version[2],
                    new_version[3], new_version[4], new_version[5]);

        if (device_type == FWTYPE_708) {
            uint8_t chip_byte = 0;
            status = interctl_read_internal(4, CHIPTYPE_ADDR_708, 1, &chip_byte);
            int chip_ver = chip_byte == kChipVer53 ? 1 : 0;
            // A chip version that could not be read fits no image.
            bool fits = status == KVXT_SUCCESS &&
                        ((chip_ver == 1 && new_version[3] == kVersionByte3Chip53) ||
                         (chip_ver == 0 && new_version[3] == kVersionByte3Other));
            if (!fits) {
                if (log_level() != 0) std::printf(" Chip_ver[%d] is not matched to FW\n", chip_ver);
                std::printf("[%d]: Chip is not matched to FW\n\n", i + 1);
                status = KVXT_INVALID_PARAMETER;
                continue;
            }
        }

        std::printf("update host[%d] firmware.....", i + 1);

        uint32_t rom_size = static_cast<uint32_t>(part->size_4k) * 4096;
        if ((device_type == FWTYPE_708 && part->size_4k < kMinRom708) || length > rom_size) {
            status = KVXT_IO_ERROR;
            std::printf("\n[%d], ROM Size[%dKB]Too small", i, part->size_4k * 4);
            break;
        }

        status = update_firmware(part, image, length, device_type);
        if (status < 0) {
            std::printf("FAIL!!\n\n");
            break;
        }
        std::printf("PASS!!\n\n");
    }

    delete[] image;
    return status;
}
