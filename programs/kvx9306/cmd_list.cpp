// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/commands.h"

#include "programs/kvx9306/device/fwupd_identity.h"
#include "programs/kvx9306/document/signal_document.h"
#include "programs/kvx9306/hosts/host_steps.h"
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

int cmd_list(CommandRun& run) {
    std::vector<Target> targets;
    const int code = select_targets(run.named, true, run.r, targets);
    return code == EXIT_OK ? run_list(run.o, targets, run.r) : code;
}

}  // namespace companion
