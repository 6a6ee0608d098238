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
#include "programs/kvx9306/hosts/host_steps.h"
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

// The plan's lists as the report shows them.
void report_plan(HostResult& h, const RomPlan& plan, bool full) {
    h.has_plan = true;
    h.plan_mode = full ? "full" : "differential";
    h.erase = plan.erase;
    h.write = plan.program;
    h.verify = plan.verify;
}

bool confirm(size_t count, const Image& image) {
    std::fprintf(stderr, "Write firmware %s to %zu host%s? [y/N] ", version_text(image.version).c_str(), count,
                 count == 1 ? "" : "s");
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}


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
        HostResult& h = found.hosts[i] = describe_host(targets[i]);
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

std::string cmd_update_refusal(const Options& o) {
    std::string error;
    if (!o.dry_run && !o.no_backup && !usable_backup_folder(o.backup_dir, error)) return "--backup-dir: " + error;
    return {};
}

int cmd_update(CommandRun& run) {
    std::vector<Target> targets;
    const int code = select_targets(run.named, false, run.r, targets);
    return code == EXIT_OK ? run_update(run.o, run.image, targets, run.r) : code;
}

}  // namespace companion
