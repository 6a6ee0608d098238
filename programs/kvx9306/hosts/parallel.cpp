// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/hosts/parallel.h"

#include <atomic>
#include <thread>
#include <vector>

#include "programs/kvx9306/device/device.h"
#include "programs/kvx9306/document/progress.h"
#include "platform/platform.h"
#include "base/run_signals.h"

namespace companion {

namespace {

// Worker w of a run out of step starts w steps late: about an eighth of a
// 64 KB erase, so that ten hosts' second erases spread over more than one
// erase (docs/benchmarks.md, several hosts at once).
constexpr uint32_t kStartStepMs = 100;

}  // namespace

HostsRun for_hosts(const std::vector<std::string>& names, unsigned jobs, Canary canary, bool stop, const std::function<bool(size_t)>& work) {
    return for_hosts(names, jobs, canary, stop, Start::together, work);
}

HostsRun for_hosts(const std::vector<std::string>& names, unsigned jobs, Canary canary, bool stop, Start start,
                   const std::function<bool(size_t)>& work) {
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
        const RoutineHost host(names[next]);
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

    // The rest: a pool of workers. Worker w enters first with host
    // next + w (the workers enter in that order: on the simulated machine
    // the order of entry decides ties on the bus, so a run repeats its
    // times), then each takes the next host until none is left or one failed.
    const size_t left = n - next;
    const size_t workers = jobs == 0 || jobs > left ? left : jobs;
    const uint32_t step_ms = start == Start::out_of_step ? kStartStepMs : 0;
    std::atomic<size_t> cursor{next + workers};
    std::atomic<size_t> entered{0};
    std::atomic<bool> halt{false};
    std::vector<char> started(n, 0);
    plat_workers_start(static_cast<unsigned>(workers));
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&, w]() {
            for (size_t e = entered.load(); e != w; e = entered.load()) entered.wait(e);
            plat_worker_enter();
            entered.fetch_add(1);
            entered.notify_all();
            if (w > 0 && step_ms != 0 && !halt.load()) plat_delay_ms(static_cast<uint32_t>(w) * step_ms);
            for (size_t i = next + w;; i = cursor.fetch_add(1)) {
                if (halt.load() || run_signals_pending() != 0) break;
                if (i >= n) break;
                started[i] = 1;
                const RoutineHost host(names[i]);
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
