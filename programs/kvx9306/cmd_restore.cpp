// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/commands.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/family.h"
#include "programs/kvx9306/document/signal_document.h"
#include "programs/kvx9306/hosts/host_steps.h"
#include "programs/kvx9306/hosts/whole_part.h"
#include "programs/kvx9306/state/backup_side.h"
#include "programs/kvx9306/state/history.h"
#include "programs/kvx9306/state/journal.h"
#include "programs/kvx9306/state/state_dir.h"

namespace companion {

namespace {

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

// The backup as the journal names it: a later run may start elsewhere.
std::string absolute_path(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// The commands that finish the restore of `backup` to `h` if it is cut off.
RecoverySteps restore_recovery(const Options& o, const HostResult& h, const std::string& backup) {
    RecoverySteps s = recovery_of(o, h, backup);
    s.of_restore = true;
    return s;
}

}  // namespace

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
        fail(r, h, std::string("the backup is of a ") + family_name(side.family) + "-family controller, this is of the " +
                         family_name(t->family) + " family; not written");
    } else if (!h.flash) {
        fail(r, h, "flash part not identified");
    } else if (h.flash->size() != side.part_size) {
        fail(r, h, "the backup holds " + std::to_string(side.part_size / 1024) + " KB, the flash part " +
                         std::to_string(h.flash->size() / 1024) + " KB; not written");
    } else if ((device != side.device || h.flash->id != side.flash_id) && !o.force) {
        fail(r, h, "the backup was taken of " + side.device + ", not of this device; write it here with --force");
    }
    // A journaled write of this host: the restore of the backup it names
    // finishes or undoes it; another backup would bury it unasked.
    const std::string state = state_folder(o.state_dir);
    std::optional<JournalEntry> earlier;
    {
        const JournalScan scan = journal_scan(state);
        if (const JournalEntry* e = journal_find(scan, device)) earlier = *e;
    }
    if (h.result != Outcome::failed && earlier && earlier->backup_sha256 != side.sha256 && !o.force) {
        h.recovery = recovery_of(o, h, earlier->backup_path);
        h.recovery->of_restore = earlier->action == JournalAction::restore;
        std::string next = "finish it with '" + h.recovery->resume + "'";
        if (earlier->action == JournalAction::update && h.recovery->restore)
            next += ", put its own backup back with '" + *h.recovery->restore + "'";
        fail(r, h, "an earlier " + journal_work(*earlier) + " was cut off on this host, and its journal names another "
                   "image than this backup; " + next + ", or write this backup anyway with --force");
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
    const std::string backup = absolute_path(o.backup_file);
    {
        // Ended from here to its result (the entry may be durable as soon as
        // journal_begin_restore runs): the part may be written in part.
        Report cut = r;
        cut.hosts.push_back(h);
        cut.hosts.back().result = Outcome::interrupted;
        cut.hosts.back().recovery = restore_recovery(o, h, backup);
        cut.hosts.back().reason = "the run was interrupted while the backup was written; finish it with: " +
                                  cut.hosts.back().recovery->resume;
        signal_document_show(cut);
    }
    // Durable before the first erase: a cut from here on leaves the entry,
    // which list shows and resume finishes, to the backup.
    std::string jerror;
    if (!journal_begin_restore(state, h, backup, side.sha256, jerror)) {
        fail(r, h, "the journal could not be written (" + jerror + "); not written");
        r.hosts.push_back(std::move(h));
        return EXIT_HOST_FAILED;
    }
    r.changed = true;
    kvx_status st = write_whole_host(*t, {}, bytes, why);
    if (st < 0) {
        h.recovery = restore_recovery(o, h, backup);
        fail(r, h, why + "; the journal keeps the restore: finish it with '" + h.recovery->resume +
                       "' or run the same restore again");
        r.hosts.push_back(std::move(h));
        return EXIT_HOST_FAILED;
    }
    h.result = Outcome::restored;
    h.found_version = h.version;
    h.reason = "the whole part (" + std::to_string(side.part_size / 1024) + " KB) written from " + o.backup_file +
               " and verified byte for byte";
    // The host's entry ends here, and with it what an earlier run left.
    if (!journal_end(state, device, jerror)) {
        r.error(device, jerror);
    } else if (earlier && earlier->action == JournalAction::update) {
        *h.reason += "; the update to " + earlier->image_version + " cut off on " + earlier->started +
                     " is no longer journaled, so resume will not write it";
    } else if (earlier) {
        *h.reason += "; the restore cut off on " + earlier->started + " is finished";
    }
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

std::string cmd_restore_inputs(CommandRun& run) {
    if (run.o.devices.size() > 1) return "restore writes one device: name at most one with -d";
    return {};
}

int cmd_restore(CommandRun& run) {
    Options o = run.o;
    o.devices = address_names(run.named);
    const int code = run_restore(o, run.r);
    if (run.r.changed) history_append(state_folder(o.state_dir), HistoryKind::restore, run.r.hosts.back(), o.backup_file, {});
    return code;
}

}  // namespace companion
