// SPDX-License-Identifier: GPL-2.0-or-later
// What recording (KVX_RECORD) adds to one configuration access on
// linux-sysfs over a plain file tree (a pread or pwrite on a regular file,
// the cheapest a real back end gets): a reply dword read (an access of its
// own in the record), a control-byte poll (folded into a run) and a
// control-byte write (a request handed over: a frame written at once).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/pci/pci_config.h"
#include "platform/hw_backends.h"
#include "platform/platform.h"
#include "platform/record.h"

namespace {

struct Tree {
    std::string dir;
    Tree() {
        char tmpl[] = "/tmp/bench_record.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        ::mkdir((dir + "/devices").c_str(), 0755);
        ::mkdir((dir + "/devices/0000:01:00.0").c_str(), 0755);
        std::string config(256, '\0');
        config[0] = '\x4c', config[1] = '\x1e', config[2] = '\x70', config[3] = '\x60';
        std::ofstream(dir + "/devices/0000:01:00.0/config", std::ios::binary) << config;
    }
    ~Tree() {
        std::string cmd = "rm -rf " + dir;
        if (std::system(cmd.c_str()) != 0) {
        }
    }
};
Tree& tree() {
    static Tree t;
    return t;
}

enum class Access { reply_read, poll, request_write };

void run(benchmark::State& state, Access what, bool recorded) {
    std::string devices = tree().dir + "/devices";
    const PlatformOps* ops = backend_sysfs_start_at("bench_record", devices.c_str());
    if (!ops) return state.SkipWithError("linux-sysfs did not start");
    const std::string rec = tree().dir + "/run.rec";
    ::unlink(rec.c_str());
    if (recorded && !(ops = record_start("bench_record", rec.c_str(), ops)))
        return state.SkipWithError("the record could not be created");
    platform_install(ops);
    for (auto _ : state) {
        if (what == Access::reply_read) benchmark::DoNotOptimize(pci_read_config_dword({1, 0, 0}, 0xF0));
        else if (what == Access::poll) benchmark::DoNotOptimize(pci_read_config_byte({1, 0, 0}, 0xE0));
        else pci_write_config_byte({1, 0, 0}, 0xE0, 0x02);
    }
    platform_finish();
    struct stat st {};
    if (recorded && ::stat(rec.c_str(), &st) == 0)
        state.counters["record_bytes_per_access"] = double(st.st_size) / double(state.iterations());
}

// Fixed counts: a record stays far below its 64 MB bound.
constexpr int kIterations = 300000;
void BM_ReplyRead(benchmark::State& s) { run(s, Access::reply_read, false); }
void BM_ReplyRead_Recorded(benchmark::State& s) { run(s, Access::reply_read, true); }
void BM_Poll(benchmark::State& s) { run(s, Access::poll, false); }
void BM_Poll_Recorded(benchmark::State& s) { run(s, Access::poll, true); }
void BM_RequestWrite(benchmark::State& s) { run(s, Access::request_write, false); }
void BM_RequestWrite_Recorded(benchmark::State& s) { run(s, Access::request_write, true); }
BENCHMARK(BM_ReplyRead)->Iterations(kIterations);
BENCHMARK(BM_ReplyRead_Recorded)->Iterations(kIterations);
BENCHMARK(BM_Poll)->Iterations(kIterations);
BENCHMARK(BM_Poll_Recorded)->Iterations(kIterations);
BENCHMARK(BM_RequestWrite)->Iterations(kIterations);
BENCHMARK(BM_RequestWrite_Recorded)->Iterations(kIterations);

}  // namespace

BENCHMARK_MAIN();
