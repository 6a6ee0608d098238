// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/hosts/host_steps.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/family.h"
#include "lib/spirom/spi_models.h"
#include "programs/kvx9306/document/events.h"
#include "programs/kvx9306/image/cab_image.h"
#include "programs/kvx9306/state/backup_file.h"
#include "programs/kvx9306/state/backup_side.h"
#include "programs/kvx9306/state/journal.h"
#include "programs/kvx9306/state/sha256.h"
#include "programs/kvx9306/state/state_dir.h"

namespace companion {

std::string status_text(kvx_status st) { return std::string(status_message(st)) + " (" + std::to_string(st) + ")"; }

HostResult describe_host(const Target& t) {
    const DeviceWork work(device_name(t), Phase::identify);
    HostResult h;
    h.target = t;
    h.link = read_link_byte(t);
    std::array<uint8_t, 6> v{};
    h.version_status = read_fw_version(t, v);
    if (h.version_status == KVXT_SUCCESS) h.version = v;
    uint16_t svid = 0, ssid = 0;
    if (read_subsystem_ids(t, &svid, &ssid) == KVXT_SUCCESS) {
        h.svid = svid;
        h.ssid = ssid;
    }
    h.flash = identify_flash(t);
    if (!h.flash) h.unknown_id = read_unknown_id(t);
    h.driver = bound_driver(t);
    return h;
}

// A version that could not be read names its cause (a mailbox time-out is
// the controller's, not the flash part's).
std::string version_unreadable(const HostResult& h) {
    std::string s = "firmware version unreadable";
    if (h.version_status != KVXT_SUCCESS) s += ": " + status_text(h.version_status);
    return s;
}

// Names what the part answered and where a row for it goes; when the
// controller did not even give its version, that is the cause.
std::string unidentified(const HostResult& h) {
    if (!h.version && h.version_status != KVXT_SUCCESS)
        return version_unreadable(h) + ", and its flash part could not be identified after it";
    std::string s = "flash part not identified";
    if (h.unknown_id) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " (ID instruction 0x%02x answers %02x %02x %02x)", h.unknown_id->opcode,
                      h.unknown_id->id[0], h.unknown_id->id[1], h.unknown_id->id[2]);
        s += buf;
    }
    return s + "; describe the part in " + parts_dir() + "/*.conf or a file given with --parts";
}

void fail(Report& r, HostResult& h, const std::string& why) {
    h.result = Outcome::failed;
    h.reason = why;
    r.error(device_name(h.target), why);
}

// Reads `out.size()` bytes from `offset`, counted as `base` onwards of `total`.
kvx_status read_counted(const Target& t, uint32_t offset, std::span<uint8_t> out, DeviceWork& work,
                        uint64_t base, uint64_t total) {
    return read_rom(t, offset, out, [&](uint32_t done, uint32_t) { work.progress(base + done, total); });
}

// A read for a backup is the backup phase; for a verify, the verify phase;
// any other (the plan's, a compare) finds out what the host holds.
Phase read_phase(const char* phase) {
    const std::string_view p = phase;
    return p == "backup" ? Phase::backup : p == "verify" ? Phase::verify : Phase::identify;
}

// The whole part, read once. Every reply is taken only after two control-byte
// reads in a row agreed that it is there, so a flaky control byte cannot
// hand over a stale window as this request's data (the fault_flaky tables).
bool read_part(const HostResult& h, std::vector<uint8_t>& rom, std::string& why, const char* phase) {
    const uint32_t size = h.flash->size();
    rom.assign(size, 0);
    DeviceWork work(device_name(h.target), read_phase(phase));
    work.status(DeviceStatus::device_read);
    const kvx_status st = read_counted(h.target, 0, rom, work, 0, size);
    if (st != KVXT_SUCCESS) {
        why = "ROM read failed: " + status_text(st);
        return false;
    }
    return true;
}

// Saves `rom`, the part as read, as the host's backup file.
bool save_backup(HostResult& h, const std::string& dir, const std::vector<uint8_t>& rom, std::string& why) {
    // With what restore needs to write it back where it came from.
    return save_backup_files(h, dir, rom, why);
}

bool take_backup(HostResult& h, const std::string& dir, std::string& why) {
    std::vector<uint8_t> rom;
    if (!read_part(h, rom, why, "backup")) return false;
    return save_backup(h, dir, rom, why);
}

// True when `rom` holds the image at every place an update puts it.
bool holds_image(const std::vector<uint8_t>& rom, const Image& image) {
    for (const Placement& p : image_placements(static_cast<uint32_t>(image.bytes.size()),
                                               static_cast<uint32_t>(rom.size())))
        if (p.address + p.size > rom.size() ||
            !std::equal(image.bytes.begin(), image.bytes.begin() + p.size, rom.begin() + p.address))
            return false;
    return true;
}

// Compares the ROM with the image at each place an update puts it. Returns
// the first differing ROM address, or nothing when every byte is equal.
std::optional<uint32_t> first_difference(const HostResult& h, const Image& image, kvx_status* st,
                                         const char* phase) {
    *st = KVXT_SUCCESS;
    const auto places = image_placements(static_cast<uint32_t>(image.bytes.size()), h.flash->size());
    uint64_t total = 0;
    for (const Placement& p : places) total += p.size;
    DeviceWork work(device_name(h.target), read_phase(phase));
    work.status(read_phase(phase) == Phase::verify ? DeviceStatus::device_verify : DeviceStatus::device_read);
    constexpr uint32_t kChunk = 0x1000;
    std::vector<uint8_t> buf(kChunk);
    uint64_t done = 0;
    for (const Placement& p : places) {
        for (uint32_t pos = 0; pos < p.size; pos += kChunk) {
            uint32_t n = p.size - pos < kChunk ? p.size - pos : kChunk;
            *st = read_rom(h.target, p.address + pos, std::span<uint8_t>(buf.data(), n), {});
            if (*st != KVXT_SUCCESS) return std::nullopt;
            for (uint32_t i = 0; i < n; ++i)
                if (buf[i] != image.bytes[pos + i]) return p.address + pos + i;
            done += n;
            work.progress(done, total);
        }
    }
    return std::nullopt;
}

// Why the image cannot go onto this host, if it cannot.
Obstacle image_obstacle(const HostResult& h, const Image& image) {
    const Target& t = h.target;
    if (t.family != image.family)
        return {std::string("the image is for the ") + family_name(image.family) + " family, the host is of the " +
                    family_name(t.family) + " family",
                SkipReason::other_family};
    if (!h.flash) return {unidentified(h), std::nullopt};
    const FamilyFacts* family = family_facts(t.family);
    if (family->checks_chip_version) {
        uint8_t chip = 0;
        kvx_status st = read_chip_byte(t, &chip);
        if (st != KVXT_SUCCESS) return {"chip version unreadable: " + status_text(st), std::nullopt};
        if (!chip_version_fits(chip, image.version[3])) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "the chip version does not fit the image (chip byte 0x%02x, image 0x%02x)",
                          chip, image.version[3]);
            return {buf, SkipReason::chip_version};
        }
    }
    if (h.flash->row->size_4k < family->min_rom_4k)
        return {std::string("flash part too small for the ") + family->name + " family", SkipReason::part_too_small};
    if (image.bytes.size() > h.flash->size())
        return {"the image is larger than the flash part", SkipReason::part_too_small};
    return {};
}

void skip_host(HostResult& h, const Obstacle& ob) {
    h.result = Outcome::skipped;
    h.skip = ob.skip;
    h.detail = ob.why;
}

// No false success: a run that gave the image to no host, or met a host of
// the image's family that cannot take it, fails, and its errors say which
// hosts made it fail. A mixed machine, some hosts done and the others of the
// other family, is a success.
int image_run_rule(Report& r, int code, std::initializer_list<Outcome> done_results) {
    bool any_done = false;
    for (const HostResult& h : r.hosts)
        for (Outcome d : done_results)
            if (h.result == d) any_done = true;
    bool failed = false;
    for (const HostResult& h : r.hosts) {
        if (!h.skip) continue;
        if (*h.skip != SkipReason::other_family || !any_done) {
            r.error(device_name(h.target), std::string(skip_reason_code(*h.skip)) + ": " + h.detail.value_or(""));
            failed = true;
        }
    }
    if (!any_done && code == EXIT_OK) {
        if (!failed) r.error(std::nullopt, "no selected host can take the image");
        failed = true;
    }
    return failed && code == EXIT_OK ? EXIT_HOST_FAILED : code;
}

// A host of the image's family that the cabinet is not for, or whose state
// its requirements rule out, cannot take the image: nothing is written to it
// and the run does not end in success.
bool cannot_take_cabinet(Report& r, HostResult& h, const Image& image) {
    if (!image.cabinet || h.target.family != image.family) return false;
    std::string why = cabinet_obstacle(*image.cabinet, h);
    if (why.empty()) return false;
    h.result = Outcome::not_applicable;
    h.reason = why;
    r.error(device_name(h.target), why);
    return true;
}

std::vector<std::string> names_of(const std::vector<Target>& targets) {
    std::vector<std::string> names;
    for (const Target& t : targets) names.push_back(device_name(t));
    return names;
}

// The commands that finish or undo a journaled update of `h`.
RecoverySteps recovery_of(const Options& o, const HostResult& h, const std::optional<std::string>& backup) {
    const std::string device = device_name(h.target);
    RecoverySteps s;
    s.backup = backup;
    s.resume = resume_command(device, o.state_dir);
    if (backup) s.restore = restore_command(*backup, device);
    return s;
}

// A host with a journaled update that was cut off shows as interrupted.
void mark_interrupted(const Options& o, HostResult& h) {
    const JournalScan scan = journal_scan(state_folder(o.state_dir));
    const JournalEntry* e = journal_find(scan, device_name(h.target));
    if (e == nullptr) return;
    h.result = Outcome::interrupted;
    h.reason = std::string(e->action == JournalAction::restore ? "a " : "an ") + journal_work(*e) +
               " was cut off on " + e->started + "; finish it with: " + resume_command(e->device, o.state_dir);
    h.recovery = recovery_of(o, h, e->backup_path);
    h.recovery->of_restore = e->action == JournalAction::restore;
}

bool confirm_text(const std::string& question) {
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

}  // namespace companion
