// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/commands.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <iostream>

#include "programs/kvx9306/state/history.h"
#include "programs/kvx9306/state/journal.h"
#include "programs/kvx9306/hosts/parallel.h"
#include "programs/kvx9306/document/progress.h"
#include "programs/kvx9306/state/state_dir.h"
#include "programs/kvx9306/hosts/host_steps.h"
#include "programs/kvx9306/hosts/whole_part.h"
#include "platform/drivers.h"
#include "base/run_signals.h"
#include "programs/kvx9306/document/signal_document.h"


namespace companion {

namespace {
template <typename W>
std::optional<std::string> w_backup_path(const W& w) {
    return w.e->backup_path;
}
}  // namespace

int run_resume(const Options& o, const std::vector<std::string>& devices, Report& r) {
    const std::string state = state_folder(o.state_dir);
    JournalScan scan = journal_scan(state);
    if (!scan.refused.empty()) {
        r.error(std::nullopt, scan.refused + "; no journal entry is read from it, nothing written");
        return EXIT_USAGE;
    }
    if (!scan.bad.empty()) {
        for (const JournalProblem& p : scan.bad) r.error(std::nullopt, "journal entry " + p.file + ": " + p.reason);
        return EXIT_USAGE;
    }
    std::vector<const JournalEntry*> chosen;
    for (const JournalEntry& e : scan.entries)
        if (devices.empty() || std::find(devices.begin(), devices.end(), e.device) != devices.end())
            chosen.push_back(&e);
    if (chosen.empty()) {
        r.note = "nothing to resume";
        return EXIT_OK;
    }
    // Everything is checked before anything is written.
    struct Work {
        const JournalEntry* e;
        Target t;
        std::vector<uint8_t> image, backup;
        bool restore = false;  // the backup is written: --restore, or what was cut off is a restore
    };
    std::vector<Work> work;
    int code = EXIT_OK;
    for (const JournalEntry* e : chosen) {
        std::string why;
        Work w{e, {}, {}, {}, o.restore || e->action == JournalAction::restore};
        const bool ok = w.restore ? journal_backup(*e, w.backup, why) : journal_image(*e, w.image, why);
        if (!ok) {
            r.error(e->device, "journal entry " + e->file + ": " + why + "; nothing written");
            code = EXIT_USAGE;
            continue;
        }
        auto t = target_at(e->bus, e->dev, e->fn, why);
        if (!t) {
            r.error(e->device, why);
            if (code == EXIT_OK) code = EXIT_NO_DEVICE;
            continue;
        }
        w.t = *t;
        work.push_back(std::move(w));
    }
    if (code != EXIT_OK) return code;

    std::vector<HostResult> hosts;
    for (Work& w : work) {
        HostResult h = describe_host(w.t);
        // The same device: address, IDs, flash ID (the sub-IDs follow the ROM).
        std::string why;
        if (w.t.device_id != w.e->device_id || w.t.family != w.e->family) {
            why = "not the journaled device: its device ID is " + hex4(w.t.device_id) + ", the journal's " +
                  hex4(w.e->device_id);
        } else if (!h.flash) {
            why = "flash part not identified";
        } else if (h.flash->id != w.e->flash_id || h.flash->size() != w.e->part_size) {
            why = "not the journaled device: its flash part differs from the journal's";
        }
        if (!why.empty()) {
            fail(r, h, why);
            code = EXIT_HOST_FAILED;
            w.t.device_id = 0;  // not written
        } else {
            h.result = Outcome::pending;
        }
        hosts.push_back(std::move(h));
    }
    size_t to_write = 0, restores = 0;
    for (size_t k = 0; k < hosts.size(); ++k) {
        to_write += hosts[k].result == Outcome::pending;
        restores += hosts[k].result == Outcome::pending && work[k].restore;
    }
    const char* question = restores == to_write ? "Write the journaled backup back to "
                           : restores == 0      ? "Finish the update of "
                                                : "Finish the update or restore of ";
    if (to_write > 0 && !o.yes &&
        !confirm_text(std::string(question) + std::to_string(to_write) + " host" + (to_write == 1 ? "" : "s") + "?")) {
        for (HostResult& h : hosts)
            if (h.result == Outcome::pending) {
                h.result = Outcome::skipped;
                h.reason = "not confirmed";
            }
        r.hosts = std::move(hosts);
        return code;
    }
    // The journaled hosts at once (--jobs); a failed host stops no other.
    std::vector<size_t> pending;
    std::vector<std::string> names;
    for (size_t k = 0; k < work.size(); ++k)
        if (hosts[k].result == Outcome::pending) {
            pending.push_back(k);
            names.push_back(work[k].e->device);
        }
    const bool one_by_one = o.jobs == 1;
    std::mutex claims_and_journal;  // the driver claims and the journal, one worker at a time
    std::atomic<bool> changed{false};
    std::atomic<int> failures{0};
    std::vector<Report> notes(pending.size());
    Report base = r;
    base.hosts = hosts;
    SignalView shown(base, hosts.size());
    auto resume_one = [&](size_t p) {
        const size_t k = pending[p];
        HostResult& h = hosts[k];
        std::string why;
        changed = true;
        shown.mark_changed();
        {
            // Ended from here to its result, the host's entry stays for the next run.
            HostResult cut = h;
            cut.result = Outcome::interrupted;
            cut.reason = "the run was interrupted while this host was written; run again: " +
                         resume_command(work[k].e->device, o.state_dir);
            shown.show(k, cut, notes[p].errors);
        }
        hostio::HostCheck health;
        kvx_status st = write_whole_host(work[k].t, work[k].image, work[k].backup, why, claims_and_journal, one_by_one,
                                         &health);
        if (!health.lines.empty()) h.health = health;
        if (st < 0 && o.rollback && work[k].e->backup_path) {
            // The update did not finish well: the journaled backup goes back
            // with the same write and check; the entry ends when it is in place.
            std::vector<uint8_t> backup;
            std::string rwhy;
            hostio::HostCheck again;
            kvx_status rb = journal_backup(*work[k].e, backup, rwhy) ? KVXT_SUCCESS : KVXT_FILE_NOT_FOUND;
            if (rb == KVXT_SUCCESS) {
                // Journaled as a write of the whole backup: a cut rollback is
                // finished by the next resume, to the backup.
                std::lock_guard<std::mutex> lock(claims_and_journal);
                if (!journal_begin(state, h, backup, h.version.value_or(std::array<uint8_t, 6>{}), rwhy))
                    rb = KVXT_IO_ERROR;
            }
            if (rb == KVXT_SUCCESS)
                rb = write_whole_host(work[k].t, {}, backup, rwhy, claims_and_journal, one_by_one, &again);
            if (!again.lines.empty()) h.rollback_health = again;
            if (rb == KVXT_SUCCESS) {
                h.result = Outcome::rolled_back;
                h.image_version.reset();
                h.reason = why + "; rolled back: the journaled backup " + *work[k].e->backup_path +
                           " was written back, verified and checked";
                notes[p].error(work[k].e->device, *h.reason);
                std::array<uint8_t, 6> v{};
                if (read_fw_version(h.target, v) == KVXT_SUCCESS) h.version = v;
                ++failures;
                std::lock_guard<std::mutex> lock(claims_and_journal);
                if (!journal_end(state, work[k].e->device, rwhy)) notes[p].error(work[k].e->device, rwhy);
                return true;
            }
            why += "; the rollback to the backup failed too (" + rwhy + ")";
        }
        if (st < 0) {
            // The entry stays: the same commands try again.
            RecoverySteps s;
            s.backup = w_backup_path(work[k]);
            s.resume = resume_command(work[k].e->device, o.state_dir);
            if (s.backup) s.restore = resume_restore_command(work[k].e->device, o.state_dir);
            s.of_restore = work[k].e->action == JournalAction::restore;
            h.recovery = s;
            fail(notes[p], h, why + "; try again with '" + s.resume + "'" +
                                    (s.restore ? " or put the old ROM back with '" + *s.restore + "'" : std::string()));
            ++failures;
            return true;
        }
        h.result = work[k].restore ? Outcome::restored : Outcome::resumed;
        h.image_version.reset();
        h.reason = work[k].e->action == JournalAction::restore
                       ? "the restore from " + work[k].e->backup_path.value_or("") +
                             " finished from the journal and verified byte for byte"
                   : o.restore ? "the journaled backup " + work[k].e->backup_path.value_or("") +
                                     " written back and verified byte for byte"
                               : "the update to " + work[k].e->image_version +
                                     " finished from the journal and verified byte for byte";
        h.found_version = h.version;
        std::array<uint8_t, 6> v{};
        if (read_fw_version(h.target, v) == KVXT_SUCCESS) h.version = v;
        std::lock_guard<std::mutex> lock(claims_and_journal);
        if (!journal_end(state, work[k].e->device, why)) notes[p].error(work[k].e->device, why);
        return true;
    };
    HostsRun run = for_hosts(names, o.jobs, Canary::none, false, [&](size_t p) {
        const bool ok = resume_one(p);
        history_append(state, o.restore ? HistoryKind::restore : HistoryKind::resume, hosts[pending[p]],
                       o.restore ? work[pending[p]].e->backup_path.value_or("") : work[pending[p]].e->image_path,
                       o.restore ? work[pending[p]].backup : work[pending[p]].image);
        shown.show(pending[p], hosts[pending[p]], notes[p].errors);
        return ok;
    });
    if (!one_by_one) drivers_release_all();
    if (changed) r.changed = true;
    if (failures > 0) code = EXIT_HOST_FAILED;
    for (size_t p = 0; p < pending.size(); ++p) {
        for (ErrorEntry& e : notes[p].errors) r.errors.push_back(std::move(e));
        if (run.started[p]) continue;
        HostResult& h = hosts[pending[p]];
        h.result = Outcome::skipped;
        h.reason = std::string("not written: the run was interrupted by ") + run_signal_name(run_signals_pending());
    }
    r.hosts = std::move(hosts);
    if (run_signals_pending()) r.error(std::nullopt, std::string("interrupted by ") + run_signal_name(run_signals_pending()));
    return code;
}

int cmd_resume(CommandRun& run) {
    Options o = run.o;
    o.devices = address_names(run.named);
    return run_resume(o, o.devices, run.r);
}

}  // namespace companion
