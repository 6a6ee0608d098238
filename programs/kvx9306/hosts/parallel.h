// SPDX-License-Identifier: GPL-2.0-or-later
// Several hosts at once: one worker thread per host being worked on, each
// with its own address latch in the platform layer and its own lane of
// time on the simulated machine (docs/architecture.md says why threads).
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "programs/kvx9306/hosts/jobs.h"

namespace companion {

enum class Canary : bool { none, first_alone };

// Works on the hosts named `names` (0 .. n-1) with `work(i)`, up to `jobs` at once (0: all
// at once, 1: one after the other on the calling thread). With a canary,
// host 0 is done alone first. When `work` returns false (its host failed)
// and `stop` is set, or a signal is pending, no further host starts; those
// already running finish. Says which hosts were started. On a terminal,
// hosts worked on at once each have their own progress line.
struct HostsRun {
    std::vector<bool> started;
    bool stopped = false;  // a failure or a signal kept hosts from starting
};
HostsRun for_hosts(const std::vector<std::string>& names, unsigned jobs, Canary canary, bool stop, const std::function<bool(size_t)>& work);
// The same, for work that erases: hosts in step would all wait on their
// erasing parts at once and leave the shared bus idle meanwhile, so the
// workers after the first start a step apart each, and one host's erase
// falls while others program or compare.
enum class Start : bool { together, out_of_step };
HostsRun for_hosts(const std::vector<std::string>& names, unsigned jobs, Canary canary, bool stop, Start start,
                   const std::function<bool(size_t)>& work);

}  // namespace companion
