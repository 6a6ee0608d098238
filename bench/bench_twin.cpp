// SPDX-License-Identifier: GPL-2.0-or-later
// One configuration access through linux-sysfs on a mounted sysfs twin
// (a pread through the kernel, FUSE and the twin) against the same access
// on the in-process simulated machine. Same code above the seam: the
// tool's pci_read_config_dword. Skipped when no twin can be mounted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/pci/pci_config.h"
#include "platform/backends.h"
#include "platform/hw_backends.h"
#include "platform/platform.h"

namespace {

const char* kMachine =
    "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\n"
    "[pci 01:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\n";

struct Twin {
    std::string dir, mnt;
    pid_t pid = -1;
    bool up = false;

    Twin() {
        char tmpl[] = "/tmp/bench_twin.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        mnt = dir + "/sys";
        std::ofstream(dir + "/machine.ini") << kMachine;
        ::mkdir(mnt.c_str(), 0755);
        std::string prog = std::string(KVX_BIN_DIR) + "/kvx9306sim";
        std::string machine = dir + "/machine.ini";
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the benchmark
            int n = ::open("/dev/null", O_RDWR);
            dup2(n, 1);
            execl(prog.c_str(), prog.c_str(), "mount", machine.c_str(), mnt.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !up; ++i) {
            struct stat a {}, b {};
            up = ::stat(mnt.c_str(), &a) == 0 && ::stat(dir.c_str(), &b) == 0 && a.st_dev != b.st_dev;
            if (!up) usleep(10000);
        }
    }
    ~Twin() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::string cmd = "fusermount3 -u -z " + mnt + " >/dev/null 2>&1; rm -rf " + dir;
        if (std::system(cmd.c_str()) != 0) {
        }
    }
};

Twin& twin() {
    static Twin t;
    return t;
}

void BM_ConfigRead_InProcess(benchmark::State& state) {
    std::string machine = twin().dir + "/machine.ini";
    const PlatformOps* ops = backend_sim_start("bench_twin", machine.c_str());
    if (!ops) return state.SkipWithError("the simulated machine did not start");
    platform_install(ops);
    for (auto _ : state) benchmark::DoNotOptimize(pci_read_config_dword({1, 0, 0}, 0xE0));
    platform_finish();
}
BENCHMARK(BM_ConfigRead_InProcess);

void read_through_twin(benchmark::State& state) {
    if (!twin().up) return state.SkipWithError("no sysfs twin could be mounted here");
    std::string devices = twin().mnt + "/devices";
    const PlatformOps* ops = backend_sysfs_start_at("bench_twin", devices.c_str());
    if (!ops) return state.SkipWithError("linux-sysfs did not start");
    platform_install(ops);
    uint64_t before = sysfs_counts().reads;
    for (auto _ : state) benchmark::DoNotOptimize(pci_read_config_dword({1, 0, 0}, 0xE0));
    state.counters["syscalls_per_access"] =
        double(sysfs_counts().reads - before) / double(state.iterations());
    platform_finish();
}

void BM_ConfigRead_Twin(benchmark::State& state) { read_through_twin(state); }
BENCHMARK(BM_ConfigRead_Twin)->MinTime(1.0);

// The same with this thread on the CPU the twin runs on: each access then
// costs two switches on one CPU instead of a wake-up of another.
void BM_ConfigRead_Twin_SameCpu(benchmark::State& state) {
    cpu_set_t old;
    sched_getaffinity(0, sizeof old, &old);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    sched_setaffinity(twin().pid, sizeof one, &one);
    read_through_twin(state);
    sched_setaffinity(twin().pid, sizeof old, &old);
    sched_setaffinity(0, sizeof old, &old);
}
BENCHMARK(BM_ConfigRead_Twin_SameCpu)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
