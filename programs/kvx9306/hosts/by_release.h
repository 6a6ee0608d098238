// SPDX-License-Identifier: GPL-2.0-or-later
// Updates and verifies from a remote's metadata: per host the newest release
// that fits it, then one run of the command per release taken.
#pragma once
#include <string>
#include <vector>

#include "lib/cabinet/metadata.h"
#include "programs/kvx9306/document/report.h"
#include "programs/kvx9306/image/approved.h"

namespace companion {

struct Options;

struct RemoteMetadata {
    std::string path;    // as given
    std::string folder;  // where its cabinets are
    cab::Metadata md;
};

// What the host would take: fills h.from_metadata, h.release (or
// h.no_release) and h.passed_over. `any_version` (verify) takes the newest
// release that fits whatever the host runs. Returns the release's
// component and release index, or -1.
struct Taken {
    int component = -1, release = -1;
    bool up_to_date = false;  // the newest release that fits is the running one
    bool any_for_host = false;  // a release names one of the host's GUIDs
};
Taken choose_release(const Options& o, const RemoteMetadata& m, HostResult& h, bool any_version);

// One run of `run_one` per release taken, over the hosts that take it;
// their reports in one, in the order of `targets`. Every cabinet is read,
// checked against the metadata and the approved lists before the first run:
// a refusal by the lists ends the run with EXIT_USAGE, nothing written; a
// cabinet missing or failing makes its hosts ones that cannot take it.
using RunOne = int (*)(const Options&, const Image&, const std::vector<Target>&, Report&);
int run_by_release(const Options& o, const RemoteMetadata& m, const ApprovalLists& lists,
                   const std::vector<Target>& targets, RunOne run_one, bool any_version, Report& r);

}  // namespace companion
