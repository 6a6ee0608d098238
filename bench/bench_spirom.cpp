// SPDX-License-Identifier: GPL-2.0-or-later
// Cost of the ROM primitives on the simulated machine: port accesses,
// mailbox requests and virtual time per 8 bytes programmed and per 8 bytes
// compared, from the trace's stats line, beside a whole 64 KB update.
//
// Each benchmark starts a fresh simulated machine with its own trace, makes
// the one controller current without a bus scan and prepares the part as the
// commands do; the cost of that preparation, taken from a run of its own, is
// subtracted, so the figures are the measured operations' share of the stats
// line divided by the number of 8-byte units handled.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_sim.h"
#include "lib/spirom/rom_ops.h"
#include "lib/spirom/spi_models.h"
#include "lib/spirom/update.h"
#include "platform/platform.h"

namespace {

benchsim::SimBench g_bench;
using Stats = benchsim::TraceStats;

constexpr uint32_t kChunk = 4096;  // bytes per programming run or compare
const SpiModel* kPart = &spi_models[1];  // MX25L100(2)5C/1006E, 128 KB, 4 KB sectors

std::string start_machine() {
    std::remove((g_bench.dir + "/flash.rom").c_str());  // every run starts from a blank part
    return benchsim::start(g_bench);
}

// Identification and clearing of the protection, as every ROM command does first.
bool prepare_part() { return spirom_init(benchsim::kHost) == kPart; }

// The cost of the preparation alone, subtracted from each run's figures.
Stats preparation_cost() {
    std::string trace = start_machine();
    if (trace.empty() || !prepare_part()) return {};
    platform_finish();
    return benchsim::stats_of(trace);
}

Stats finish_machine(const std::string& trace) {
    platform_finish();
    Stats s = benchsim::stats_of(trace);
    Stats p = preparation_cost();
    return Stats{s.ports - p.ports, s.requests - p.requests, s.vtime_us - p.vtime_us};
}

void report(benchmark::State& state, const Stats& s, double units) {
    if (units <= 0) return;
    state.counters["ports_per_8B"] = s.ports / units;
    state.counters["requests_per_8B"] = s.requests / units;
    state.counters["vtime_us_per_8B"] = s.vtime_us / units;
}

void BM_Program8(benchmark::State& state) {
    std::string trace = start_machine();
    if (trace.empty() || !prepare_part()) {
        state.SkipWithError("simulated machine did not start");
        return;
    }
    std::vector<uint8_t> src(kChunk, 0xA5);
    uint32_t offset = 0;
    for (auto _ : state) {
        if (spirom_write_section(benchsim::kHost, kPart, src.data(), offset, kChunk, 0) != KVXT_SUCCESS)
            state.SkipWithError("program failed");
        offset = (offset + kChunk) & 0x1FFFF;
    }
    report(state, finish_machine(trace), double(state.iterations()) * kChunk / 8);
}
BENCHMARK(BM_Program8);

void BM_Compare8(benchmark::State& state) {
    std::string trace = start_machine();
    if (trace.empty() || !prepare_part()) {
        state.SkipWithError("simulated machine did not start");
        return;
    }
    std::vector<uint8_t> expected(kChunk, 0xFF);  // a blank part
    uint32_t offset = 0;
    for (auto _ : state) {
        if (spirom_compare_section(benchsim::kHost, expected.data(), offset, kChunk, 0) != KVXT_SUCCESS)
            state.SkipWithError("compare failed");
        offset = (offset + kChunk) & 0x1FFFF;
    }
    report(state, finish_machine(trace), double(state.iterations()) * kChunk / 8);
}
BENCHMARK(BM_Compare8);

// A whole update of a 64 KB image with its second copy: erase, program and
// compare of 128 KB, protection and reset; figures per 8 image bytes written.
void BM_Update64K(benchmark::State& state) {
    std::vector<uint8_t> image(0x10000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
    Stats total;
    for (auto _ : state) {
        std::string trace = start_machine();
        if (trace.empty() || !prepare_part()) {
            state.SkipWithError("simulated machine did not start");
            return;
        }
        if (spirom_update_firmware(with_family(benchsim::kHost, 0), kPart, image.data(), uint32_t(image.size())) != KVXT_SUCCESS)
            state.SkipWithError("update failed");
        Stats s = finish_machine(trace);
        total.ports += s.ports;
        total.requests += s.requests;
        total.vtime_us += s.vtime_us;
    }
    state.counters["vtime_s_per_update"] = total.vtime_us / 1e6 / double(state.iterations());
    report(state, total, double(state.iterations()) * 2.0 * double(image.size()) / 8);
}
BENCHMARK(BM_Update64K)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchsim::make(g_bench, "bench_spirom",
                   "[pci 01:00.0]\nvendor = 0x1e4c\ndevice = 0x6071\nflash_id = c2 20 11\nflash_size = 128K\n"
                   "rom = flash.rom\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    benchsim::cleanup(g_bench, {"flash.rom"});
    return 0;
}
