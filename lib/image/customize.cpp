// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/image/customize.h"

#include <errno.h>  // program_invocation_short_name

#include <cstdio>
#include <new>
#include <string>

#include "base/log.h"
#include "base/output.h"
#include "lib/image/crc.h"
#include "lib/image/image_file.h"

uint8_t* cfg_customize_image(uint8_t* source, uint32_t source_size, const char* output_name,
                             const ChipByteReader& read_chip_byte) {
    const bool verbose = log_level() != 0;
    std::span<const CfgIdEntry> ids(g_cfg.cfg_id_entries);

    // The buffer is fixed at 64 KB: an image that would not fit it, or whose
    // lengths point past what was loaded, is used as it is.
    switch (custom_image_fit(source, source_size, custom_entry_count(ids))) {
    case CustomFit::ok:
        break;
    case CustomFit::too_large: out_printf("%s", CUSTOM_TOO_LARGE_LINE); return source;
    case CustomFit::incomplete: out_printf("%s", CUSTOM_INCOMPLETE_LINE); return source;
    }

    uint8_t* image = new (std::nothrow) uint8_t[CUSTOM_IMAGE_SIZE];
    if (image == nullptr) {
        if (verbose) out_printf("Fail to alloc memory\n");
        return source;
    }
    CustomSums sums{};
    custom_build_image(source, ids, image, &sums);
    if (verbose) out_printf("cfg table checksum %x CRC %lx\n", sums.cfg_sum, static_cast<unsigned long>(sums.cfg_crc));

    uint8_t chip = 0;
    kvx_status st = read_chip_byte ? read_chip_byte(&chip) : KVXT_INVALID_PARAMETER;
    if (st < 0) {
        out_printf("Fail read chip type %d\n", st);
        delete[] image;
        return source;
    }
    if (verbose) {
        out_printf(" chip type [0x%X]\n", chip);
        out_printf("modify chip A signature , data = %x\n", chip);
        out_printf("code body checksum %x CRC %lx\n", sums.code_sum, static_cast<unsigned long>(sums.code_crc));
    }

    if (cfg_newfile_enabled()) {
        // A failed save is said on stderr only: the customised image is used
        // all the same and the update's verdict stays its own.
        std::string why;
        if (!image_file_write(output_name, std::span<const uint8_t>(image, CUSTOM_IMAGE_SIZE), &why))
            std::fprintf(stderr, "%s: the customised image was not saved: %s\n", program_invocation_short_name,
                         why.c_str());
    }
    return image;
}

uint32_t custom_write_length(const uint8_t* custom, uint32_t file_length) {
    uint32_t cfg_len = static_cast<uint32_t>(custom[4]) | (static_cast<uint32_t>(custom[5]) << 8);
    uint32_t needed = CUSTOM_IMAGE_SIZE;
    if (cfg_len + 7 <= CUSTOM_IMAGE_SIZE)
        needed = cfg_len + (static_cast<uint32_t>(custom[cfg_len + 5]) | (static_cast<uint32_t>(custom[cfg_len + 6]) << 8)) + 20;
    uint32_t length = file_length < needed ? needed : file_length;
    return length > CUSTOM_IMAGE_SIZE ? CUSTOM_IMAGE_SIZE : length;
}
