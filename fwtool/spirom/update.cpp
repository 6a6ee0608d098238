// The section update with its retries, and the read-backs of /C and /A.
#include "fwtool/spirom/update.h"

#include <cstdio>

#include "fwtool/image/fw_image.h"
#include "fwtool/interctl/internal.h"
#include "fwtool/pci/log.h"
#include "fwtool/spirom/rom_ops.h"

namespace {

constexpr int kAttempts = 5;
constexpr uint32_t kSectionSize = 0x10000;
constexpr uint32_t kTwoSectionRom = 0x20000;

uint32_t rom_size_of(const SpiModel& part) { return static_cast<uint32_t>(part.size_4k) * 4096u; }

// An erase step of either section; a failed erase ends the whole update.
kvx_status erase_step(const SpiModel* part, uint32_t start, uint32_t size, uint8_t retry) {
    kvx_status st = interctl_spirom_erase(part, start, size, 0);
    if (st < 0) {
        std::printf("Erase SPI-ROM failed!!!\n");
        std::printf("update_firmware Failed,  Retry[%d]\n", retry);
    }
    return st;
}

}  // namespace

kvx_status update_firmware(const SpiModel* part, const uint8_t* image, uint32_t size, uint8_t device_type) {
    if (part == nullptr || image == nullptr) return KVXT_INVALID_PARAMETER;
    const uint32_t rom_size = rom_size_of(*part);
    // A larger image would wrap round on the part and overwrite its own start,
    // while every step's compare still passed.
    if (size > rom_size) return KVXT_IO_ERROR;

    const uint32_t dwSectorSize = static_cast<uint32_t>(part->sector_4k) * 4096u;
    const uint32_t dwSector = 16u * dwSectorSize;
    const bool second_copy = rom_size >= kTwoSectionRom && size <= kSectionSize;

    kvx_status result = KVXT_SUCCESS;
    bool failed = true;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const uint8_t retry = static_cast<uint8_t>(attempt);
        failed = false;
        result = KVXT_SUCCESS;

        uint32_t addr = 0, pos = 0;
        do {
            uint32_t dwWriteSize = size - pos < dwSector ? size - pos : dwSector;
            if (log_level())
                std::printf("Erease SPI Sector , dwSectorSize = [%X], dwSector=[%X] size=[%X]\n", dwSectorSize,
                            dwSector, dwWriteSize);
            kvx_status st = erase_step(part, addr, dwWriteSize, retry);
            if (st < 0) return st;
            if (log_level()) std::printf("  Update Section %d, addr[%X] size[%X]  ", 0, addr, dwWriteSize);
            st = interctl_write_section(part, image + pos, addr, dwWriteSize, retry);
            if (st < 0) {
                if (log_level()) std::printf(" interctl_write_section failed, Retry[%d]\n", retry);
                failed = true;
                result = st;
                break;
            }
            if (log_level()) std::printf("Verify Section %d , dwWriteSize[%x] , addr[%x]\n", 0, dwWriteSize, addr);
            st = interctl_compare_section(image + pos, addr, dwWriteSize, retry);
            if (st < 0) {
                if (log_level()) std::printf("\n interctl_compare_section failed, Retry[%d]\n", retry);
                failed = true;
                result = st;
                break;
            }
            addr += dwWriteSize;
            pos += dwWriteSize;
        } while (pos < size);
        if (log_level()) std::printf("Update Section 1  Done,  Retry[%d]\n", retry);
        if (failed) continue;

        if (second_copy) {
            // The copy follows the image directly, from ROM address `size`.
            pos = 0;
            do {
                uint32_t dwWriteSize = size - pos < dwSector ? size - pos : dwSector;
                if (log_level())
                    std::printf("Erease SPI Sector , dwSectorSize = [%X], dwSector=[%X] size=[%X]\n", dwSectorSize,
                                dwSector, size);
                // A part erases whole sectors. When the copy starts inside the
                // image's last sector, erasing from there would wipe the end of
                // the first copy after it was compared; section 1's erase has
                // already blanked the rest of that sector, so start at the next one.
                const uint32_t erase_from = (addr + dwSectorSize - 1) / dwSectorSize * dwSectorSize;
                const uint32_t step_end = addr + dwWriteSize;
                kvx_status st = KVXT_SUCCESS;
                if (step_end > erase_from) st = erase_step(part, erase_from, step_end - erase_from, retry);
                if (st < 0) return st;
                st = interctl_write_section(part, image + pos, addr, dwWriteSize, retry);
                if (st < 0) {
                    if (log_level()) std::printf("Update Section 2  Failed , Retry[%d]\n", retry);
                    failed = true;
                    result = st;
                    break;
                }
                st = interctl_compare_section(image + pos, addr, dwWriteSize, retry);
                if (st < 0) {
                    if (log_level()) std::printf("interctl_compare_section Section 2 Failed,  Retry[%d]\n", retry);
                    failed = true;
                    result = st;
                    break;
                }
                addr += dwWriteSize;
                pos += dwWriteSize;
            } while (pos < size);
            if (log_level()) std::printf("Update Section 2  Done,  Retry[%d]\n", retry);
        }
        if (!failed) break;
    }

    kvx_status st = interctl_spirom_writeprotect_enable(1);
    if (st < 0) return st;
    if (!failed) (void)interctl_ResetDev(device_type);
    if (failed) std::printf("update_firmware Failed,  Retry[%d]\n", kAttempts);
    return result;
}

kvx_status verify_sections(const SpiModel* part, uint8_t* buffer, uint8_t device_type) {
    if (part == nullptr || buffer == nullptr) return KVXT_INVALID_PARAMETER;
    const int sections = rom_size_of(*part) >= kTwoSectionRom && device_type == 0 ? 2 : 1;
    kvx_status result = KVXT_SUCCESS;
    for (int n = 1; n <= sections; ++n) {
        const uint32_t offset = n == 1 ? 0u : kSectionSize;
        const uint32_t length = n == 1 && device_type == 1 ? kTwoSectionRom : kSectionSize;
        std::printf("Section %d  ", n);
        if (interctl_read_rom(offset, length, buffer) < 0) {
            std::printf("Fail\n");
            result = KVXT_IO_ERROR;
            continue;
        }
        uint8_t fw_type = 0;
        bool ok = interctl_check_fw_image(buffer, length, &fw_type) >= 0;
        std::printf("%s\n", ok ? "Pass" : "Fail");
        if (!ok) result = KVXT_IO_ERROR;
    }
    return result;
}

kvx_status read_whole_rom(const SpiModel* part, uint8_t* buffer, uint32_t capacity) {
    if (part == nullptr || buffer == nullptr) return KVXT_INVALID_PARAMETER;
    std::printf("Section %d  ", 1);
    const uint32_t rom_size = rom_size_of(*part);
    if (interctl_read_rom(0, rom_size < capacity ? rom_size : capacity, buffer) < 0) {
        std::printf("Fail\n");
        return KVXT_IO_ERROR;
    }
    return KVXT_SUCCESS;
}
