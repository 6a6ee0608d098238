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
#include "programs/kvx9306/state/history.h"
#include "programs/kvx9306/state/last_update.h"
#include "programs/kvx9306/state/state_dir.h"
#include "programs/kvx9306/hosts/host_steps.h"
#include "programs/kvx9306/hosts/whole_part.h"
#include "programs/kvx9306/hosts/parallel.h"
#include "programs/kvx9306/device/fwupd_identity.h"
#include "programs/kvx9306/document/events.h"
#include "programs/kvx9306/state/sha256.h"
#include "programs/kvx9306/document/signal_document.h"
#include "base/family.h"
#include "lib/spirom/spi_models.h"
#include "lib/spirom/rom_plan.h"
#include "lib/hostio/host_check.h"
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

namespace {

// One update run: what the steps read and leave for the next one.
struct UpdateRun {
    const Options& o;
    const Image& image;
    const std::vector<Target>& targets;
    Report& r;
    int code = EXIT_OK;

    // plan: one slot per target.
    HostWork found;
    std::vector<PendingHost> plans;
    std::vector<char> unread;  // hosts whose ROM could not be read
    std::optional<SignalView> shown;

    // From the plan on: the hosts to change (indexes in the report), their names.
    std::vector<size_t> to_change;
    std::vector<std::string> names;
    std::string first_unread;

    // write: one slot per host to change.
    bool one_by_one = false;
    std::atomic<int> failed_hosts{0};
    std::atomic<bool> changed{false};
    // Workers take the driver claims, journal entries and update records one at a time.
    std::mutex claims_journal_records;
    std::vector<Report> notes;
    std::vector<char> write_failed;
    std::optional<SignalView> written;

    UpdateRun(const Options& o_, const Image& image_, const std::vector<Target>& targets_, Report& r_)
        : o(o_), image(image_), targets(targets_), r(r_), found(targets_.size()), plans(targets_.size()),
          unread(targets_.size(), 0) {}
};

// Plans one host: checks that it can take the image and reads what the
// plan (and the backup) needs. Reading, planning and comparing change
// nothing; a host whose ROM cannot be read gets no request that changes it.
void plan_host(UpdateRun& u, size_t i) {
    const Options& o = u.o;
    const Image& image = u.image;
    HostResult& h = u.found.hosts[i] = describe_host(u.targets[i]);
    Report& notes = u.found.notes[i];
    PendingHost& p = u.plans[i];
    h.image_version = image.version;
    h.image_sha256 = image.given_sha256;
    if (image.cabinet) h.cabinet_sha256 = image.cabinet->sha256;
    if (cannot_take_cabinet(notes, h, image)) return;
    Obstacle ob = image_obstacle(h, image);
    if (!ob.why.empty()) {
        if (ob.skip)
            skip_host(h, ob);
        else
            fail(notes, h, ob.why);
        return;
    }
    const JournalScan journal = journal_scan(state_folder(o.state_dir));
    // The same image again finishes the journaled update (a new entry
    // replaces the old); another one must not bury it unasked.
    if (const JournalEntry* e = journal_find(journal, device_name(h.target));
        e != nullptr && !o.force && e->image_sha256 != sha256_hex(image.bytes)) {
        h.recovery = recovery_of(o, h, e->backup_path);
        h.recovery->of_restore = e->action == JournalAction::restore;
        fail(notes, h, "an earlier " + journal_work(*e) + " was cut off on this host; finish it with '" +
                           h.recovery->resume + "', or write this image anyway with --force");
        return;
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
                u.unread[i] = 1;
                return;
            }
            holds = !diff;
        }
        p.full = true;
        p.plan = spirom_full_update_plan(*h.flash->row, image_size);
    } else {
        std::string why;
        if (!read_part(h, p.rom, why, o.no_backup || o.dry_run ? "read" : "backup")) {
            fail(notes, h, why);
            u.unread[i] = 1;
            return;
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
    // Planned as the part really erases: a request that wraps round onto
    // what the update needs is never sent.
    if (!(holds && !o.force) && p.plan.conflict) {
        fail(notes, h, spirom_conflict_text(*p.plan.conflict));
        return;
    }
    if (holds && !o.force) {
        h.result = Outcome::up_to_date;
    } else {
        report_plan(h, p.plan, p.full);
        h.result = o.dry_run ? Outcome::would_update : Outcome::pending;
    }
}

// Every host at once; then the report holds them all, and the run knows
// which to change.
void plan(UpdateRun& u) {
    u.shown.emplace(u.r, u.targets.size());
    for_hosts(names_of(u.targets), u.o.jobs, Canary::none, false, [&](size_t i) {
        plan_host(u, i);
        u.shown->show(i, u.found.hosts[i], u.found.notes[i].errors);
        return true;
    });
    for (size_t i = 0; i < u.found.hosts.size(); ++i) {
        const Outcome result = u.found.hosts[i].result;
        if (result == Outcome::failed || result == Outcome::not_applicable) u.code = EXIT_HOST_FAILED;
        if (result == Outcome::pending || result == Outcome::would_update) u.to_change.push_back(i);
        if (u.unread[i] && u.first_unread.empty()) u.first_unread = device_name(u.found.hosts[i].target);
    }
    u.found.join(u.r);
    for (size_t i : u.to_change) u.names.push_back(device_name(u.r.hosts[i].target));
}

// The hosts still pending are not written, for `why`.
void skip_rest(UpdateRun& u, const std::string& why) {
    for (size_t i : u.to_change) {
        HostResult& h = u.r.hosts[i];
        if (h.result != Outcome::pending) continue;
        h.result = Outcome::skipped;
        h.reason = why;
    }
}

// The question comes before anything is written, backups included. An
// answer that ends the run is its exit code.
std::optional<int> confirm_plan(UpdateRun& u) {
    // As a failed backup did, an unreadable ROM stops every write: the run
    // is not what the user asked for.
    if (!u.first_unread.empty()) {
        skip_rest(u, "not written: the ROM of " + u.first_unread + " could not be read");
        return EXIT_HOST_FAILED;
    }
    if (!u.to_change.empty() && !u.o.yes) {
        for (const std::string& name : u.names) events_status(name, DeviceStatus::waiting_for_auth);
        print_plan(u.r);
        if (!confirm(u.to_change.size(), u.image)) {
            skip_rest(u, "not confirmed");
            u.r.error(std::nullopt, "not confirmed: nothing was written");
            return EXIT_NOT_CONFIRMED;
        }
    }
    return std::nullopt;
}

// Every ROM that will change is saved, from the read that made its plan,
// before the first one is written. False when one could not be.
bool back_up(UpdateRun& u) {
    for (size_t k = 0; k < u.to_change.size() && !u.o.no_backup; ++k) {
        HostResult& h = u.r.hosts[u.to_change[k]];
        std::string why;
        if (!save_backup(h, u.o.backup_dir, u.plans[u.to_change[k]].rom, why)) {
            fail(u.r, h, "backup failed: " + why);
            skip_rest(u, "not written: the backup of " + u.names[k] + " failed");
            return false;
        }
        signal_document_show(u.r);
    }
    return true;
}

std::optional<std::string> backup_path(const HostResult& h) {
    return h.backup ? std::optional<std::string>(h.backup->path) : std::nullopt;
}

// Ended from here to its record (the entry may be durable as soon as
// journal_begin runs), the host waits for resume: so the signal document says.
void show_as_cut(UpdateRun& u, size_t k, const HostResult& h) {
    HostResult cut = h;
    cut.result = Outcome::interrupted;
    cut.recovery = recovery_of(u.o, h, backup_path(h));
    cut.reason = "the run was interrupted during this host's update; finish it with: " + cut.recovery->resume;
    u.written->show(u.to_change[k], cut, u.notes[k].errors);
}

// What a failed write says: where the ROM differs and how to mend it.
void report_failure(UpdateRun& u, size_t k, HostResult& h, std::string why,
                    std::optional<uint32_t> first_difference) {
    if (first_difference) {
        char buf[48];
        std::snprintf(buf, sizeof buf, ", first difference at 0x%05x", *first_difference);
        why += buf;
        h.first_difference = first_difference;
        if (!h.flash->parts_file.empty())
            why += " (the row of " + h.flash->parts_file + " may not describe this part's erase sectors)";
    }
    h.recovery = recovery_of(u.o, h, backup_path(h));
    std::string next = "finish it with '" + h.recovery->resume + "'";
    if (h.recovery->restore) next += " or put the old ROM back with '" + *h.recovery->restore + "'";
    fail(u.notes[k], h, why + "; " + next);
}

void report_write_failure(UpdateRun& u, size_t k, HostResult& h, kvx_status st, const RomWriteOutcome& outcome) {
    report_failure(u, k, h, "update failed: " + status_text(st), outcome.first_difference);
}

// The check after the write: the whole part against the planned ROM (where
// the part was not read first, the bytes the plan erased and wrote), the
// copy at 0 an image of the family and version written.
hostio::HostCheck check_written(const UpdateRun& u, const PendingHost& p, const HostResult& h) {
    std::vector<uint8_t> planned;
    std::vector<RomRange> known;
    if (p.target.empty()) {
        planned = spirom_full_update_result(*h.flash->row, std::vector<uint8_t>(h.flash->size(), 0xFF), u.image.bytes);
        known = p.plan.erase;
        known.insert(known.end(), p.plan.program.begin(), p.plan.program.end());
    }
    hostio::HostExpectation expect;
    expect.planned = p.target.empty() ? std::span<const uint8_t>(planned) : std::span<const uint8_t>(p.target);
    expect.known = known;
    expect.boot = hostio::HostExpectation::BootCopy{u.image.family, u.image.version};
    expect.vendor_id = KVX_VENDOR_ID;
    expect.device_id = h.target.device_id;
    return hostio::check_host_after_write(h.target, h.flash->size(), expect);
}

// The journal entry ends, the run's result and the version now running go
// into the report.
void record(UpdateRun& u, size_t k, HostResult& h, const std::string& state) {
    std::string jerror;
    {
        std::lock_guard<std::mutex> lock(u.claims_journal_records);
        if (!journal_end(state, device_name(h.target), jerror)) u.notes[k].error(device_name(h.target), jerror);
    }
    h.result = Outcome::updated;
    h.found_version = h.version;
    u.written->show(u.to_change[k], h, u.notes[k].errors);
    std::array<uint8_t, 6> v{};
    if (read_fw_version(h.target, v) == KVXT_SUCCESS) h.version = v;
}

// The host's write or its check failed: the backup this run took is written
// back with the same verified write and checked again. Rolled back, the
// host runs what it ran before and its journal entry ends; a rollback that
// fails leaves the host failed, with the restore command.
void roll_back(UpdateRun& u, size_t k, HostResult& h, const PendingHost& p, const std::string& state,
               const char* reason) {
    std::string why;
    hostio::HostCheck again;
    // Journaled as a write of the whole backup: a cut rollback is finished
    // by resume, to the backup, never to the new image.
    {
        std::string jerror;
        std::lock_guard<std::mutex> lock(u.claims_journal_records);
        if (!journal_begin(state, h, p.rom, h.version.value_or(std::array<uint8_t, 6>{}), jerror)) {
            h.reason = h.reason.value_or("update failed") + "; not rolled back: the journal could not be written (" +
                       jerror + ")";
            return;
        }
    }
    kvx_status st;
    {
        // Its events are the rollback's phase, the write's own steps within it.
        DeviceWork work(device_name(h.target), Phase::rollback);
        const RunSignalsHeld held;
        st = write_whole_part(h.target, {}, p.rom, why, &again);
    }
    const std::string failed_because = h.reason.value_or("update failed");
    if (!again.lines.empty()) h.rollback_health = again;
    if (st < 0) {
        const std::string restore = h.recovery && h.recovery->restore ? *h.recovery->restore : std::string();
        const std::string text = "the rollback to the backup failed too (" + why + ")" +
                                 (restore.empty() ? std::string() : "; put the old ROM back with '" + restore + "'");
        h.reason = failed_because + "; " + text;
        u.notes[k].error(device_name(h.target), text);
        return;
    }
    std::string jerror;
    {
        std::lock_guard<std::mutex> lock(u.claims_journal_records);
        if (!journal_end(state, device_name(h.target), jerror)) u.notes[k].error(device_name(h.target), jerror);
    }
    h.result = Outcome::rolled_back;
    h.rollback_reason = reason;
    h.reason = failed_because.substr(0, failed_because.find("; finish it with")) + "; rolled back: the backup " +
               h.backup->path + " was written back, verified and checked";
    // The failure's error says the same, not the commands it no longer needs.
    for (ErrorEntry& e : u.notes[k].errors)
        if (e.device == device_name(h.target) && e.message == failed_because) e.message = *h.reason;
    h.recovery.reset();
    std::array<uint8_t, 6> v{};
    if (read_fw_version(h.target, v) == KVXT_SUCCESS) h.version = v;
}

// Once the drivers are bound again: a host whose driver was bound before
// its write must have it back, or the host failed.
void check_driver(UpdateRun& u, size_t k, HostResult& h) {
    if (!h.driver || !h.health || h.result != Outcome::updated) return;
    const hostio::HostCheckLine line = hostio::check_driver_back(h.target, *h.driver);
    h.health->lines.push_back(line);
    if (line.passed) return;
    fail(u.notes[k], h, "the check after the write failed: " + line.detail + "; the firmware is in place, bind it with '" +
                            "echo " + device_name(h.target) + " > /sys/bus/pci/drivers/" + *h.driver + "/bind'");
    ++u.failed_hosts;
}

// Writes the k-th host to change: driver claimed, journal entry durable,
// the write under held signals, then its record. False stops the run.
bool write_one(UpdateRun& u, size_t k) {
    HostResult& h = u.r.hosts[u.to_change[k]];
    // A run that finishes its own work after a signal (the station) writes
    // no host the signal found not yet writing.
    if (run_signals_deferred() && run_signals_pending() != 0) {
        h.result = Outcome::skipped;
        h.reason = std::string("not written: the run was interrupted by ") + run_signal_name(run_signals_pending());
        return false;
    }
    // The kernel's driver lets go of the host for its write only.
    DriverClaimStatus claim;
    {
        std::lock_guard<std::mutex> lock(u.claims_journal_records);
        claim = driver_claim(pci_addr(h.target));
    }
    if (claim == DriverClaimStatus::FAILED) {
        fail(u.notes[k], h, "its kernel driver could not be unbound; not touched");
        ++u.failed_hosts;
        return true;
    }
    show_as_cut(u, k, h);
    // Durable before the first erase: a cut from here on leaves the entry.
    const std::string state = state_folder(u.o.state_dir);
    std::string jerror;
    bool journaled;
    {
        std::lock_guard<std::mutex> lock(u.claims_journal_records);
        journaled = journal_begin(state, h, u.image.bytes, u.image.version, jerror);
    }
    if (!journaled) {
        fail(u.notes[k], h, "the journal could not be written (" + jerror + "); not written");
        u.write_failed[k] = 1;
        return false;
    }
    u.changed = true;
    u.written->mark_changed();
    const PendingHost& p = u.plans[u.to_change[k]];
    kvx_status st;
    RomWriteOutcome outcome;
    {
        const DeviceWork work(device_name(h.target), p.full || !p.plan.erase.empty() ? Phase::erase : Phase::write);
        const RunSignalsHeld held;
        st = write_host(u.image, p, h, &outcome);
    }
    std::optional<hostio::HostCheck> check;
    if (st >= 0) {
        check = check_written(u, p, h);
        h.health = check;
    }
    if (st < 0)
        report_write_failure(u, k, h, st, outcome);
    else if (!check->passed())
        report_failure(u, k, h, "the check after the write failed: " + check->failure(), check->first_difference);
    else
        record(u, k, h, state);
    if (h.result == Outcome::failed && u.o.rollback && h.backup)
        roll_back(u, k, h, p, state, st >= 0 ? "health" : outcome.verify_failed ? "verify" : "write");
    // Several at once: the drivers come back when all of them are done.
    if (u.one_by_one) {
        drivers_release_all();
        check_driver(u, k, h);
    }
    {
        std::lock_guard<std::mutex> lock(u.claims_journal_records);
        record_update(state_folder(u.o.state_dir), h);
        history_append(state_folder(u.o.state_dir), HistoryKind::update, h, u.o.image, u.image.bytes);
        if (h.result == Outcome::rolled_back)
            history_append(state_folder(u.o.state_dir), HistoryKind::rollback, h, h.backup->path, p.rom);
    }
    u.write_failed[k] = h.result == Outcome::failed || h.result == Outcome::rolled_back;
    return !u.write_failed[k];
}

// By default the first host alone, then all others at once: a wrong image
// or a failing write stops the run before any other host is touched.
// --jobs N: N at a time from the first. Returns the run's exit code.
int write(UpdateRun& u) {
    u.one_by_one = u.o.jobs == 1;
    const Canary canary = u.o.jobs == 0 ? Canary::first_alone : Canary::none;
    u.notes.resize(u.to_change.size());
    u.write_failed.assign(u.to_change.size(), 0);
    u.written.emplace(u.r, u.r.hosts.size());
    for_hosts(u.names, u.o.jobs, canary, true, Start::out_of_step, [&](size_t k) {
        const bool ok = write_one(u, k);
        u.written->show(u.to_change[k], u.r.hosts[u.to_change[k]], u.notes[k].errors);
        return ok;
    });
    if (!u.one_by_one) {
        drivers_release_all();
        for (size_t k = 0; k < u.to_change.size(); ++k) {
            HostResult& h = u.r.hosts[u.to_change[k]];
            const Outcome was = h.result;
            check_driver(u, k, h);
            if (h.result != was) record_update(state_folder(u.o.state_dir), h);
        }
    }
    if (u.changed) u.r.changed = true;
    for (Report& n : u.notes)
        for (ErrorEntry& e : n.errors) u.r.errors.push_back(std::move(e));
    if (std::find(u.write_failed.begin(), u.write_failed.end(), 1) != u.write_failed.end()) {
        skip_rest(u, "not written: an earlier host failed");
        if (int signo = run_signals_pending()) return 128 + signo;
        return EXIT_HOST_FAILED;
    }
    if (int signo = run_signals_pending()) {
        skip_rest(u, std::string("not written: the run was interrupted by ") + run_signal_name(signo));
        u.r.error(std::nullopt, std::string("interrupted by ") + run_signal_name(signo));
        return 128 + signo;
    }
    return image_run_rule(u.r, u.failed_hosts ? EXIT_HOST_FAILED : u.code, {Outcome::updated, Outcome::up_to_date});
}

}  // namespace

int run_update(const Options& o, const Image& image, const std::vector<Target>& targets, Report& r) {
    r.dry_run = o.dry_run;
    UpdateRun u(o, image, targets, r);
    plan(u);
    if (o.dry_run) {
        r.changed = !u.to_change.empty();
        return image_run_rule(r, u.code, {Outcome::would_update, Outcome::up_to_date});
    }
    if (std::optional<int> ended = confirm_plan(u)) return *ended;
    if (!back_up(u)) return EXIT_HOST_FAILED;
    return write(u);
}

std::string cmd_update_refusal(const Options& o) {
    std::string error;
    if (o.rollback && o.no_backup) return "--rollback-on-failure writes back the backup that --no-backup leaves out";
    if (!o.dry_run && !o.no_backup && !usable_backup_folder(o.backup_dir, error)) return "--backup-dir: " + error;
    return {};
}

int cmd_update(CommandRun& run) {
    std::vector<Target> targets;
    const int code = select_targets(run.named, false, run.r, targets);
    if (code != EXIT_OK) return code;
    // From a remote's metadata: the release each host takes is chosen before its plan.
    if (run.remote) return run_by_release(run.o, *run.remote, run.approvals, targets, run_update, false, run.r);
    return run_update(run.o, run.image, targets, run.r);
}

}  // namespace companion
