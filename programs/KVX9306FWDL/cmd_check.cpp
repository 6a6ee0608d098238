// SPDX-License-Identifier: GPL-2.0-or-later
// /T: checks every host's running firmware version, SSID and SVID against
// the expectations of "9306FW.CFG".
#include <errno.h>  // program_invocation_short_name

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/version_text.h"
#include "programs/KVX9306FWDL/commands.h"
#include "base/family.h"
#include "base/log.h"
#include "base/output.h"
#include "programs/KVX9306FWDL/host_loop.h"
#include "lib/image/config_file.h"
#include "lib/interctl/internal.h"
#include "lib/pci/host_table.h"

namespace {

// Record layout of cfg_get_expected_values.
constexpr int kExpVersion = 0;
constexpr int kExpSvidHigh = 6, kExpSvidLow = 7;
constexpr int kExpSsidHigh = 8, kExpSsidLow = 9;

void print_version(const char* label, const uint8_t* v) {
    out_printf("%-9s :", label);
    out_printf(" %s\n", version_text(std::span<const uint8_t, 6>(v, 6)).c_str());
}

// One ID check. Returns false when the ID could not be read (the command
// ends with `*status`); `*failed` counts a failed comparison.
bool check_id(const KvxHost& host, const char* name, bool has_ids, uint32_t address, uint8_t expected_high,
              uint8_t expected_low, int32_t* failed, kvx_status* status) {
    out_printf("Start to check %s...\n", name);
    if (!has_ids) {
        // A host of an unknown chip has no ID registers: nothing to compare.
        if (log_level() != 0) {
            out_printf("%-9s : unknown\n", "Current");
            out_printf("%-9s :", "Target");
            out_printf(" %02x%02x\n", expected_high, expected_low);
        }
        ++*failed;
        out_printf("FAIL!\n");
        return true;
    }
    uint8_t id[2] = {0, 0};
    kvx_status rc = interctl_read_bytes(host, address, 2, id);
    if (rc != KVXT_SUCCESS) {
        out_printf("Get %s Failed(%d), ", name, rc);
        *status = rc;
        return false;
    }
    out_printf("%-9s :", "Current");
    out_printf(" %02x%02x\n", id[1], id[0]);
    out_printf("%-9s :", "Target");
    out_printf(" %02x%02x\n", expected_high, expected_low);
    if (id[0] == expected_low && id[1] == expected_high) {
        out_printf("PASS!\n");
    } else {
        ++*failed;
        out_printf("FAIL!\n");
    }
    return true;
}

kvx_status check_failed(kvx_status status) {
    if (status < 0) out_printf("\n check failed, %s (%d)\n", status_message(status), status);
    return status;
}

}  // namespace

kvx_status do_check_fw_version_all() {
    int32_t failed = 0;
    kvx_status status = KVXT_SUCCESS;

    host_table_refresh();
    int32_t count = host_count();
    if (count == 0) return check_failed(KVXT_ENTITY_NOT_FOUND);

    if (cfg_load_file(CFG_FILE_NAME) != 1) {
        // Why on stderr, unless there is simply no file.
        if (errno != ENOENT)
            std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, CFG_FILE_NAME, cfg_error_text(errno));
        return check_failed(KVXT_UNMATCH);
    }

    uint8_t expected[10] = {};
    cfg_get_expected_values(expected);
    bool version_given = false;
    for (int k = 0; k < 6; ++k) version_given = version_given || expected[kExpVersion + k] != 0;
    if (!version_given) return check_failed(KVXT_INVALID_PARAMETER);

    HostLoop loop;
    loop.body = [&](HostVisit& v) {
        const KvxHost& host = v.host;
        const int32_t failed_before = failed;
        out_printf("Start to check firmware version...\n");
        uint8_t running[6] = {};
        if (interctl_get_fw_version(host, running) != KVXT_SUCCESS) {
            if (log_level() != 0) {
                out_printf("%-9s : unknown\n", "Current");
                print_version("Target", expected + kExpVersion);
            }
            ++failed;
            out_printf("FAIL!\n");
        } else {
            print_version("Current", running);
            print_version("Target", expected + kExpVersion);
            bool same = true;
            for (int k = 0; k < 6; ++k) same = same && running[k] == expected[kExpVersion + k];
            if (same) {
                out_printf("PASS!\n");
            } else {
                ++failed;
                out_printf("FAIL!\n");
            }
        }

        // A host of an unknown chip has no ID registers.
        const FamilyFacts* family = family_facts(host.family);
        const bool has_ids = family != nullptr;
        const uint32_t ssid_addr = has_ids ? family->ssid_addr : 0;
        const uint32_t svid_addr = has_ids ? family->svid_addr : 0;
        if (!check_id(host, "SSID", has_ids, ssid_addr, expected[kExpSsidHigh], expected[kExpSsidLow], &failed,
                      &status) ||
            !check_id(host, "SVID", has_ids, svid_addr, expected[kExpSvidHigh], expected[kExpSvidLow], &failed,
                      &status)) {
            v.status = status;
            return HostNext::stop;
        }
        out_printf("\n");
        v.status = failed != failed_before ? KVXT_IO_ERROR : KVXT_SUCCESS;
        return HostNext::next;
    };
    if (for_each_host(count, loop).stopped) return check_failed(status);
    return failed != 0 ? KVXT_IO_ERROR : KVXT_SUCCESS;
}
