// SPDX-License-Identifier: GPL-2.0-or-later
// /U file: writes a firmware image into the ROM of every host of its family.
#include <errno.h>  // program_invocation_short_name

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <memory>
#include <optional>

#include "base/version_text.h"
#include "base/environment.h"
#include "programs/KVX9306FWDL/commands.h"
#include "base/family.h"
#include "base/log.h"
#include "base/output.h"
#include "programs/KVX9306FWDL/host_loop.h"
#include "lib/image/config_file.h"
#include "lib/image/customize.h"
#include "lib/image/fw_image.h"
#include "lib/image/image_file.h"
#include "lib/image/test_image.h"
#include "lib/interctl/internal.h"
#include "lib/pci/host_table.h"
#include "lib/spirom/spi_models.h"
#include "lib/spirom/update.h"
#include "platform/drivers.h"
#include "platform/platform.h"
#include "base/run_signals.h"

#include "lib/pci/pci_config.h"

namespace {

// A test image goes to a real controller only with KVX_ALLOW_TEST_IMAGE=1;
// refused, it ends the command as an image that fails validation, the
// reason on stderr (stdout keeps the texts batch files know).
bool image_refused_as_test(const uint8_t* image, uint32_t length, const char* file_name) {
    FwImageInfo info;
    fw_image_examine(image, length, &info);
    if (!test_image_marked(image, length, info)) return false;
    const PlatformOps* ops = platform_current();
    const char* backend = ops != nullptr ? ops->name : nullptr;
    if (test_image_writable(ops != nullptr && ops->simulated, kvx_env_is(KvxVar::allow_test_image, "1"))) return false;
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name,
                 test_image_refusal(file_name, backend, std::string(kvx_var_name(KvxVar::allow_test_image)) + "=1").c_str());
    return true;
}

}  // namespace

kvx_status do_update_fw(const char* file_name) {
    kvx_status status = KVXT_SUCCESS;

    ImageFile file = image_file_read(file_name);
    if (file.result == ImageRead::too_long) {
        // More than any ROM holds: no buffer is had for it.
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, file.why.c_str());
        return KVXT_INSUFFICIENT_MEMORY;
    }
    if (file.result != ImageRead::ok) {
        // The console line is the one a batch file knows; why goes to stderr
        // (a missing file says it all already).
        if (file.error != ENOENT)
            std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, file.why.c_str());
        out_printf("Can not find firmware file:%s \n", file_name);
        return KVXT_FILE_NOT_FOUND;
    }
    // Eight zero bytes behind the image: the checks read a little past a short one.
    std::vector<uint8_t> image = std::move(file.bytes);
    uint32_t length = static_cast<uint32_t>(image.size());
    image.resize(size_t{length} + 8, 0);
    if (log_level() != 0) out_printf("FW[%s] Size[0x%X]", file_name, length);

    uint8_t new_version[6] = {};
    uint8_t fw_type = DEVICE_TYPE_UNSUPPORTED;
    status = interctl_get_version_from_file(image.data(), length, new_version, &fw_type);
    if (log_level() != 0 && family_facts(fw_type) != nullptr) out_printf("File is %s\n", family_facts(fw_type)->name);
    if (status == KVXT_SUCCESS && image_refused_as_test(image.data(), length, file_name)) status = KVXT_UNMATCH;
    if (status < 0) {
        out_printf("interctl_get_version_from_file Failed\n");
        return status;
    }

    host_table_refresh();
    int32_t count = host_count();
    if (count == 0) {
        out_printf("Can not find KVXT Hosts\n");
        return KVXT_ENTITY_NOT_FOUND;
    }

    const FamilyFacts* image_family = family_facts(fw_type);
    const bool customise = image_family != nullptr && image_family->customisable;
    const bool configured = customise && cfg_load_file(CFG_FILE_NAME) == 1;
    if (customise && !configured && errno != ENOENT)
        std::fprintf(stderr, "%s: %s: %s; the image is written without its settings\n", program_invocation_short_name,
                     CFG_FILE_NAME, cfg_error_text(errno));
    if (configured) {
        if (log_level() != 0) out_printf("update config table\n");
        // The chip-type byte comes from the host the refresh left current,
        // the last row, read at the 607 address whatever that host is.
        const std::optional<KvxHost> current = host_current();
        auto read_chip_byte = [&current](uint8_t* byte) {
            if (!current) return KVXT_ENTITY_NOT_FOUND;
            // The first mailbox request of the run may go to this host: its
            // kernel driver lets go first, or the host is not asked at all.
            if (driver_claim(pci_addr(*current)) == DriverClaimStatus::FAILED)
                return KVXT_IO_ERROR;
            return interctl_read_internal(*current, SPACE_REGISTERS, CHIPTYPE_ADDR_607, 1, byte);
        };
        uint8_t* custom = cfg_customize_image(image.data(), length, NEW_IMAGE_FILE_NAME, read_chip_byte);
        if (custom != image.data()) {  // otherwise used as loaded
            const std::unique_ptr<uint8_t[]> owned(custom);
            length = custom_write_length(custom, length);
            image.assign(custom, custom + CUSTOM_IMAGE_SIZE);
        }
    }

    HostLoop loop;
    loop.line_end = "\t";
    loop.claim_driver = true;
    loop.body = [&](HostVisit& v) {
        const KvxHost& host = v.host;
        const int32_t i = v.index;
        const uint8_t device_type = host.family;
        if (device_type != fw_type) {
            v.status = KVXT_INVALID_PARAMETER;
            if (log_level() != 0) out_printf(" DeviceType[%d] is not matched to FWtype[%d] \n", device_type, fw_type);
            return HostNext::next;
        }
        const FamilyFacts* family = family_facts(device_type);

        // From the first write-protection change to the reset and the new
        // protection, a signal waits until this host's work is done.
        RunSignalsHeld held;
        const SpiModel* part = v.untouchable ? nullptr : spirom_init(host);
        if (part == nullptr) {
            out_printf("update failed, %s (%d)", status_message(KVXT_UNMATCH), KVXT_UNMATCH);
            v.status = KVXT_UNMATCH;
            return HostNext::stop;
        }
        out_printf("SPI ROM,  Device[%s]\n", part->model);

        out_printf("%-9s :", "Current");
        uint8_t running[6] = {};
        v.status = interctl_get_fw_version(host, running);
        if (v.status == KVXT_SUCCESS)
            out_printf(" %s\t", version_text(running).c_str());
        else
            out_printf(" unknown\n");
        out_printf("%-9s :", "Update to");
        out_printf(" %s\n", version_text(new_version).c_str());

        if (family != nullptr && family->checks_chip_version) {
            uint8_t chip_byte = 0;
            v.status = interctl_read_internal(host, SPACE_REGISTERS, family->chiptype_addr, 1, &chip_byte);
            int chip_ver = chip_byte == CHIP_VER_53_BYTE ? 1 : 0;
            // A chip version that could not be read fits no image.
            bool fits = v.status == KVXT_SUCCESS && chip_version_fits(chip_byte, new_version[3]);
            if (!fits) {
                if (log_level() != 0) out_printf(" Chip_ver[%d] is not matched to FW\n", chip_ver);
                out_printf("[%d]: Chip is not matched to FW\n\n", i + 1);
                v.status = KVXT_INVALID_PARAMETER;
                return HostNext::next;
            }
        }

        out_printf("update host[%d] firmware.....", i + 1);

        uint32_t rom_size = part->rom_bytes();
        if ((family != nullptr && part->size_4k < family->min_rom_4k) || length > rom_size) {
            v.status = KVXT_IO_ERROR;
            out_printf("\n[%d], ROM Size[%dKB]Too small", i, part->size_4k * 4);
            return HostNext::stop;
        }

        v.status = spirom_update_firmware(host, part, image.data(), length);
        if (v.status < 0) {
            out_printf("FAIL!!\n\n");
            return HostNext::stop;
        }
        out_printf("PASS!!\n\n");
        return HostNext::next;
    };
    return for_each_host(count, loop).status;
}
