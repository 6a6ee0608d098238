// SPDX-License-Identifier: GPL-2.0-or-later
// /C, /F and /A: verify, blank and dump the SPI ROM of every host in turn.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/rom_layout.h"
#include "base/version_text.h"
#include "programs/KVX9306FWDL/commands.h"
#include "base/log.h"
#include "base/output.h"
#include "programs/KVX9306FWDL/host_loop.h"
#include "lib/interctl/internal.h"
#include "lib/pci/host_table.h"
#include "lib/spirom/rom_ops.h"
#include "lib/spirom/spi_models.h"
#include "lib/spirom/update.h"
#include "base/run_signals.h"

namespace {

kvx_status update_failed(kvx_status status) {
    if (status < 0) out_printf("\n update failed, %s (%d)\n", status_message(status), status);
    return status;
}

std::unique_ptr<uint8_t[]> allocate(uint32_t size) {
    std::unique_ptr<uint8_t[]> p(new (std::nothrow) uint8_t[size]);
    if (!p && log_level()) out_printf("Fail to alloc memory\n");
    return p;
}

}  // namespace

kvx_status do_verify_fw_all() {
    host_table_refresh();
    const int32_t count = host_count();
    if (count == 0) return update_failed(KVXT_ENTITY_NOT_FOUND);
    std::unique_ptr<uint8_t[]> buffer = allocate(VERIFY_BUFFER_SIZE);
    if (!buffer) return update_failed(KVXT_INSUFFICIENT_MEMORY);

    HostLoop loop;
    loop.rom = true;
    loop.body = [&](HostVisit& v) {
        out_printf("Start to verify firmware...\n");
        kvx_status st = spirom_verify_sections(v.host, v.part, buffer.get());
        if (st < 0) {
            v.counted = true;
            v.status = st;
            out_printf("\n update failed, %s (%d)\n", status_message(st), st);
        }
        return HostNext::next;
    };
    const HostLoopResult r = for_each_host(count, loop);
    if (r.stopped) return update_failed(r.status);
    buffer.reset();
    out_printf("Verify Finished!!!\n");
    return r.counted ? KVXT_IO_ERROR : KVXT_SUCCESS;
}

kvx_status do_blank_spirom_all() {
    auto blanking_failed = [](kvx_status status) {
        if (status < 0) out_printf("\n Blanking failed, %s (%d)\n", status_message(status), status);
        return status;
    };
    host_table_refresh();
    const int32_t count = host_count();
    if (count == 0) {
        out_printf("Can not found any 607x controller in platform\n");
        return blanking_failed(KVXT_ENTITY_NOT_FOUND);
    }

    // Signals held from the first host's ROM preparation wait until the
    // closing reset (or the failure ending).
    std::optional<RunSignalsHeld> held;
    HostLoop loop;
    loop.rom = true;
    loop.claim_driver = true;
    loop.hold_signals = &held;
    loop.body = [&](HostVisit& v) {
        const SpiModel* part = v.part;
        // One whole-part erase covers sector_4k x size_4k x 4 KB from its start.
        const bool section2 =
            uint32_t{part->sector_4k} * part->rom_bytes() >= SECTION_SIZE_128K;
        for (int section = 1; section <= (section2 ? 2 : 1); ++section) {
            out_printf("Start Blanking SPI-ROM Section %d .....", section);
            out_step(Step::erase);
            kvx_status st = spirom_erase(v.host, part, section == 1 ? 0u : SECTION_SIZE_64K, SECTION_SIZE_64K, 1);
            if (st < 0) {
                v.counted = true;
                v.status = st;
                out_printf("\n Erase SPI-ROM section %d failed, %s (%d)\n", section, status_message(st), st);
            } else {
                out_printf("PASS\n");
            }
        }
        return HostNext::next;
    };
    const HostLoopResult r = for_each_host(count, loop);
    if (r.stopped) return blanking_failed(r.status);
    out_printf("Blanking Finished!!!\n");
    // One reset for the run, of the last host handled, with its chip type.
    if (!r.last) return blanking_failed(KVXT_ENTITY_NOT_FOUND);
    // A host whose kernel driver could not be unbound gets no request, nor
    // the reset; it was counted as failed.
    if (r.last_untouchable) return KVXT_IO_ERROR;
    out_step(Step::reset);
    kvx_status st = interctl_ResetDev(*r.last);
    if (st < 0) return blanking_failed(st);
    // A blanking that failed on some host is never reported as success.
    return r.counted ? KVXT_IO_ERROR : KVXT_SUCCESS;
}

kvx_status do_create_fw_text_all() {
    out_printf("do_create_fw_text_all\n");
    host_table_refresh();
    const int32_t count = host_count();
    if (count == 0) return update_failed(KVXT_ENTITY_NOT_FOUND);
    // No part is known yet at this point.
    if (log_level()) out_printf("SPI_size[0x%X]rom_size[0x%X]\n", 0u, 0u);
    std::unique_ptr<uint8_t[]> buffer = allocate(DUMP_BUFFER_SIZE);
    if (!buffer) return update_failed(KVXT_INSUFFICIENT_MEMORY);

    char name[64] = {};
    HostLoop loop;
    loop.rom = true;
    loop.body = [&](HostVisit& v) {
        std::memset(buffer.get(), 0, DUMP_BUFFER_SIZE);
        (void)spirom_read_whole_rom(v.host, v.part, buffer.get(), DUMP_BUFFER_SIZE);

        uint8_t version[6] = {};
        if (interctl_get_fw_version(v.host, version) < 0) {
            out_printf(" unknown\n");
            // Still dumped, under a name no version can give.
            std::snprintf(name, sizeof name, " De%d_unknown.bin", v.index);
        } else {
            out_printf(" Current version is :%s\n", version_text(version).c_str());
            std::snprintf(name, sizeof name, " De%d_%02x%02x.bin", v.index, version[4], version[5]);
        }
        out_printf("file %s was created \n", name);
        return HostNext::next;
    };
    loop.after_protect = [&](HostVisit&) {
        if (log_level()) out_printf("create file, size=0x%X\n", DUMP_BUFFER_SIZE);
        std::FILE* f = std::fopen(name, "wb");
        bool ok = f != nullptr;
        if (ok) {
            ok = std::fwrite(buffer.get(), 1, DUMP_BUFFER_SIZE, f) == DUMP_BUFFER_SIZE;
            ok = std::fclose(f) == 0 && ok;
        }
        // A short write must not pass for a finished dump.
        out_printf(ok ? "Create Finished!!!\n" : " create file failed!!\n");
    };
    const HostLoopResult r = for_each_host(count, loop);
    if (r.stopped) return update_failed(r.status);
    return r.counted ? KVXT_IO_ERROR : KVXT_SUCCESS;
}
