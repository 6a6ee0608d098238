// SPDX-License-Identifier: GPL-2.0-or-later
// The section update with its retries, and the read-backs of /C and /A.
#include "lib/spirom/update.h"

#include "base/family.h"
#include "base/log.h"
#include "base/output.h"
#include "lib/image/fw_image.h"
#include "lib/interctl/internal.h"
#include "lib/spirom/rom_ops.h"

namespace {

constexpr int kAttempts = 5;

// An erase step of either section; a failed erase ends the whole update.
kvx_status erase_step(const KvxHost& host, const SpiModel* part, uint32_t start, uint32_t size, uint8_t retry) {
    out_step(Step::erase);
    kvx_status st = spirom_erase(host, part, start, size, 0);
    if (st < 0) {
        out_printf("Erase SPI-ROM failed!!!\n");
        out_printf("update_firmware Failed,  Retry[%d]\n", retry);
    }
    return st;
}

// What the two copies of an update say and do differently.
struct CopyRules {
    int number;                 // 1 or 2
    bool step_lines;            // the "Update Section"/"Verify Section" lines of each step
    bool erase_line_step_size;  // the erase line shows the step's size, else the image's
    const char* write_failed;
    const char* compare_failed;
};
constexpr CopyRules kFirstCopy{1, true, true, " interctl_write_section failed, Retry[%d]\n",
                               "\n interctl_compare_section failed, Retry[%d]\n"};
constexpr CopyRules kSecondCopy{2, false, false, "Update Section 2  Failed , Retry[%d]\n",
                                "interctl_compare_section Section 2 Failed,  Retry[%d]\n"};

struct CopyResult {
    kvx_status status = KVXT_SUCCESS;
    bool erase_failed = false;
};

// Erases, programs and compares the steps of one copy.
CopyResult write_copy(const KvxHost& host, const SpiModel* part, const uint8_t* image, uint32_t size,
                      const std::vector<SectionStep>& steps, uint8_t retry, const CopyRules& rules, uint32_t* done,
                      uint32_t total) {
    const uint32_t dwSectorSize = part->sector_bytes();
    const uint32_t dwSector = 16u * dwSectorSize;
    for (const SectionStep& s : steps) {
        if (s.copy != rules.number) continue;
        if (log_level())
            out_printf("Erease SPI Sector , dwSectorSize = [%X], dwSector=[%X] size=[%X]\n", dwSectorSize, dwSector,
                       rules.erase_line_step_size ? s.size : size);
        if (s.erases) {
            kvx_status st = erase_step(host, part, s.erase_start, s.erase_size, retry);
            if (st < 0) return CopyResult{st, true};
        }
        if (rules.step_lines && log_level())
            out_printf("  Update Section %d, addr[%X] size[%X]  ", 0, s.address, s.size);
        out_step(Step::program);
        kvx_status st = spirom_write_section(host, part, image + s.image_offset, s.address, s.size, retry);
        if (st < 0) {
            if (log_level()) out_printf(rules.write_failed, retry);
            return CopyResult{st, false};
        }
        if (rules.step_lines && log_level())
            out_printf("Verify Section %d , dwWriteSize[%x] , addr[%x]\n", 0, s.size, s.address);
        out_step(Step::verify);
        st = spirom_compare_section(host, image + s.image_offset, s.address, s.size, retry);
        if (st < 0) {
            if (log_level()) out_printf(rules.compare_failed, retry);
            return CopyResult{st, false};
        }
        *done += s.size;
        out_progress(*done, total);
    }
    return CopyResult{};
}

}  // namespace

std::vector<SectionStep> spirom_section_update_steps(const SpiModel& part, uint32_t image_size) {
    const uint32_t dwSectorSize = part.sector_bytes();
    const uint32_t dwSector = 16u * dwSectorSize;
    const bool second_copy = update_writes_second_copy(part.rom_bytes(), image_size);
    std::vector<SectionStep> steps;
    uint32_t addr = 0;
    for (int copy = 1; copy <= (second_copy ? 2 : 1); ++copy) {
        uint32_t pos = 0;
        do {  // at least one step, also for an empty image
            SectionStep s;
            s.copy = copy;
            s.address = addr;
            s.image_offset = pos;
            s.size = image_size - pos < dwSector ? image_size - pos : dwSector;
            if (copy == 1) {
                s.erases = true;
                s.erase_start = addr;
                s.erase_size = s.size;
            } else {
                // A part erases whole sectors. When the copy starts inside the
                // image's last sector, erasing from there would wipe the end of
                // the first copy after it was compared; the first copy's erase
                // has already blanked the rest of that sector, so start at the next one.
                const uint32_t erase_from =
                    dwSectorSize == 0 ? addr : (addr + dwSectorSize - 1) / dwSectorSize * dwSectorSize;
                const uint32_t step_end = addr + s.size;
                s.erases = step_end > erase_from;
                if (s.erases) {
                    s.erase_start = erase_from;
                    s.erase_size = step_end - erase_from;
                }
            }
            steps.push_back(s);
            addr += s.size;
            pos += s.size;
        } while (pos < image_size);
    }
    return steps;
}

kvx_status spirom_update_firmware(const KvxHost& host, const SpiModel* part, const uint8_t* image, uint32_t size) {
    if (part == nullptr || image == nullptr) return KVXT_INVALID_PARAMETER;
    const uint32_t rom_size = part->rom_bytes();
    // A larger image would wrap round on the part and overwrite its own start,
    // while every step's compare still passed.
    if (size > rom_size) return KVXT_IO_ERROR;

    // The copy follows the image directly, from ROM address `size`.
    const bool second_copy = update_writes_second_copy(rom_size, size);
    const uint32_t total = second_copy ? 2 * size : size;

    kvx_status result = KVXT_SUCCESS;
    bool failed = true;
    const std::vector<SectionStep> steps = spirom_section_update_steps(*part, size);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const uint8_t retry = static_cast<uint8_t>(attempt);
        uint32_t done = 0;
        out_progress(0, total);
        CopyResult r = write_copy(host, part, image, size, steps, retry, kFirstCopy, &done, total);
        if (r.erase_failed) return r.status;
        if (log_level()) out_printf("Update Section 1  Done,  Retry[%d]\n", retry);
        if (r.status == KVXT_SUCCESS && second_copy) {
            r = write_copy(host, part, image, size, steps, retry, kSecondCopy, &done, total);
            if (r.erase_failed) return r.status;
            if (log_level()) out_printf("Update Section 2  Done,  Retry[%d]\n", retry);
        }
        result = r.status;
        failed = r.status != KVXT_SUCCESS;
        if (!failed) break;
    }

    out_step(Step::protect);
    kvx_status st = spirom_writeprotect_enable(host, 1, part);
    if (st < 0) return st;
    if (!failed) {
        out_step(Step::reset);
        (void)interctl_ResetDev(host);
    }
    if (failed) out_printf("update_firmware Failed,  Retry[%d]\n", kAttempts);
    return result;
}

kvx_status spirom_verify_sections(const KvxHost& host, const SpiModel* part, uint8_t* buffer) {
    if (part == nullptr || buffer == nullptr) return KVXT_INVALID_PARAMETER;
    // A host of no known family gets one section of 64 KB.
    const FamilyFacts* family = family_facts(host.family);
    const bool second = family != nullptr && family->verifies_second_section;
    const uint32_t first_length = family != nullptr ? family->first_section_size : SECTION_SIZE_64K;
    const int sections = part->rom_bytes() >= SECTION_SIZE_128K && second ? 2 : 1;
    kvx_status result = KVXT_SUCCESS;
    for (int n = 1; n <= sections; ++n) {
        const uint32_t offset = n == 1 ? 0u : SECTION_SIZE_64K;
        const uint32_t length = n == 1 ? first_length : SECTION_SIZE_64K;
        out_printf("Section %d  ", n);
        out_step(Step::verify);
        if (interctl_read_rom(host, offset, length, buffer) < 0) {
            out_printf("Fail\n");
            result = KVXT_IO_ERROR;
            continue;
        }
        uint8_t fw_type = 0;
        bool ok = interctl_check_fw_image(buffer, length, &fw_type) >= 0;
        out_printf("%s\n", ok ? "Pass" : "Fail");
        if (!ok) result = KVXT_IO_ERROR;
    }
    return result;
}

kvx_status spirom_read_whole_rom(const KvxHost& host, const SpiModel* part, uint8_t* buffer, uint32_t capacity) {
    if (part == nullptr || buffer == nullptr) return KVXT_INVALID_PARAMETER;
    out_printf("Section %d  ", 1);
    out_step(Step::read);
    const uint32_t rom_size = part->rom_bytes();
    if (interctl_read_rom(host, 0, rom_size < capacity ? rom_size : capacity, buffer) < 0) {
        out_printf("Fail\n");
        return KVXT_IO_ERROR;
    }
    return KVXT_SUCCESS;
}
