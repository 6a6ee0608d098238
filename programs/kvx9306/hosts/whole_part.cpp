// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/hosts/whole_part.h"

#include <cstdio>

#include "base/family.h"
#include "base/run_signals.h"
#include "lib/hostio/host_check.h"
#include "lib/pci/pci_config.h"
#include "lib/spirom/rom_plan.h"
#include "platform/drivers.h"
#include "programs/kvx9306/document/events.h"
#include "programs/kvx9306/hosts/host_steps.h"

namespace companion {

// The device at the journaled or named address, when it is a supported controller.
std::optional<Target> target_at(uint8_t bus, uint8_t dev, uint8_t fn, std::string& why) {
    uint32_t id = 0;
    auto t = probe_target({bus, dev, fn}, &id);
    if (!t) {
        char buf[64];
        if (id == 0xFFFFFFFFu) std::snprintf(buf, sizeof buf, "no such device");
        else std::snprintf(buf, sizeof buf, "not a supported controller (%04x:%04x)", id & 0xFFFF, id >> 16);
        why = buf;
    }
    return t;
}

// Several hosts at once (`claims` held for the driver claim): the drivers
// come back when all of them are done.
kvx_status write_whole_host(const Target& t, std::span<const uint8_t> image, std::span<const uint8_t> backup,
                      std::string& why, std::mutex& claims, bool one_by_one, hostio::HostCheck* health) {
    DriverClaimStatus claim;
    {
        std::lock_guard<std::mutex> lock(claims);
        claim = driver_claim(pci_addr(t));
    }
    if (claim == DriverClaimStatus::FAILED) {
        why = "its kernel driver could not be unbound; not touched";
        return KVXT_IO_ERROR;
    }
    kvx_status st;
    {
        RunSignalsHeld held;
        st = write_whole_part(t, image, backup, why, health);
    }
    if (one_by_one) drivers_release_all();
    return st;
}

kvx_status write_whole_host(const Target& t, std::span<const uint8_t> image, std::span<const uint8_t> backup,
                      std::string& why) {
    std::mutex claims;
    return write_whole_host(t, image, backup, why, claims, true);
}


kvx_status write_whole_part(const Target& t, std::span<const uint8_t> image, std::span<const uint8_t> backup,
                            std::string& why, hostio::HostCheck* health) {
    DeviceWork work(device_name(t), Phase::erase);
    const SpiModel* part = spirom_init_with(t, extra_parts());
    if (part == nullptr) {
        why = "flash part not identified";
        return KVXT_UNMATCH;
    }
    std::vector<uint8_t> current(part->rom_bytes());
    kvx_status st = read_rom(t, 0, current, {});
    if (st != KVXT_SUCCESS) {
        why = "ROM read failed: " + status_text(st);
        return st;
    }
    std::vector<uint8_t> target;
    if (!image.empty()) {
        target = spirom_full_update_result(*part, current, image);
        if (target.empty()) {
            why = "the image is larger than the flash part";
            return KVXT_INVALID_PARAMETER;
        }
    } else {
        if (backup.size() != current.size()) {
            why = "the backup is not the size of the flash part";
            return KVXT_INVALID_PARAMETER;
        }
        target.assign(backup.begin(), backup.end());
    }
    const RomPlan plan = spirom_diff_update_plan(*part, current, target);
    if (plan.conflict) {
        why = spirom_conflict_text(*plan.conflict);
        return KVXT_INVALID_PARAMETER;
    }
    RomWriteOutcome outcome;
    st = spirom_write_plan(t, part, plan, current, target, t.family, &outcome);
    if (st < 0) {
        why = "write failed: " + status_text(st);
        return st;
    }
    // Every byte of the part, not only those written, and the copy the
    // controller boots: the image's, or the backup's where it holds one.
    work.step(Step::verify);
    work.status(DeviceStatus::device_verify);
    hostio::HostExpectation expect;
    expect.planned = target;
    expect.boot = hostio::boot_copy_of(image.empty() ? backup : image);
    expect.vendor_id = KVX_VENDOR_ID;
    expect.device_id = t.device_id;
    const hostio::HostCheck check = hostio::check_host_after_write(t, part->rom_bytes(), expect);
    if (health) *health = check;
    if (!check.passed()) {
        why = "the check after the write failed: " + check.failure();
        if (check.first_difference) {
            char buf[48];
            std::snprintf(buf, sizeof buf, ", first difference at 0x%05x", *check.first_difference);
            why += buf;
        }
        return KVXT_DATA_NOT_MATCH;
    }
    return KVXT_SUCCESS;
}

}  // namespace companion
