// /T: checks every host's running firmware version, SSID and SVID against
// the expectations of "9306FW.CFG".
#include <cstdint>
#include <cstdio>

#include "fwtool/commands.h"
#include "fwtool/image/config_file.h"
#include "fwtool/interctl/internal.h"
#include "fwtool/pci/host_table.h"
#include "fwtool/pci/log.h"

namespace {

constexpr const char* kVersionFormat = " %02x%02x%02x_%02x_%02x_%02x\n";

// Record layout of cfg_get_expected_values.
constexpr int kExpVersion = 0;
constexpr int kExpSvidHigh = 6, kExpSvidLow = 7;
constexpr int kExpSsidHigh = 8, kExpSsidLow = 9;

void print_version(const char* label, const uint8_t* v) {
    std::printf("%-9s :", label);
    std::printf(kVersionFormat, v[0], v[1], v[2], v[3], v[4], v[5]);
}

// One ID check. Returns false when the ID could not be read (the command
// ends with `*status`); `*failed` counts a failed comparison.
bool check_id(const char* name, bool has_ids, uint32_t address, uint8_t expected_high, uint8_t expected_low,
              int32_t* failed, kvx_status* status) {
    std::printf("Start to check %s...\n", name);
    if (!has_ids) {
        // A host of an unknown chip has no ID registers: nothing to compare.
        if (log_level() != 0) {
            std::printf("%-9s : unknown\n", "Current");
            std::printf("%-9s :", "Target");
            std::printf(" %02x%02x\n", expected_high, expected_low);
        }
        ++*failed;
        std::printf("FAIL!\n");
        return true;
    }
    uint8_t id[2] = {0, 0};
    kvx_status rc = interctl_read_bytes(address, 2, id);
    if (rc != KVXT_SUCCESS) {
        std::printf("Get %s Failed(%d), ", name, rc);
        *status = rc;
        return false;
    }
    std::printf("%-9s :", "Current");
    std::printf(" %02x%02x\n", id[1], id[0]);
    std::printf("%-9s :", "Target");
    std::printf(" %02x%02x\n", expected_high, expected_low);
    if (id[0] == expected_low && id[1] == expected_high) {
        std::printf("PASS!\n");
    } else {
        ++*failed;
        std::printf("FAIL!\n");
    }
    return true;
}

kvx_status check_failed(kvx_status status) {
    if (status < 0) std::printf("\n check failed, %s (%d)\n", status_message(status), status);
    return status;
}

}  // namespace

kvx_status do_check_fw_version_all() {
    int32_t failed = 0;
    kvx_status status = KVXT_SUCCESS;

    host_table_refresh();
    int32_t count = host_count();
    if (count == 0) return check_failed(KVXT_ENTITY_NOT_FOUND);

    if (cfg_load_file(CFG_FILE_NAME) != 1) return check_failed(KVXT_UNMATCH);

    uint8_t expected[10] = {};
    cfg_get_expected_values(expected);
    bool version_given = false;
    for (int k = 0; k < 6; ++k) version_given = version_given || expected[kExpVersion + k] != 0;
    if (!version_given) return check_failed(KVXT_INVALID_PARAMETER);

    for (int32_t i = 0; i < count; ++i) {
        host_select(i);
        int32_t bus = 0, device = 0, function = 0;
        host_get_current(&bus, &device, &function);
        std::printf("%d > Bus:0x%02X Device:0x%02X Function:0x%02X\n", i + 1, bus, device, function);

        uint8_t device_type = 0;
        interctl_get_chip_type(&device_type);

        std::printf("Start to check firmware version...\n");
        uint8_t running[6] = {};
        if (interctl_get_fw_version(running) != KVXT_SUCCESS) {
            if (log_level() != 0) {
                std::printf("%-9s : unknown\n", "Current");
                print_version("Target", expected + kExpVersion);
            }
            ++failed;
            std::printf("FAIL!\n");
        } else {
            print_version("Current", running);
            print_version("Target", expected + kExpVersion);
            bool same = true;
            for (int k = 0; k < 6; ++k) same = same && running[k] == expected[kExpVersion + k];
            if (same) {
                std::printf("PASS!\n");
            } else {
                ++failed;
                std::printf("FAIL!\n");
            }
        }

        bool has_ids = device_type == 0 || device_type == 1;
        uint32_t ssid_addr = device_type == 1 ? SSID_ADDR_708 : SSID_ADDR_607;
        uint32_t svid_addr = device_type == 1 ? SVID_ADDR_708 : SVID_ADDR_607;
        if (!check_id("SSID", has_ids, ssid_addr, expected[kExpSsidHigh], expected[kExpSsidLow], &failed, &status))
            return check_failed(status);
        if (!check_id("SVID", has_ids, svid_addr, expected[kExpSvidHigh], expected[kExpSvidLow], &failed, &status))
            return check_failed(status);
        std::printf("\n");
    }
    return failed != 0 ? KVXT_IO_ERROR : KVXT_SUCCESS;
}
