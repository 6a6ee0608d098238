// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/commands.h"

#include "programs/kvx9306/state/backup_file.h"
#include "programs/kvx9306/document/signal_document.h"
#include "programs/kvx9306/hosts/host_steps.h"
#include "programs/kvx9306/hosts/parallel.h"

namespace companion {

int run_backup(const Options& o, const std::vector<Target>& targets, Report& r) {
    HostWork w(targets.size());
    SignalView shown(r, targets.size());
    for_hosts(names_of(targets), o.jobs, Canary::none, false, [&](size_t i) {
        HostResult& h = w.hosts[i] = describe_host(targets[i]);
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

std::string cmd_backup_refusal(const Options& o) {
    std::string error;
    return usable_backup_folder(o.output_dir, error) ? std::string() : error;
}

int cmd_backup(CommandRun& run) {
    std::vector<Target> targets;
    const int code = select_targets(run.named, false, run.r, targets);
    return code == EXIT_OK ? run_backup(run.o, targets, run.r) : code;
}

}  // namespace companion
