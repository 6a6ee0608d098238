// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/parallel.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "programs/kvx9306/device.h"
#include "programs/kvx9306/progress.h"
#include "platform/platform.h"
#include "platform/run_signals.h"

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

HostsRun for_hosts(const std::vector<std::string>& names, unsigned jobs, Canary canary, bool stop, const std::function<bool(size_t)>& work) {
    const size_t n = names.size();
    HostsRun run;
    run.started.assign(n, false);
    size_t next = 0;
    auto may_start = [&]() { return !run.stopped && run_signals_pending() == 0; };
    auto serial_one = [&]() {
        if (!may_start()) {
            run.stopped = true;
            return;
        }
        run.started[next] = true;
        if (!work(next) && stop) run.stopped = true;
        ++next;
    };
    if (jobs == 1 || n <= 1) {
        while (next < n && !run.stopped) serial_one();
        return run;
    }
    progress_board_begin(names);
    if (canary == Canary::first_alone) serial_one();
    if (next >= n || run.stopped) {
        progress_board_end();
        return run;
    }

    // The rest: a pool of workers, each taking the next host until none is
    // left or one failed.
    const size_t left = n - next;
    const size_t workers = jobs == 0 || jobs > left ? left : jobs;
    std::atomic<size_t> cursor{next};
    std::atomic<bool> halt{false};
    std::vector<char> started(n, 0);
    plat_workers_start(static_cast<unsigned>(workers));
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&]() {
            plat_worker_enter();
            for (;;) {
                if (halt.load() || run_signals_pending() != 0) break;
                const size_t i = cursor.fetch_add(1);
                if (i >= n) break;
                started[i] = 1;
                routine_log_hold(true);
                const bool ok = work(i);
                routine_log_hold(false);
                if (!ok && stop) halt.store(true);
            }
            plat_worker_leave();
        });
    }
    for (std::thread& t : pool) t.join();
    progress_board_end();
    for (size_t i = 0; i < n; ++i)
        if (started[i]) run.started[i] = true;
    for (size_t i = 0; i < n; ++i)
        if (!run.started[i]) run.stopped = true;
    return run;
}

}  // namespace companion
