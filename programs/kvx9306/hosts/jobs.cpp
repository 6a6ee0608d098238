// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/hosts/jobs.h"

#include <cstdlib>

#include "platform/platform.h"

namespace companion {

unsigned jobs_for_backend(std::optional<unsigned> asked, std::string* note) {
    note->clear();
    const unsigned bound = plat_max_workers();
    const unsigned want = asked.value_or(0);
    if (bound != 0 && (want == 0 || want > bound)) {
        if (asked)
            *note = std::string("--jobs ") + std::to_string(want) + ": the " + platform_current()->name +
                    " back end has one address port for the whole machine, so the hosts are worked on one after "
                    "the other";
        return bound;
    }
    return want;
}

bool parse_jobs(const std::string& text, unsigned* jobs) {
    if (text.empty() || text.size() > 6) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v < 1) return false;
    *jobs = static_cast<unsigned>(v);
    return true;
}

}  // namespace companion
