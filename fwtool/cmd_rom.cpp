// /C, /F and /A: verify, blank and dump the SPI ROM of every host in turn.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "fwtool/commands.h"
#include "fwtool/interctl/internal.h"
#include "fwtool/pci/host_table.h"
#include "fwtool/pci/log.h"
#include "fwtool/spirom/rom_ops.h"
#include "fwtool/spirom/spi_models.h"
#include "fwtool/spirom/update.h"

namespace {

constexpr uint32_t kSectionSize = 0x10000;
constexpr uint32_t kTwoSectionExtent = 0x20000;

void print_host_line(int32_t index) {
    int32_t bus = 0, device = 0, function = 0;
    host_get_current(&bus, &device, &function);
    std::printf("%d > Bus:0x%02X Device:0x%02X Function:0x%02X\n", index + 1, static_cast<unsigned>(bus),
                static_cast<unsigned>(device), static_cast<unsigned>(function));
}

// Selects the host, prints its line and takes its chip type; returns the
// identified part, or none after printing the host's failure line.
const SpiModel* open_host(int32_t index, uint8_t* chip_type) {
    host_select(index);
    print_host_line(index);
    *chip_type = 0;
    (void)interctl_get_chip_type(chip_type);
    const SpiModel* part = interctl_spirom_init();
    if (part == nullptr) std::printf("\n update failed, %s (%d)\n\n", status_message(KVXT_UNMATCH), KVXT_UNMATCH);
    return part;
}

kvx_status update_failed(kvx_status status) {
    if (status < 0) std::printf("\n update failed, %s (%d)\n", status_message(status), status);
    return status;
}

std::unique_ptr<uint8_t[]> allocate(uint32_t size) {
    std::unique_ptr<uint8_t[]> p(new (std::nothrow) uint8_t[size]);
    if (!p && log_level()) std::printf("Fail to alloc memory\n");
    return p;
}

}  // namespace

kvx_status do_verify_fw_all() {
    host_table_refresh();
    const int32_t count = host_count();
    if (count == 0) return update_failed(KVXT_ENTITY_NOT_FOUND);
    std::unique_ptr<uint8_t[]> buffer = allocate(VERIFY_BUFFER_SIZE);
    if (!buffer) return update_failed(KVXT_INSUFFICIENT_MEMORY);

    int failed = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t chip_type = 0;
        const SpiModel* part = open_host(i, &chip_type);
        if (part == nullptr) {
            ++failed;
            continue;
        }
        std::printf("Start to verify firmware...\n");
        kvx_status st = verify_sections(part, buffer.get(), chip_type);
        if (st < 0) {
            ++failed;
            std::printf("\n update failed, %s (%d)\n", status_message(st), st);
        }
        st = interctl_spirom_writeprotect_enable(1);
        if (st != 0) return update_failed(st);
        std::printf("\n");
    }
    buffer.reset();
    std::printf("Verify Finished!!!\n");
    return failed ? KVXT_IO_ERROR : KVXT_SUCCESS;
}

kvx_status do_blank_spirom_all() {
    auto blanking_failed = [](kvx_status status) {
        if (status < 0) std::printf("\n Blanking failed, %s (%d)\n", status_message(status), status);
        return status;
    };
    host_table_refresh();
    const int32_t count = host_count();
    if (count == 0) {
        std::printf("Can not found any 607x controller in platform\n");
        return blanking_failed(KVXT_ENTITY_NOT_FOUND);
    }

    int failed = 0;
    uint8_t chip_type = 0;
    for (int32_t i = 0; i < count; ++i) {
        const SpiModel* part = open_host(i, &chip_type);
        if (part == nullptr) {
            ++failed;
            continue;
        }
        // One whole-part erase covers sector_4k x size_4k x 4 KB from its start.
        const bool section2 =
            static_cast<uint32_t>(part->sector_4k) * part->size_4k * 4096u >= kTwoSectionExtent;
        for (int section = 1; section <= (section2 ? 2 : 1); ++section) {
            std::printf("Start Blanking SPI-ROM Section %d .....", section);
            kvx_status st =
                interctl_spirom_erase(part, section == 1 ? 0u : kSectionSize, kSectionSize, 1);
            if (st < 0) {
                ++failed;
                std::printf("\n Erase SPI-ROM section %d failed, %s (%d)\n", section, status_message(st), st);
            } else {
                std::printf("PASS\n");
            }
        }
        kvx_status st = interctl_spirom_writeprotect_enable(1);
        if (st != 0) return blanking_failed(st);
        std::printf("\n");
    }
    std::printf("Blanking Finished!!!\n");
    // One reset for the run; it reaches the host that is current now, the last one.
    kvx_status st = interctl_ResetDev(chip_type);
    if (st < 0) return blanking_failed(st);
    // A blanking that failed on some host is never reported as success.
    return failed ? KVXT_IO_ERROR : KVXT_SUCCESS;
}

kvx_status do_create_fw_text_all() {
    std::printf("do_create_fw_text_all\n");
    host_table_refresh();
    const int32_t count = host_count();
    if (count == 0) return update_failed(KVXT_ENTITY_NOT_FOUND);
    // No part is known yet at this point.
    if (log_level()) std::printf("SPI_size[0x%X]rom_size[0x%X]\n", 0u, 0u);
    std::unique_ptr<uint8_t[]> buffer = allocate(DUMP_BUFFER_SIZE);
    if (!buffer) return update_failed(KVXT_INSUFFICIENT_MEMORY);

    int failed = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t chip_type = 0;
        const SpiModel* part = open_host(i, &chip_type);
        if (part == nullptr) {
            ++failed;
            continue;
        }
        std::memset(buffer.get(), 0, DUMP_BUFFER_SIZE);
        (void)read_whole_rom(part, buffer.get(), DUMP_BUFFER_SIZE);

        char name[64];
        uint8_t version[6] = {};
        if (interctl_get_fw_version(version) < 0) {
            std::printf(" unknown\n");
            // Still dumped, under a name no version can give.
            std::snprintf(name, sizeof name, " De%d_unknown.bin", i);
        } else {
            std::printf(" Current version is :%02x%02x%02x_%02x_%02x_%02x\n", version[0], version[1], version[2],
                        version[3], version[4], version[5]);
            std::snprintf(name, sizeof name, " De%d_%02x%02x.bin", i, version[4], version[5]);
        }
        std::printf("file %s was created \n", name);

        kvx_status st = interctl_spirom_writeprotect_enable(1);
        if (st != 0) return update_failed(st);

        if (log_level()) std::printf("create file, size=0x%X\n", DUMP_BUFFER_SIZE);
        std::FILE* f = std::fopen(name, "wb");
        bool ok = f != nullptr;
        if (ok) {
            ok = std::fwrite(buffer.get(), 1, DUMP_BUFFER_SIZE, f) == DUMP_BUFFER_SIZE;
            ok = std::fclose(f) == 0 && ok;
        }
        // A short write must not pass for a finished dump.
        std::printf(ok ? "Create Finished!!!\n" : " create file failed!!\n");
        std::printf("\n");
    }
    return failed ? KVXT_IO_ERROR : KVXT_SUCCESS;
}
