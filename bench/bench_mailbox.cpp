// Cost of the mailbox on the simulated machine: port accesses, requests and
// virtual time per 8-byte internal-memory read and write, taken from the
// trace's stats line, and the real time of reading 128 KB of space 4.
//
// Each benchmark starts a fresh simulated machine with its own trace, sets
// the one controller as the current host without a bus scan (so the stats
// line counts mailbox traffic only), runs its iterations, ends the machine
// and divides the stats line by the number of operations.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fwtool/interctl/internal.h"
#include "fwtool/pci/host_table.h"
#include "platform/platform.h"

namespace {

struct BenchMailbox {
    std::string dir;
    std::string machine_file;
    int trace_no = 0;
};
BenchMailbox g_bench;

void make_machine_file() {
    char tmpl[] = "/tmp/bench_mailbox.XXXXXX";
    g_bench.dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    g_bench.machine_file = g_bench.dir + "/machine.ini";
    std::ofstream out(g_bench.machine_file);
    out << "[pci 01:00.0]\nvendor = 0x1e4c\ndevice = 0x6071\n";
}

struct Stats {
    double ports = 0, requests = 0, vtime_us = 0;
};

// Starts the machine with a fresh trace and makes 01:00.0 current.
std::string start_machine() {
    std::string trace = g_bench.dir + "/trace" + std::to_string(++g_bench.trace_no) + ".txt";
    setenv("KVX_SIM", g_bench.machine_file.c_str(), 1);
    setenv("KVX_SIM_TRACE", trace.c_str(), 1);
    if (platform_start("bench_mailbox") != 0) return "";
    host_table_reset();
    host_assign(1, 0, 0);
    return trace;
}

Stats finish_machine(const std::string& trace) {
    platform_finish();
    Stats s;
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("stats ", 0) != 0) continue;
        unsigned long long p = 0, r = 0, v = 0;
        if (std::sscanf(line.c_str(), "stats ports=%llu requests=%llu vtime_us=%llu", &p, &r, &v) == 3)
            s = Stats{double(p), double(r), double(v)};
    }
    std::remove(trace.c_str());
    return s;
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
        if (interctl_read_internal(4, addr, 8, buf) != KVXT_SUCCESS) state.SkipWithError("read failed");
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
        if (interctl_write_internal(4, addr, 8, buf) != KVXT_SUCCESS) state.SkipWithError("write failed");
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
        if (interctl_read_internal(4, 0, uint32_t(buf.size()), buf.data()) != KVXT_SUCCESS)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
    report(state, finish_machine(trace), double(state.iterations()));
}
BENCHMARK(BM_Read128K)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    make_machine_file();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(g_bench.machine_file.c_str());
    std::remove((g_bench.dir + "/01-00-0.rom").c_str());
    rmdir(g_bench.dir.c_str());
    return 0;
}
