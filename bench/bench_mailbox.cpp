// SPDX-License-Identifier: GPL-2.0-or-later
// Cost of the mailbox on the simulated machine: port accesses, requests and
// virtual time per 8-byte internal-memory read and write, taken from the
// trace's stats line, and the real time of reading 128 KB of space 4.
//
// Each benchmark starts a fresh simulated machine with its own trace, sets
// the one controller as the current host without a bus scan (so the stats
// line counts mailbox traffic only), runs its iterations, ends the machine
// and divides the stats line by the number of operations.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_sim.h"
#include "lib/interctl/internal.h"

namespace {

benchsim::SimBench g_bench;
using Stats = benchsim::TraceStats;

std::string start_machine() { return benchsim::start(g_bench); }

Stats finish_machine(const std::string& trace) {
    platform_finish();
    return benchsim::stats_of(trace);
}

void report(benchmark::State& state, const Stats& s, double ops) {
    if (ops <= 0) return;
    state.counters["ports_per_op"] = s.ports / ops;
    state.counters["requests_per_op"] = s.requests / ops;
    state.counters["vtime_us_per_op"] = s.vtime_us / ops;
}

void BM_Read8(benchmark::State& state) {
    std::string trace = start_machine();
    if (trace.empty()) {
        state.SkipWithError("simulated machine did not start");
        return;
    }
    uint8_t buf[8];
    uint32_t addr = 0;
    for (auto _ : state) {
        if (interctl_read_internal(benchsim::kHost, 4, addr, 8, buf) != KVXT_SUCCESS)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buf);
        addr = (addr + 8) & 0xFFFF;
    }
    report(state, finish_machine(trace), double(state.iterations()));
}
BENCHMARK(BM_Read8);

void BM_Write8(benchmark::State& state) {
    std::string trace = start_machine();
    if (trace.empty()) {
        state.SkipWithError("simulated machine did not start");
        return;
    }
    const uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t addr = 0x2000;
    for (auto _ : state) {
        if (interctl_write_internal(benchsim::kHost, 4, addr, 8, buf) != KVXT_SUCCESS)
            state.SkipWithError("write failed");
        addr = 0x2000 + ((addr + 8) & 0xFFF);
    }
    report(state, finish_machine(trace), double(state.iterations()));
}
BENCHMARK(BM_Write8);

void BM_Read128K(benchmark::State& state) {
    std::string trace = start_machine();
    if (trace.empty()) {
        state.SkipWithError("simulated machine did not start");
        return;
    }
    std::vector<uint8_t> buf(128 * 1024);
    for (auto _ : state) {
        if (interctl_read_internal(benchsim::kHost, 4, 0, uint32_t(buf.size()), buf.data()) != KVXT_SUCCESS)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
    report(state, finish_machine(trace), double(state.iterations()));
}
BENCHMARK(BM_Read128K)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchsim::make(g_bench, "bench_mailbox", "[pci 01:00.0]\nvendor = 0x1e4c\ndevice = 0x6071\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    benchsim::cleanup(g_bench, {"01-00-0.rom"});
    return 0;
}
