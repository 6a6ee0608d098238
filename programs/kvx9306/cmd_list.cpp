// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/commands.h"

#include <ctime>

#include "programs/kvx9306/device/fwupd_identity.h"
#include "programs/kvx9306/document/fwupd_json.h"
#include "programs/kvx9306/document/json_text.h"
#include "programs/kvx9306/document/signal_document.h"
#include "programs/kvx9306/state/last_update.h"
#include "programs/kvx9306/state/state_dir.h"
#include "programs/kvx9306/hosts/host_steps.h"
#include "programs/kvx9306/state/history.h"
#include "programs/kvx9306/state/last_update.h"
#include "programs/kvx9306/state/state_dir.h"

namespace companion {

int run_list(const Options& o, const std::vector<Target>& targets, Report& r) {
    int code = EXIT_OK;
    std::vector<std::string> unread;  // a state folder refused is said by the journal's reader
    const auto records = read_update_records(state_folder(o.state_dir), unread);
    for (const Target& t : targets) {
        HostResult h = describe_host(t);
        h.result = Outcome::listed;
        add_fwupd_identity(h);
        mark_interrupted(o, h);
        if (auto it = records.find(device_name(t)); it != records.end() && it->second.result == "rolled_back")
            h.rolled_back_from = it->second.image_version.value_or("an image");
        if (!h.version || !h.flash) {
            fail(r, h, !h.version ? version_unreadable(h) : unidentified(h));
            code = EXIT_HOST_FAILED;
        }
        r.hosts.push_back(std::move(h));
        signal_document_show(r);
    }
    return code;
}

std::string cmd_list_refusal(const Options& o) {
    if (o.format.empty()) return {};
    if (o.format != "fwupd") return "--format " + o.format + ": not a format (fwupd)";
    if (!o.json) return "--format fwupd is a JSON document: give --json too";
    return {};
}

int cmd_list(CommandRun& run) {
    std::vector<Target> targets;
    int code = select_targets(run.named, true, run.r, targets);
    if (code == EXIT_OK) {
        code = run_list(run.o, targets, run.r);
        // Where lists exist: whether each host's running image (by its last update's record) is approved.
        if (approval_lists_given(run.approvals)) {
            std::vector<std::string> problems;
            const auto records = read_update_records(state_folder(run.o.state_dir), problems);
            for (HostResult& h : run.r.hosts) {
                h.approval_asked = true;
                const auto rec = records.find(device_name(h.target));
                if (rec == records.end()) continue;
                h.running_approved = running_image_approved(
                    run.approvals, h.version ? std::optional<std::string>(version_text(*h.version)) : std::nullopt,
                    rec->second.result, rec->second.image_version, rec->second.image_sha256,
                    rec->second.cabinet_sha256);
            }
        }
        // The update each host would take from the metadata, and why the others not.
        if (run.remote) {
            run.r.metadata = run.remote->path;
            for (HostResult& h : run.r.hosts) choose_release(run.o, *run.remote, h, false);
        }
    }
    if (run.o.format == "fwupd") {
        // fwupd's document alone; what failed is said on stderr.
        std::vector<HistoryEntry> history;
        std::string why;
        if (!history_read(state_folder(run.o.state_dir), history, why))
            std::fprintf(stderr, "kvx9306: note: %s; no update state shown\n", why.c_str());
        run.own_output = json_dump(fwupd_devices(run.r.hosts, history, std::time(nullptr)), 2) + "\n";
    }
    return code;
}

}  // namespace companion
