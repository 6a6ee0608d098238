// SPDX-License-Identifier: GPL-2.0-or-later
// One full scan of the host table (5 device IDs x 65,536 dword reads) on
// the simulated machine and through linux-sysfs on this machine, beside
// `lspci -n` on the same machine; the figures end as ratios of this run.
//
// The simulated machine holds the same functions as the real bus, so both
// scans find the same present functions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/pci/host_table.h"
#include "platform/hw_backends.h"
#include "platform/platform.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct BenchScan {
    std::string dir;           // temporary folder of the machine file
    std::string machine_file;  // the simulated copy of this machine's bus
    int functions = 0;         // present functions on the real bus
};
BenchScan g_bench;

unsigned read_hex_file(const fs::path& p) {
    std::ifstream in(p);
    unsigned v = 0;
    in >> std::hex >> v;
    return v;
}

// A machine file with this machine's PCI functions (domain 0).
void make_machine_file() {
    char tmpl[] = "/tmp/bench_scan.XXXXXX";
    g_bench.dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    g_bench.machine_file = g_bench.dir + "/machine.ini";
    std::ofstream out(g_bench.machine_file);
    out << "# copy of this machine's PCI bus\n";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/bus/pci/devices", ec)) {
        std::string name = e.path().filename().string();  // 0000:BB:DD.F
        if (name.size() != 12 || name.compare(0, 5, "0000:") != 0) continue;
        out << "[pci " << name.substr(5) << "]\n";
        out << "vendor = 0x" << std::hex << read_hex_file(e.path() / "vendor") << "\n";
        out << "device = 0x" << std::hex << read_hex_file(e.path() / "device") << "\n";
        ++g_bench.functions;
    }
    if (g_bench.functions == 0) out << "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x0d57\n";
}

void use_sysfs() {
    unsetenv("KVX_SIM");
    unsetenv("KVX_PCI_ACCESS");
}

void BM_ScanSimulated(benchmark::State& state) {
    setenv("KVX_SIM", g_bench.machine_file.c_str(), 1);
    if (platform_start("bench_scan") != 0) {
        state.SkipWithError("simulated machine did not start");
        return;
    }
    for (auto _ : state) {
        host_table_reset();
        benchmark::DoNotOptimize(host_table_scan());
    }
    platform_finish();
    unsetenv("KVX_SIM");
}

// Config files already open: the scan alone.
void BM_ScanSysfs(benchmark::State& state) {
    use_sysfs();
    if (platform_start("bench_scan") != 0) {
        state.SkipWithError("linux-sysfs did not start");
        return;
    }
    host_table_scan();
    for (auto _ : state) {
        host_table_reset();
        benchmark::DoNotOptimize(host_table_scan());
    }
    platform_finish();
    sysfs_reset();
}

// What one run pays: the listing, the opens and the scan.
void BM_ScanSysfsWholeRun(benchmark::State& state) {
    use_sysfs();
    for (auto _ : state) {
        if (platform_start("bench_scan") != 0) {
            state.SkipWithError("linux-sysfs did not start");
            return;
        }
        host_table_reset();
        benchmark::DoNotOptimize(host_table_scan());
        platform_finish();
        sysfs_reset();
    }
}

// Runs a program to its end with stdout and stderr on /dev/null.
bool spawn_wait(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra_env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KVX_", 4) != 0) envs.emplace_back(*e);
    for (const auto& [k, v] : extra_env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status);
}

void run_process(benchmark::State& state, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
    for (auto _ : state) {
        if (!spawn_wait(args, env)) {
            state.SkipWithError(("cannot run " + args[0]).c_str());
            return;
        }
    }
}

const std::string kTool = std::string(KVX_BIN_DIR) + "/KVX9306FWDL";

void BM_ProcessLspci(benchmark::State& state) { run_process(state, {"lspci", "-n"}, {}); }
void BM_ProcessToolSysfs(benchmark::State& state) { run_process(state, {kTool, "/L", "0"}, {}); }
void BM_ProcessToolSimulated(benchmark::State& state) {
    run_process(state, {kTool, "/L", "0"}, {{"KVX_SIM", g_bench.machine_file}});
}

BENCHMARK(BM_ScanSimulated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanSysfs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanSysfsWholeRun)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessLspci)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessToolSysfs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessToolSimulated)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    std::map<std::string, double> median;
    void ReportRuns(const std::vector<Run>& runs) override {
        // One figure per benchmark: the median of repetitions when there
        // are repetitions, else the single run.
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations <= 0) continue;
            std::string name = r.run_name.str();
            double t = r.real_accumulated_time / static_cast<double>(r.iterations);
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                median[name] = t;
            else if (r.run_type == Run::RT_Iteration && !median.count(name))
                seconds[name] = t;
            if (median.count(name)) seconds[name] = median[name];
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_ratio(const RatioReporter& rep, const char* what, const char* a, const char* b) {
    auto ia = rep.seconds.find(a), ib = rep.seconds.find(b);
    if (ia == rep.seconds.end() || ib == rep.seconds.end() || ib->second <= 0) {
        std::printf("  %-58s n/a\n", what);
        return;
    }
    std::printf("  %-58s %8.3f  (%.3f ms / %.3f ms)\n", what, ia->second / ib->second, ia->second * 1e3,
                ib->second * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    make_machine_file();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nscan of the host table (%d present functions), ratios to `lspci -n` (lower is faster):\n",
                g_bench.functions);
    print_ratio(rep, "in-process scan, simulated machine", "BM_ScanSimulated/real_time", "BM_ProcessLspci/real_time");
    print_ratio(rep, "in-process scan, linux-sysfs, files open", "BM_ScanSysfs/real_time",
                "BM_ProcessLspci/real_time");
    print_ratio(rep, "in-process scan, linux-sysfs, list+open+scan", "BM_ScanSysfsWholeRun/real_time",
                "BM_ProcessLspci/real_time");
    print_ratio(rep, "process `KVX9306FWDL /L 0`, linux-sysfs", "BM_ProcessToolSysfs/real_time",
                "BM_ProcessLspci/real_time");
    print_ratio(rep, "process `KVX9306FWDL /L 0`, simulated machine", "BM_ProcessToolSimulated/real_time",
                "BM_ProcessLspci/real_time");
    benchmark::Shutdown();
    std::error_code ec;
    if (g_bench.dir != "/tmp") fs::remove_all(g_bench.dir, ec);
    return 0;
}
