// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/KVX9306FWDL/host_loop.h"

#include "base/family.h"
#include "base/output.h"
#include "lib/interctl/internal.h"
#include "lib/pci/host_table.h"
#include "lib/pci/pci_config.h"
#include "lib/spirom/rom_ops.h"
#include "platform/drivers.h"
#include "base/run_signals.h"

HostLoopResult for_each_host(int32_t count, const HostLoop& loop) {
    HostLoopResult result;
    for (int32_t i = 0; i < count; ++i) {
        if (run_signals_pending() != 0) {
            result.interrupted = true;
            break;
        }
        std::optional<KvxHost> row = host_at(i);
        if (!row) break;
        HostVisit v;
        v.index = i;
        v.host = *row;
        out_sink().host_started(i, v.host);
        out_printf("%d > Bus:0x%02X Device:0x%02X Function:0x%02X%s", i + 1, static_cast<unsigned>(v.host.bus),
                   static_cast<unsigned>(v.host.device), static_cast<unsigned>(v.host.function), loop.line_end);
        if (loop.claim_driver)
            v.untouchable = driver_claim(pci_addr(v.host)) == DriverClaimStatus::FAILED;
        if (loop.chip_type) {
            v.host.family = 0;
            if (v.untouchable)
                v.host.family = device_type_of(host_read_device_id(v.host));
            else
                (void)interctl_get_chip_type(v.host, &v.host.family);
        }
        HostNext next = HostNext::next;
        if (loop.rom) {
            if (loop.hold_signals != nullptr && !v.untouchable && !loop.hold_signals->has_value())
                loop.hold_signals->emplace();
            v.part = v.untouchable ? nullptr : spirom_init(v.host);
            if (v.part == nullptr) {
                out_printf("\n update failed, %s (%d)\n\n", status_message(KVXT_UNMATCH), KVXT_UNMATCH);
                v.status = KVXT_UNMATCH;
                v.counted = true;
            }
        }
        if (!loop.rom || v.part != nullptr) {
            if (loop.body) next = loop.body(v);
            if (loop.rom && next == HostNext::next) {
                out_step(Step::protect);
                const kvx_status st = spirom_writeprotect_enable(v.host, 1);
                if (st != 0) {
                    v.status = st;
                    next = HostNext::stop;
                } else {
                    if (loop.after_protect) loop.after_protect(v);
                    out_printf("\n");
                }
            }
        }
        if (v.counted) ++result.counted;
        result.status = v.status;
        result.last = v.host;
        result.last_untouchable = v.untouchable;
        out_sink().verdict(i, v.host, v.status);
        if (next == HostNext::stop) {
            result.stopped = true;
            break;
        }
    }
    return result;
}
