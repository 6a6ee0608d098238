// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/commands.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <iostream>
#include <string>

#include "programs/kvx9306/state/backup_file.h"
#include "programs/kvx9306/state/backup_side.h"
#include "programs/kvx9306/state/journal.h"
#include "programs/kvx9306/image/cab_image.h"
#include "programs/kvx9306/state/last_update.h"
#include "programs/kvx9306/state/state_dir.h"
#include "programs/kvx9306/hosts/parallel.h"
#include "programs/kvx9306/device/fwupd_identity.h"
#include "programs/kvx9306/document/progress.h"
#include "programs/kvx9306/state/sha256.h"
#include "programs/kvx9306/document/signal_document.h"
#include "base/family.h"
#include "lib/spirom/spi_models.h"
#include "lib/spirom/rom_plan.h"
#include "platform/drivers.h"
#include "base/run_signals.h"

#include "lib/pci/pci_config.h"

namespace companion {

namespace {


std::string status_text(kvx_status st) { return std::string(status_message(st)) + " (" + std::to_string(st) + ")"; }

// What every command shows of a host: IDs, versions, link, flash part, driver.
HostResult describe(const Target& t) {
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

// Reads `out.size()` bytes from `offset` with a progress bar.
kvx_status read_with_bar(const Target& t, uint32_t offset, std::span<uint8_t> out, ProgressBar& bar,
                         uint64_t base, uint64_t total) {
    return read_rom(t, offset, out, [&](uint32_t done, uint32_t) { bar.update(base + done, total); });
}

// The whole part, read twice; kept only when both reads agree.
bool read_part_twice(const HostResult& h, std::vector<uint8_t>& rom, std::string& why, const char* phase) {
    const uint32_t size = h.flash->size();
    rom.assign(size, 0);
    std::vector<uint8_t> again(size, 0);
    ProgressBar bar(device_name(h.target), phase);
    kvx_status st = read_with_bar(h.target, 0, rom, bar, 0, 2ull * size);
    if (st == KVXT_SUCCESS) st = read_with_bar(h.target, 0, again, bar, size, 2ull * size);
    if (st != KVXT_SUCCESS) {
        why = "ROM read failed: " + status_text(st);
        return false;
    }
    if (rom != again) {
        why = "the ROM read back differently twice";
        return false;
    }
    return true;
}

// Saves `rom`, the part as read, as the host's backup file.
bool save_backup(HostResult& h, const std::string& dir, const std::vector<uint8_t>& rom, std::string& why) {
    std::string error;
    std::string path =
        write_backup(dir, device_name(h.target), h.version ? version_text(*h.version) : "unknown", rom, error);
    if (path.empty()) {
        why = error;
        return false;
    }
    h.backup = BackupFile{path, sha256_hex(rom), static_cast<uint32_t>(rom.size())};
    // What restore needs to write it back where it came from.
    if (!write_backup_side(h, error)) {
        why = "the backup's side file: " + error;
        return false;
    }
    return true;
}

bool take_backup(HostResult& h, const std::string& dir, std::string& why) {
    std::vector<uint8_t> rom;
    if (!read_part_twice(h, rom, why, "backup")) return false;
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
    ProgressBar bar(device_name(h.target), phase);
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
            bar.update(done, total);
        }
    }
    return std::nullopt;
}

// The plan's lists as the report shows them.
void report_plan(HostResult& h, const RomPlan& plan, bool full) {
    h.has_plan = true;
    h.plan_mode = full ? "full" : "differential";
    h.erase = plan.erase;
    h.write = plan.program;
    h.verify = plan.verify;
}

struct Obstacle {
    std::string why;                  // empty: none
    std::optional<SkipReason> skip;   // set when the host is skipped rather than failed
};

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

bool confirm(size_t count, const Image& image) {
    std::fprintf(stderr, "Write firmware %s to %zu host%s? [y/N] ", version_text(image.version).c_str(), count,
                 count == 1 ? "" : "s");
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

// Each host's result and errors, filled by whichever worker takes it and
// joined to the report in host order.
struct HostWork {
    std::vector<HostResult> hosts;
    std::vector<Report> notes;
    explicit HostWork(size_t n) : hosts(n), notes(n) {}
    void join(Report& r) {
        for (size_t i = 0; i < hosts.size(); ++i) {
            for (ErrorEntry& e : notes[i].errors) r.errors.push_back(std::move(e));
            r.hosts.push_back(std::move(hosts[i]));
        }
    }
};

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
    h.reason = "an update to " + e->image_version + " was cut off on " + e->started + "; finish it with: " +
               resume_command(e->device, o.state_dir);
    h.recovery = recovery_of(o, h, e->backup_path);
}

}  // namespace

HostResult describe_host(const Target& t) { return describe(t); }

int run_list(const Options& o, const std::vector<Target>& targets, Report& r) {
    int code = EXIT_OK;
    for (const Target& t : targets) {
        HostResult h = describe(t);
        h.result = Outcome::listed;
        add_fwupd_identity(h);
        mark_interrupted(o, h);
        if (!h.version || !h.flash) {
            fail(r, h, !h.version ? version_unreadable(h) : unidentified(h));
            code = EXIT_HOST_FAILED;
        }
        r.hosts.push_back(std::move(h));
        signal_document_show(r);
    }
    return code;
}

int run_backup(const Options& o, const std::vector<Target>& targets, Report& r) {
    HostWork w(targets.size());
    SignalView shown(r, targets.size());
    for_hosts(names_of(targets), o.jobs, Canary::none, false, [&](size_t i) {
        HostResult& h = w.hosts[i] = describe(targets[i]);
        std::string why;
        if (!h.flash) {
            fail(w.notes[i], h, unidentified(h));
        } else if (!take_backup(h, o.output_dir, why)) {
            fail(w.notes[i], h, why);
        } else {
            h.result = Outcome::backed_up;
        }
        shown.show(i, h, w.notes[i].errors);
        return true;
    });
    int code = EXIT_OK;
    for (const HostResult& h : w.hosts)
        if (h.result == Outcome::failed) code = EXIT_HOST_FAILED;
    w.join(r);
    return code;
}

namespace {

// What the update keeps of a host between its read and its write.
struct PendingHost {
    size_t index = 0;               // in the report
    std::vector<uint8_t> rom;       // the whole part as read
    std::vector<uint8_t> target;    // the part as the update leaves it
    RomPlan plan;
    bool full = false;              // the section update, not the differential write
};

// Writes one host: the section update with --full, else the differential
// write of its plan. Both prepare the ROM first and protect it again after.
kvx_status write_host(const Image& image, const PendingHost& p, const HostResult& h,
                      RomWriteOutcome* outcome) {
    if (p.full) {
        kvx_status st = write_image(h.target, h.flash->row, image.bytes);
        if (st < 0 || h.flash->parts_file.empty()) return st;
        // A parts file's row may claim other sectors than the part erases:
        // the section update compares only what it programs, so every byte
        // of the part is read back.
        std::vector<uint8_t> after(p.target.size());
        st = read_rom(h.target, 0, after, {});
        if (st != KVXT_SUCCESS) return st;
        const auto diff = std::mismatch(after.begin(), after.end(), p.target.begin());
        if (diff.first == after.end()) return KVXT_SUCCESS;
        if (outcome) outcome->first_difference = static_cast<uint32_t>(diff.first - after.begin());
        return KVXT_DATA_NOT_MATCH;
    }
    const SpiModel* part = prepare_flash(h.target, h.flash->row);
    if (part == nullptr) return KVXT_UNMATCH;
    return spirom_write_plan(h.target, part, p.plan, p.rom, p.target, h.target.family, outcome);
}

}  // namespace

int run_update(const Options& o, const Image& image, const std::vector<Target>& targets, Report& r) {
    r.dry_run = o.dry_run;
    int code = EXIT_OK;
    std::vector<size_t> to_change;
    HostWork found(targets.size());
    std::vector<PendingHost> plans(targets.size());
    std::vector<char> unread(targets.size(), 0);  // hosts whose ROM could not be read
    // Reading, planning and comparing change nothing: every host at once.
    // One read of the whole part serves the plan and the backup; a host whose
    // ROM cannot be read gets no request that changes it.
    SignalView shown(r, targets.size());
    auto plan_host = [&](size_t i) {
        HostResult& h = found.hosts[i] = describe(targets[i]);
        Report& notes = found.notes[i];
        PendingHost& p = plans[i];
        h.image_version = image.version;
        if (cannot_take_cabinet(notes, h, image)) return true;
        Obstacle ob = image_obstacle(h, image);
        if (!ob.why.empty()) {
            if (ob.skip)
                skip_host(h, ob);
            else
                fail(notes, h, ob.why);
            return true;
        }
        const JournalScan journal = journal_scan(state_folder(o.state_dir));
        // The same image again finishes the journaled update (a new entry
        // replaces the old); another one must not bury it unasked.
        if (const JournalEntry* e = journal_find(journal, device_name(h.target));
            e != nullptr && !o.force && e->image_sha256 != sha256_hex(image.bytes)) {
            h.recovery = recovery_of(o, h, e->backup_path);
            fail(notes, h, "an earlier update to " + e->image_version + " was cut off on this host; finish it with '" +
                               h.recovery->resume + "', or write this image anyway with --force");
            return true;
        }
        const uint32_t image_size = static_cast<uint32_t>(image.bytes.size());
        bool holds = false;
        // A row from a parts file is checked against the whole part after
        // the write, which needs the part as it was.
        const bool own_row = !h.flash->parts_file.empty();
        if (o.full && (o.no_backup || o.dry_run) && !own_row) {
            // Nothing needs the old ROM: it is read only where the host may
            // hold the image already.
            if (!o.force && h.version && *h.version == image.version) {
                kvx_status st = KVXT_SUCCESS;
                auto diff = first_difference(h, image, &st, "compare");
                if (st != KVXT_SUCCESS) {
                    fail(notes, h, "ROM read failed: " + status_text(st));
                    unread[i] = 1;
                    return true;
                }
                holds = !diff;
            }
            p.full = true;
            p.plan = spirom_full_update_plan(*h.flash->row, image_size);
        } else {
            std::string why;
            if (!read_part_twice(h, p.rom, why, o.no_backup || o.dry_run ? "read" : "backup")) {
                fail(notes, h, why);
                unread[i] = 1;
                return true;
            }
            holds = h.version && *h.version == image.version && holds_image(p.rom, image);
            // A host that holds the image is written only with --force, and
            // then whole: the differential write would find nothing to change.
            p.full = o.full || holds;
            p.target = spirom_full_update_result(*h.flash->row, p.rom, image.bytes);
            p.plan = p.full ? spirom_full_update_plan(*h.flash->row, image_size)
                            : spirom_diff_update_plan(*h.flash->row, p.rom, p.target);
            if (own_row) p.plan.verify = {RomRange{0, h.flash->size()}};
        }
        if (holds && !o.force) {
            h.result = Outcome::up_to_date;
        } else {
            report_plan(h, p.plan, p.full);
            h.result = o.dry_run ? Outcome::would_update : Outcome::pending;
        }
        return true;
    };
    for_hosts(names_of(targets), o.jobs, Canary::none, false, [&](size_t i) {
        const bool ok = plan_host(i);
        shown.show(i, found.hosts[i], found.notes[i].errors);
        return ok;
    });
    std::string first_unread;
    for (size_t i = 0; i < found.hosts.size(); ++i) {
        const Outcome result = found.hosts[i].result;
        if (result == Outcome::failed || result == Outcome::not_applicable) code = EXIT_HOST_FAILED;
        if (result == Outcome::pending || result == Outcome::would_update) to_change.push_back(i);
        if (unread[i] && first_unread.empty()) first_unread = device_name(found.hosts[i].target);
    }
    found.join(r);
    if (o.dry_run) {
        r.changed = !to_change.empty();
        return image_run_rule(r, code, {Outcome::would_update, Outcome::up_to_date});
    }

    auto skip_rest = [&](size_t from, const std::string& why) {
        for (size_t k = from; k < to_change.size(); ++k) {
            HostResult& h = r.hosts[to_change[k]];
            if (h.result != Outcome::pending) continue;
            h.result = Outcome::skipped;
            h.reason = why;
        }
    };
    std::vector<std::string> names;
    for (size_t i : to_change) names.push_back(device_name(r.hosts[i].target));

    // As a failed backup did, an unreadable ROM stops every write: the run
    // is not what the user asked for.
    if (!first_unread.empty()) {
        skip_rest(0, "not written: the ROM of " + first_unread + " could not be read");
        return EXIT_HOST_FAILED;
    }
    // The question comes before anything is written, backups included.
    if (!to_change.empty() && !o.yes) {
        print_plan(r);
        if (!confirm(to_change.size(), image)) {
            skip_rest(0, "not confirmed");
            r.error(std::nullopt, "not confirmed: nothing was written");
            return EXIT_NOT_CONFIRMED;
        }
    }
    // Every ROM that will change is saved, from the read that made its plan,
    // before the first one is written.
    for (size_t k = 0; k < to_change.size() && !o.no_backup; ++k) {
        HostResult& h = r.hosts[to_change[k]];
        std::string why;
        if (!save_backup(h, o.backup_dir, plans[to_change[k]].rom, why)) {
            fail(r, h, "backup failed: " + why);
            skip_rest(0, "not written: the backup of " + names[k] + " failed");
            return EXIT_HOST_FAILED;
        }
        signal_document_show(r);
    }

    // By default the first host alone, then all others at once: a wrong
    // image or a failing write stops the run before any other host is
    // touched. --jobs N: N at a time from the first.
    const bool one_by_one = o.jobs == 1;
    const Canary canary = o.jobs == 0 ? Canary::first_alone : Canary::none;
    std::atomic<int> failed_hosts{0};
    std::atomic<bool> changed{false};
    std::mutex claims;
    std::vector<Report> notes(to_change.size());
    std::vector<char> write_failed(to_change.size(), 0);
    SignalView written(r, r.hosts.size());
    auto write_one = [&](size_t k) {
        HostResult& h = r.hosts[to_change[k]];
        // The kernel's driver lets go of the host for its write only.
        DriverClaimStatus claim;
        {
            std::lock_guard<std::mutex> lock(claims);
            claim = driver_claim(pci_addr(h.target));
        }
        if (claim == DriverClaimStatus::FAILED) {
            fail(notes[k], h, "its kernel driver could not be unbound; not touched");
            ++failed_hosts;
            return true;
        }
        {
            // Ended from here to its record (the entry may be durable as
            // soon as journal_begin runs), the host waits for resume.
            HostResult cut = h;
            cut.result = Outcome::interrupted;
            cut.recovery = recovery_of(o, h, h.backup ? std::optional<std::string>(h.backup->path) : std::nullopt);
            cut.reason = "the run was interrupted during this host's update; finish it with: " + cut.recovery->resume;
            written.show(to_change[k], cut, notes[k].errors);
        }
        // Durable before the first erase: a cut from here on leaves the entry.
        const std::string state = state_folder(o.state_dir);
        std::string jerror;
        bool journaled;
        {
            std::lock_guard<std::mutex> lock(claims);
            journaled = journal_begin(state, h, image.bytes, image.version, jerror);
        }
        if (!journaled) {
            fail(notes[k], h, "the journal could not be written (" + jerror + "); not written");
            write_failed[k] = 1;
            return false;
        }
        changed = true;
        written.mark_changed();
        const PendingHost& p = plans[to_change[k]];
        kvx_status st;
        RomWriteOutcome outcome;
        {
            ProgressBar bar(device_name(h.target), p.full ? "erase" : "program");
            const RunSignalsHeld held;
            st = write_host(image, p, h, &outcome);
        }
        // Both writes read back every byte they wrote and fail with their
        // status on a difference: no second read-back.
        if (st < 0) {
            std::string why = "update failed: " + status_text(st);
            if (outcome.first_difference) {
                char buf[48];
                std::snprintf(buf, sizeof buf, ", first difference at 0x%05x", *outcome.first_difference);
                why += buf;
                h.first_difference = outcome.first_difference;
                if (!h.flash->parts_file.empty())
                    why += " (the row of " + h.flash->parts_file + " may not describe this part's erase sectors)";
            }
            h.recovery = recovery_of(o, h, h.backup ? std::optional<std::string>(h.backup->path) : std::nullopt);
            std::string next = "finish it with '" + h.recovery->resume + "'";
            if (h.recovery->restore) next += " or put the old ROM back with '" + *h.recovery->restore + "'";
            fail(notes[k], h, why + "; " + next);
        } else {
            {
                std::lock_guard<std::mutex> lock(claims);
                if (!journal_end(state, device_name(h.target), jerror)) notes[k].error(device_name(h.target), jerror);
            }
            h.result = Outcome::updated;
            h.found_version = h.version;
            written.show(to_change[k], h, notes[k].errors);
            std::array<uint8_t, 6> v{};
            if (read_fw_version(h.target, v) == KVXT_SUCCESS) h.version = v;
        }
        // Several at once: the drivers come back when all of them are done.
        if (one_by_one) drivers_release_all();
        {
            std::lock_guard<std::mutex> lock(claims);
            record_update(state_folder(o.state_dir), h);
        }
        write_failed[k] = h.result == Outcome::failed;
        return !write_failed[k];
    };
    for_hosts(names, o.jobs, canary, true, [&](size_t k) {
        const bool ok = write_one(k);
        written.show(to_change[k], r.hosts[to_change[k]], notes[k].errors);
        return ok;
    });
    if (!one_by_one) drivers_release_all();
    if (changed) r.changed = true;
    for (Report& n : notes)
        for (ErrorEntry& e : n.errors) r.errors.push_back(std::move(e));
    if (std::find(write_failed.begin(), write_failed.end(), 1) != write_failed.end()) {
        skip_rest(0, "not written: an earlier host failed");
        if (int signo = run_signals_pending()) return 128 + signo;
        return EXIT_HOST_FAILED;
    }
    if (int signo = run_signals_pending()) {
        skip_rest(0, std::string("not written: the run was interrupted by ") + run_signal_name(signo));
        r.error(std::nullopt, std::string("interrupted by ") + run_signal_name(signo));
        return 128 + signo;
    }
    return image_run_rule(r, failed_hosts ? EXIT_HOST_FAILED : code, {Outcome::updated, Outcome::up_to_date});
}

int run_verify(const Options& o, const Image& image, const std::vector<Target>& targets, Report& r) {
    HostWork w(targets.size());
    SignalView shown(r, targets.size());
    for_hosts(names_of(targets), o.jobs, Canary::none, false, [&](size_t i) {
        HostResult& h = w.hosts[i] = describe(targets[i]);
        h.image_version = image.version;
        Obstacle ob;
        if (cannot_take_cabinet(w.notes[i], h, image)) {
            // said in the notes; the run does not succeed
        } else if ((ob = image_obstacle(h, image)).skip) {
            skip_host(h, ob);
        } else if (!ob.why.empty()) {
            fail(w.notes[i], h, ob.why);
        } else {
            kvx_status st = KVXT_SUCCESS;
            auto diff = first_difference(h, image, &st, "verify");
            if (st != KVXT_SUCCESS) {
                fail(w.notes[i], h, "ROM read failed: " + status_text(st));
            } else if (diff) {
                h.result = Outcome::different;
                h.first_difference = diff;
                char buf[64];
                std::snprintf(buf, sizeof buf, "first difference at 0x%05x", *diff);
                h.reason = buf;
            } else {
                h.result = Outcome::equal;
            }
        }
        shown.show(i, h, w.notes[i].errors);
        return true;
    });
    int code = EXIT_OK;
    for (const HostResult& h : w.hosts)
        if (h.result == Outcome::failed || h.result == Outcome::different || h.result == Outcome::not_applicable)
            code = EXIT_HOST_FAILED;
    w.join(r);
    return image_run_rule(r, code, {Outcome::equal});
}

int run_check(const Options&, const uint8_t* expected, const std::vector<Target>& targets, Report& r) {
    int code = EXIT_OK;
    std::array<uint8_t, 6> want{};
    std::memcpy(want.data(), expected, 6);
    const uint16_t want_svid = static_cast<uint16_t>(expected[6] << 8 | expected[7]);
    const uint16_t want_ssid = static_cast<uint16_t>(expected[8] << 8 | expected[9]);
    for (const Target& t : targets) {
        HostResult h;
        h.target = t;
        h.link = read_link_byte(t);
        h.driver = bound_driver(t);
        h.has_checks = true;
        std::array<uint8_t, 6> v{};
        if (read_fw_version(t, v) == KVXT_SUCCESS) {
            h.version = v;
            h.check_version.current = version_text(v);
        }
        h.check_version.expected = version_text(want);
        h.check_version.pass = h.version && *h.version == want;
        uint16_t svid = 0, ssid = 0;
        kvx_status st = read_subsystem_ids(t, &svid, &ssid);
        h.check_ssid.expected = hex4(want_ssid);
        h.check_svid.expected = hex4(want_svid);
        if (st == KVXT_SUCCESS) {
            h.svid = svid;
            h.ssid = ssid;
            h.check_ssid.current = hex4(ssid);
            h.check_svid.current = hex4(svid);
            h.check_ssid.pass = ssid == want_ssid;
            h.check_svid.pass = svid == want_svid;
        }
        if (st != KVXT_SUCCESS) {
            fail(r, h, "sub-system IDs unreadable: " + status_text(st));
        } else if (h.check_version.pass && h.check_ssid.pass && h.check_svid.pass) {
            h.result = Outcome::pass;
        } else {
            h.result = Outcome::fail;
            std::string why;
            for (const auto& [name, c] : {std::pair<const char*, const Check&>{"firmware version", h.check_version},
                                          {"subsystem", h.check_ssid},
                                          {"subsystem vendor", h.check_svid}})
                if (!c.pass) why += std::string(why.empty() ? "" : ", ") + name;
            h.reason = why + " not as expected";
        }
        if (h.result != Outcome::pass) code = EXIT_HOST_FAILED;
        r.hosts.push_back(std::move(h));
        signal_document_show(r);
    }
    return code;
}

}  // namespace companion
