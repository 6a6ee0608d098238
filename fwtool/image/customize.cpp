#include "fwtool/image/customize.h"

#include <cstdio>
#include <new>

#include "fwtool/image/crc.h"
#include "fwtool/interctl/internal.h"
#include "fwtool/pci/host_table.h"
#include "fwtool/pci/log.h"

CustomizeHooks g_customize{interctl_read_internal};

void customize_reset() { g_customize = CustomizeHooks{interctl_read_internal}; }

uint8_t* cfg_customize_image(uint8_t* source, uint32_t source_size, const char* output_name) {
    const bool verbose = log_level() != 0;
    std::span<const CfgIdEntry> ids(g_cfg.cfg_id_entries);

    // The buffer is fixed at 64 KB: an image that would not fit it, or whose
    // lengths point past what was loaded, is used as it is.
    switch (custom_image_fit(source, source_size, custom_entry_count(ids))) {
    case CustomFit::ok:
        break;
    case CustomFit::too_large:
        std::printf("%s", CUSTOM_TOO_LARGE_LINE);
        return source;
    case CustomFit::incomplete:
        std::printf("%s", CUSTOM_INCOMPLETE_LINE);
        return source;
    }

    uint8_t* image = new (std::nothrow) uint8_t[CUSTOM_IMAGE_SIZE];
    if (image == nullptr) {
        if (verbose) std::printf("Fail to alloc memory\n");
        return source;
    }
    crc32_build_table();
    CustomSums sums{};
    custom_build_image(source, ids, image, &sums);
    if (verbose) std::printf("cfg table checksum %x CRC %lx\n", sums.cfg_sum, static_cast<unsigned long>(sums.cfg_crc));

    uint8_t chip = 0;
    kvx_status st = g_customize.read_internal(4, CHIPTYPE_ADDR_607, 1, &chip);
    if (st < 0) {
        std::printf("Fail read chip type %d\n", st);
        delete[] image;
        return source;
    }
    if (verbose) {
        std::printf(" chip type [0x%X]\n", chip);
        std::printf("modify chip A signature , data = %x\n", chip);
        std::printf("code body checksum %x CRC %lx\n", sums.code_sum, static_cast<unsigned long>(sums.code_crc));
    }

    if (cfg_newfile_enabled()) {
        if (std::FILE* f = std::fopen(output_name, "wb")) {
            std::fwrite(image, 1, CUSTOM_IMAGE_SIZE, f);
            std::fclose(f);
        }
    }
    return image;
}
