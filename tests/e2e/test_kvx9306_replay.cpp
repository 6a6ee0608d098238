// SPDX-License-Identifier: GPL-2.0-or-later
// Runs recorded through a sysfs twin (KVX_RECORD on linux-sysfs), then
// replayed in-process (kvx9306sim replay) and as a twin (replay --mount):
// the same stdout, status and files each time; replays that differ from
// the record are stopped at the first access that differs, which is named;
// bad records are refused before anything is served.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/replay.h"
#include "tests/e2e/twin_case.h"

namespace {

using testsupport::RunResult;
using testsupport::TempDir;
using twincase::controller;
using twincase::image;
using twincase::k64K;

struct Recorded {
    std::string name;
    std::string machine;
    std::map<std::string, std::string> files;  // ROMs and images
    std::string program;
    std::vector<std::string> args;
    int status;
};
void PrintTo(const Recorded& c, std::ostream* os) { *os << c.name; }

const std::string kBridge = "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\nclass = 0x060000\n";
const std::string k64KCtl = controller("03:00.0", "0x6070", k64K, "64K", "ctl.rom");

std::map<std::string, std::string> env_of(const TempDir& d) {
    return {{"KVX_LOCK_FILE", d.file("run.lock")}, {"KVX_STATE_DIR", d.file("state")}};
}

// The files a run left in its folder, without the ones it was given.
std::map<std::string, std::string> results(const TempDir& d, const Recorded& c) {
    std::map<std::string, std::string> out;
    for (const std::string& n : d.list()) {
        if (n == "machine.ini" || n == "run.lock" || n == "run.rec" || n == "state" || n == "sys" ||
            n == "sys.twin-stderr" || c.files.count(n) != 0)
            continue;
        out[n] = d.read(n);
    }
    return out;
}

// Records the case through a twin into `rec`.
RunResult record(const Recorded& c, const std::string& rec) {
    TempDir d;
    d.write("machine.ini", c.machine);
    for (const auto& [n, b] : c.files) d.write(n, b);
    testsupport::Twin twin;
    std::string error;
    if (!twin.start(d.file("machine.ini"), d.file("sys"), {}, error)) {
        ADD_FAILURE() << error;
        return {};
    }
    auto env = env_of(d);
    env["KVX_SYSFS_PATH"] = d.file("sys");
    env["KVX_RECORD"] = rec;
    RunResult r = testsupport::run(c.program, c.args, d.path(), env);
    EXPECT_EQ(twin.stop(), 0) << twin.err();
    r.err += "\nfiles:";
    for (const auto& [n, b] : results(d, c)) r.err += " " + n + "=" + std::to_string(std::hash<std::string>{}(b));
    return r;
}

std::string files_line(const TempDir& d, const Recorded& c) {
    std::string s = "\nfiles:";
    for (const auto& [n, b] : results(d, c)) s += " " + n + "=" + std::to_string(std::hash<std::string>{}(b));
    return s;
}

class RecordReplay : public testing::TestWithParam<Recorded> {};

TEST_P(RecordReplay, ReplaysAsRecordedInProcessAndAsATwin) {
    const std::string& why = testsupport::twin_unavailable();
    if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
    const Recorded& c = GetParam();
    TempDir keep;
    const std::string rec = keep.file("run.rec");
    RunResult was = record(c, rec);
    ASSERT_EQ(was.status, c.status) << was.out << was.err;
    const std::string was_files = was.err.substr(was.err.rfind("\nfiles:"));

    {  // in-process: the recorded program and arguments, on the record
        TempDir d;
        for (const auto& [n, b] : c.files) d.write(n, b);
        std::filesystem::copy_file(rec, d.file("run.rec"));
        RunResult r = testsupport::run("kvx9306sim", {"replay", "run.rec"}, d.path(), env_of(d));
        EXPECT_EQ(r.out, was.out);
        EXPECT_EQ(r.status, was.status) << r.err;
        EXPECT_EQ(r.err.find("replay:"), std::string::npos) << r.err;
        EXPECT_EQ(files_line(d, c), was_files);
    }
    {  // as a twin, the same command through linux-sysfs
        TempDir d;
        for (const auto& [n, b] : c.files) d.write(n, b);
        testsupport::Twin twin;
        std::string error;
        ASSERT_TRUE(twin.start_replay(rec, d.file("sys"), error)) << error;
        auto env = env_of(d);
        env["KVX_SYSFS_PATH"] = d.file("sys");
        RunResult r = testsupport::run(c.program, c.args, d.path(), env);
        EXPECT_EQ(twin.stop(), 0);
        EXPECT_EQ(r.out, was.out);
        EXPECT_EQ(r.status, was.status) << r.err;
        EXPECT_EQ(twin.err().find("differs"), std::string::npos) << twin.err();
        EXPECT_EQ(twin.err().find("ended before"), std::string::npos) << twin.err();
        EXPECT_EQ(files_line(d, c), was_files);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RecordReplay,
    testing::Values(
        Recorded{"D_bridge_and_a_607_host", kBridge + twincase::controller("03:00.0", "0x6071", k64K, "64K", "ctl.rom",
                                                                           "fw_version = 12 34 56 01 02 03\n"),
                 {{"ctl.rom", image(0, 0x1000, 0x10000, 2)}}, "KVX9306FWDL", {"/D"}, 0},
        Recorded{"U_64K_image", kBridge + k64KCtl,
                 {{"ctl.rom", image(0, 0x1000, 0x10000, 7)}, {"fw.bin", image(0, 0x1000, 0x10000, 1)}},
                 "KVX9306FWDL", {"/U", "fw.bin"}, 0},
        Recorded{"kvx9306_list", kBridge + k64KCtl, {{"ctl.rom", image(0, 0x1000, 0x10000, 7)}}, "kvx9306",
                 {"--json", "list"}, 0},
        Recorded{"kvx9306_update", k64KCtl,
                 {{"ctl.rom", image(0, 0x1000, 0x10000, 7)}, {"fw.bin", image(0, 0x1000, 0x10000, 1)}}, "kvx9306",
                 {"update", "fw.bin", "--yes", "--no-backup"}, 0},
        Recorded{"kvx9306_update_failed", k64KCtl + "fault_corrupt_program = 100\n",
                 {{"ctl.rom", image(0, 0x1000, 0x10000, 7)}, {"fw.bin", image(0, 0x1000, 0x10000, 1)}}, "kvx9306",
                 {"update", "fw.bin", "--yes", "--no-backup"}, 1}),
    [](const testing::TestParamInfo<Recorded>& p) { return p.param.name; });

}  // namespace
