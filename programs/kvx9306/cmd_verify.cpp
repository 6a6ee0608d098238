// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/commands.h"

#include <cstdio>

#include "programs/kvx9306/document/signal_document.h"
#include "programs/kvx9306/hosts/host_steps.h"
#include "programs/kvx9306/hosts/parallel.h"

namespace companion {

int run_verify(const Options& o, const Image& image, const std::vector<Target>& targets, Report& r) {
    HostWork w(targets.size());
    SignalView shown(r, targets.size());
    for_hosts(names_of(targets), o.jobs, Canary::none, false, [&](size_t i) {
        HostResult& h = w.hosts[i] = describe_host(targets[i]);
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

int cmd_verify(CommandRun& run) {
    std::vector<Target> targets;
    const int code = select_targets(run.named, false, run.r, targets);
    if (code != EXIT_OK) return code;
    if (run.remote) return run_by_release(run.o, *run.remote, run.approvals, targets, run_verify, true, run.r);
    return run_verify(run.o, run.image, targets, run.r);
}

}  // namespace companion
