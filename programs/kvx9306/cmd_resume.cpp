// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/cmd_resume.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <iostream>

#include "programs/kvx9306/state/backup_side.h"
#include "programs/kvx9306/state/journal.h"
#include "programs/kvx9306/hosts/parallel.h"
#include "programs/kvx9306/document/progress.h"
#include "programs/kvx9306/state/state_dir.h"
#include "lib/spirom/rom_plan.h"
#include "platform/drivers.h"
#include "base/run_signals.h"
#include "programs/kvx9306/document/signal_document.h"

#include "lib/pci/pci_config.h"

namespace companion {

namespace {

std::string status_text(kvx_status st) { return std::string(status_message(st)) + " (" + std::to_string(st) + ")"; }

bool confirm_text(const std::string& question) {
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

void failed(Report& r, HostResult& h, const std::string& why) {
    h.result = Outcome::failed;
    h.reason = why;
    r.error(device_name(h.target), why);
}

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

bool parse_bdf(const std::string& text, uint8_t& b, uint8_t& d, uint8_t& f) {
    unsigned dom = 0, bb = 0, dd = 0, ff = 0;
    char tail = 0;
    int n = std::sscanf(text.c_str(), "%x:%x:%x.%x%c", &dom, &bb, &dd, &ff, &tail);
    if (n != 4) {
        dom = 0;
        n = std::sscanf(text.c_str(), "%x:%x.%x%c", &bb, &dd, &ff, &tail) == 3 ? 4 : 0;
    }
    if (n != 4 || dom != 0 || bb > 0xFF || dd > 0x1F || ff > 7) return false;
    b = static_cast<uint8_t>(bb);
    d = static_cast<uint8_t>(dd);
    f = static_cast<uint8_t>(ff);
    return true;
}

// Writes one host under the ROM-change rules: driver unbound, signals held.
// Several hosts at once (`claims` held for the driver claim): the drivers
// come back when all of them are done.
kvx_status write_host(const Target& t, std::span<const uint8_t> image, std::span<const uint8_t> backup,
                      std::string& why, std::mutex& claims, bool one_by_one) {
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
        st = write_whole_part(t, image, backup, why);
    }
    if (one_by_one) drivers_release_all();
    return st;
}

kvx_status write_host(const Target& t, std::span<const uint8_t> image, std::span<const uint8_t> backup,
                      std::string& why) {
    std::mutex claims;
    return write_host(t, image, backup, why, claims, true);
}

}  // namespace

kvx_status write_whole_part(const Target& t, std::span<const uint8_t> image, std::span<const uint8_t> backup,
                            std::string& why) {
    ProgressBar bar(device_name(t), "write");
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
    RomWriteOutcome outcome;
    st = spirom_write_plan(t, part, plan, current, target, t.family, &outcome);
    if (st < 0) {
        why = "write failed: " + status_text(st);
        return st;
    }
    // Every byte of the part, not only those written.
    std::vector<uint8_t> after(target.size());
    st = read_rom(t, 0, after, {});
    if (st != KVXT_SUCCESS) {
        why = "ROM read-back failed: " + status_text(st);
        return st;
    }
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] != target[i]) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "verify failed: first difference at 0x%05zx", i);
            why = buf;
            return KVXT_DATA_NOT_MATCH;
        }
    }
    return KVXT_SUCCESS;
}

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
    };
    std::vector<Work> work;
    int code = EXIT_OK;
    for (const JournalEntry* e : chosen) {
        std::string why;
        Work w{e, {}, {}, {}};
        const bool ok = o.restore ? journal_backup(*e, w.backup, why) : journal_image(*e, w.image, why);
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
            failed(r, h, why);
            code = EXIT_HOST_FAILED;
            w.t.device_id = 0;  // not written
        } else {
            h.result = Outcome::pending;
        }
        hosts.push_back(std::move(h));
    }
    size_t to_write = 0;
    for (const HostResult& h : hosts) to_write += h.result == Outcome::pending;
    if (to_write > 0 && !o.yes &&
        !confirm_text(std::string(o.restore ? "Write the journaled backup back to " : "Finish the update of ") +
                      std::to_string(to_write) + " host" + (to_write == 1 ? "" : "s") + "?")) {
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
    std::mutex claims;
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
        kvx_status st = write_host(work[k].t, work[k].image, work[k].backup, why, claims, one_by_one);
        if (st < 0) {
            // The entry stays: the same commands try again.
            RecoverySteps s;
            s.backup = w_backup_path(work[k]);
            s.resume = resume_command(work[k].e->device, o.state_dir);
            if (s.backup) s.restore = resume_restore_command(work[k].e->device, o.state_dir);
            h.recovery = s;
            failed(notes[p], h, why + "; try again with '" + s.resume + "'" +
                                    (s.restore ? " or put the old ROM back with '" + *s.restore + "'" : std::string()));
            ++failures;
            return true;
        }
        h.result = o.restore ? Outcome::restored : Outcome::resumed;
        h.image_version.reset();
        h.reason = o.restore ? "the journaled backup " + work[k].e->backup_path.value_or("") +
                                   " written back and verified byte for byte"
                             : "the update to " + work[k].e->image_version +
                                   " finished from the journal and verified byte for byte";
        h.found_version = h.version;
        std::array<uint8_t, 6> v{};
        if (read_fw_version(h.target, v) == KVXT_SUCCESS) h.version = v;
        std::lock_guard<std::mutex> lock(claims);
        if (!journal_end(state, work[k].e->device, why)) notes[p].error(work[k].e->device, why);
        return true;
    };
    HostsRun run = for_hosts(names, o.jobs, Canary::none, false, [&](size_t p) {
        const bool ok = resume_one(p);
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

int run_restore(const Options& o, Report& r) {
    BackupSide side;
    std::vector<uint8_t> bytes;
    std::string why;
    if (!read_backup_side(o.backup_file, side, bytes, why)) {
        r.error(std::nullopt, why + "; nothing written");
        return EXIT_USAGE;
    }
    std::string address = o.devices.empty() ? side.device : o.devices.front();
    uint8_t b = 0, d = 0, f = 0;
    if (!parse_bdf(address, b, d, f)) {
        r.error(std::nullopt, "--device " + address + ": not a PCI address ([DDDD:]BB:DD.F)");
        return EXIT_USAGE;
    }
    auto t = target_at(b, d, f, why);
    if (!t) {
        char name[20];
        std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", b, d, f);
        r.error(std::string(name), why);
        return EXIT_NO_DEVICE;
    }
    HostResult h = describe_host(*t);
    h.backup = BackupFile{o.backup_file, side.sha256, side.part_size};
    const std::string device = device_name(*t);
    if (t->family != side.family) {
        failed(r, h, std::string("the backup is of a ") + family_name(side.family) + "-family controller, this is of the " +
                         family_name(t->family) + " family; not written");
    } else if (!h.flash) {
        failed(r, h, "flash part not identified");
    } else if (h.flash->size() != side.part_size) {
        failed(r, h, "the backup holds " + std::to_string(side.part_size / 1024) + " KB, the flash part " +
                         std::to_string(h.flash->size() / 1024) + " KB; not written");
    } else if ((device != side.device || h.flash->id != side.flash_id) && !o.force) {
        failed(r, h, "the backup was taken of " + side.device + ", not of this device; write it here with --force");
    }
    if (h.result == Outcome::failed) {
        r.hosts.push_back(std::move(h));
        return EXIT_HOST_FAILED;
    }
    if (device != side.device)
        std::fprintf(stderr, "kvx9306: writing the backup of %s to %s (--force)\n", side.device.c_str(), device.c_str());
    if (!o.yes && !confirm_text("Write the backup " + o.backup_file + " (" + side.version + ") to " + device + "?")) {
        h.result = Outcome::skipped;
        h.reason = "not confirmed";
        r.hosts.push_back(std::move(h));
        return EXIT_OK;
    }
    r.changed = true;
    {
        // Ended from here to its result: the part may be written in part.
        Report cut = r;
        cut.hosts.push_back(h);
        cut.hosts.back().result = Outcome::failed;
        cut.hosts.back().reason = "the run was interrupted while the backup was written; run the same restore again";
        signal_document_show(cut);
    }
    kvx_status st = write_host(*t, {}, bytes, why);
    if (st < 0) {
        failed(r, h, why);
        r.hosts.push_back(std::move(h));
        return EXIT_HOST_FAILED;
    }
    h.result = Outcome::restored;
    h.found_version = h.version;
    h.reason = "the whole part (" + std::to_string(side.part_size / 1024) + " KB) written from " + o.backup_file +
               " and verified byte for byte";
    {
        Report done = r;
        done.hosts.push_back(h);
        signal_document_show(done);
    }
    std::array<uint8_t, 6> v{};
    if (read_fw_version(h.target, v) == KVXT_SUCCESS) h.version = v;
    r.hosts.push_back(std::move(h));
    return EXIT_OK;
}

}  // namespace companion
