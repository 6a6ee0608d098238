// SPDX-License-Identifier: GPL-2.0-or-later
// Runs recorded through a sysfs twin (KVX_RECORD on linux-sysfs), then
// replayed in-process (kvx9306sim replay) and as a twin (replay --mount):
// the same stdout, status and files each time; replays that differ from
// the record are stopped at the first access that differs, which is named;
// bad records are refused before anything is served.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/record_format.h"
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
                 {"update", "fw.bin", "--yes", "--no-backup"}, 1},
        // Two hosts worked on at once: their accesses interleave differently in each run.
        Recorded{"kvx9306_update_two_hosts_at_once",
                 k64KCtl + controller("04:00.0", "0x6070", k64K, "64K", "ctl2.rom"),
                 {{"ctl.rom", image(0, 0x1000, 0x10000, 7)}, {"ctl2.rom", image(0, 0x1000, 0x10000, 5)},
                  {"fw.bin", image(0, 0x1000, 0x10000, 1)}},
                 "kvx9306", {"update", "fw.bin", "--yes", "--no-backup", "--jobs", "2"}, 0}),
    [](const testing::TestParamInfo<Recorded>& p) { return p.param.name; });

}  // namespace

namespace {

const Recorded kUpdate{"update", k64KCtl,
                       {{"ctl.rom", image(0, 0x1000, 0x10000, 7)}, {"fw.bin", image(0, 0x1000, 0x10000, 1)},
                        {"fw2.bin", image(0, 0x1000, 0x10000, 3)}},
                       "kvx9306", {"update", "fw.bin", "--yes", "--no-backup"}, 0};

std::string made_text(RecordedAccess a) {
    a.count = 1;
    std::string s = recorded_access_text(a);
    return a.write ? s : s.substr(0, s.find(" = "));
}

// The lines of `err` that name a difference.
std::vector<std::string> differences(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find(" differs: ") != std::string::npos) out.push_back(line);
    return out;
}

TEST(DivergingReplay, StopsAtTheFirstAccessThatDiffersAndNamesIt) {
    const std::string& why = testsupport::twin_unavailable();
    if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
    TempDir keep;
    const std::string rec = keep.file("run.rec");
    ASSERT_EQ(record(kUpdate, rec).status, 0);
    Record r;
    std::string error;
    ASSERT_TRUE(record_read(rec, r, error)) << error;
    // One access dropped: the first write, so the run makes it where the record has the next.
    size_t k = 0;
    while (k < r.accesses.size() && !r.accesses[k].write) ++k;
    ASSERT_LT(k + 1, r.accesses.size());
    const RecordedAccess dropped = r.accesses[k];
    Record d = r;
    d.accesses.erase(d.accesses.begin() + static_cast<long>(k));
    ASSERT_TRUE(record_write(d, keep.file("dropped.rec"), error)) << error;

    struct Row {
        const char* name;
        std::string record;
        std::vector<std::string> args;
        std::string line;  // the expected line, "" for any naming a difference
    };
    const std::vector<Row> rows = {
        {"another image", rec, {"update", "fw2.bin", "--yes", "--no-backup"}, ""},
        {"another option", rec, {"update", "fw.bin", "--yes", "--no-backup", "--full"}, ""},
        {"one access dropped", keep.file("dropped.rec"), kUpdate.args,
         "kvx9306: replay: access " + std::to_string(k + 1) + " differs: recorded " +
             recorded_access_text(r.accesses[k + 1]) + "; made " + made_text(dropped)},
    };
    for (const Row& row : rows) {
        for (bool as_twin : {false, true}) {
            TempDir w;
            for (const auto& [n, b] : kUpdate.files) w.write(n, b);
            RunResult res;
            std::string twin_err;
            if (!as_twin) {
                std::vector<std::string> args = {"replay", row.record, "--", "kvx9306"};
                args.insert(args.end(), row.args.begin(), row.args.end());
                res = testsupport::run("kvx9306sim", args, w.path(), env_of(w));
            } else {
                testsupport::Twin twin;
                ASSERT_TRUE(twin.start_replay(row.record, w.file("sys"), error)) << error;
                auto env = env_of(w);
                env["KVX_SYSFS_PATH"] = w.file("sys");
                res = testsupport::run("kvx9306", row.args, w.path(), env);
                twin.stop();
                twin_err = twin.err();
            }
            const std::vector<std::string> lines = differences(as_twin ? twin_err : res.err);
            ASSERT_EQ(lines.size(), 1u) << row.name << (as_twin ? " (twin)" : "") << res.err << twin_err;
            if (!row.line.empty()) {
                std::string want = row.line;
                if (as_twin) want.replace(0, std::string("kvx9306:").size(), "kvx9306sim:");
                EXPECT_EQ(lines[0], want) << row.name;
            }
            // The machine stops answering: the run fails, it does not succeed.
            EXPECT_NE(res.status, 0) << row.name << res.out;
        }
    }
}

// Bad records are refused with their reason and status 2, before anything is served.
TEST(BadRecord, RefusedWithItsReason) {
    const std::string& why = testsupport::twin_unavailable();
    if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
    const Recorded d{"D", kBridge + k64KCtl, {{"ctl.rom", image(0, 0x1000, 0x10000, 7)}}, "KVX9306FWDL", {"/D"}, 0};
    TempDir keep;
    ASSERT_EQ(record(d, keep.file("good.rec")).status, 0);
    const std::string good = keep.read("good.rec");
    Record r;
    std::string error;
    ASSERT_TRUE(record_read(keep.file("good.rec"), r, error)) << error;
    // A bit of the first frame's payload: its check sum no longer holds. (The
    // middle of the record may be a frame's length, whose flip reads as a cut,
    // and where it falls depends on how often the recorded run polled.)
    std::string corrupted = good;
    corrupted[RECORD_FILE_HEADER + 5] = static_cast<char>(corrupted[RECORD_FILE_HEADER + 5] ^ 0x40);
    std::string other_version = good;
    other_version[8] = 3;
    // The end frame, compressed, declaring one byte more than it inflates to (its check sum good).
    size_t last = RECORD_FILE_HEADER;
    for (size_t pos = last; pos + 5 <= good.size();) {
        last = pos;
        uint32_t len = 0;
        for (unsigned i = 0; i < 4; ++i) len |= uint32_t{static_cast<uint8_t>(good[pos + 1 + i])} << (8 * i);
        pos += len + RECORD_FRAME_OVERHEAD;
    }
    ASSERT_EQ(good[last], 'Z');
    ASSERT_EQ(good.substr(last + 5, 2), "E\x10");  // the end frame: 16 bytes inflated
    std::vector<uint8_t> lie(good.begin() + static_cast<long>(last) + 5, good.end() - 4);
    lie[1] = 17;
    std::vector<uint8_t> lying(good.begin(), good.begin() + static_cast<long>(last));
    record_put_frame(lying, RecordFrame::compressed, lie);
    struct Row {
        const char* name;
        std::string bytes;
        std::string reason;  // the start of the reason
    };
    const std::vector<Row> rows = {
        {"cut inside a frame", good.substr(0, good.size() - 3), "truncated after access "},
        {"cut before its end frame", good.substr(0, good.size() - 25), "truncated after access "},
        {"corrupted", corrupted, "corrupted: the frame at byte "},
        {"another version", other_version, "a record of version 3; this program reads versions 1 and 2"},
        {"a compressed frame declaring more than it holds", std::string(lying.begin(), lying.end()),
         "corrupted: the frame at byte " + std::to_string(last) + ": inflates to 16 bytes, not the 17 it declares"},
        {"header only", good.substr(0, 10), "truncated: 10 bytes, shorter than a record's file header"},
    };
    for (const Row& row : rows) {
        TempDir w;
        w.write("run.rec", row.bytes);
        RunResult a = testsupport::run("kvx9306sim", {"replay", "run.rec"}, w.path(), env_of(w));
        EXPECT_EQ(a.status, 2) << row.name;
        EXPECT_EQ(a.out, "") << row.name;
        EXPECT_EQ(a.err.rfind("kvx9306sim: replay: run.rec: " + row.reason, 0), 0u) << row.name << ": " << a.err;
        auto env = env_of(w);
        env["KVX_SIM"] = w.file("run.rec");
        RunResult b = testsupport::run("KVX9306FWDL", {"/D"}, w.path(), env);
        EXPECT_EQ(b.status, 2) << row.name;
        EXPECT_EQ(b.out, "") << row.name;
        EXPECT_EQ(b.err.rfind("KVX9306FWDL: replay: " + w.file("run.rec") + ": " + row.reason, 0), 0u)
            << row.name << ": " << b.err;
        testsupport::Twin twin;
        EXPECT_FALSE(twin.start_replay(w.file("run.rec"), w.file("sys"), error)) << row.name;
        EXPECT_FALSE(testsupport::is_mounted(w.file("sys")));
    }
    {  // unbounded: refused by its size, unread
        TempDir w;
        w.write("run.rec", good.substr(0, 12));
        std::filesystem::resize_file(w.file("run.rec"), (64u << 20) + 1);
        RunResult a = testsupport::run("kvx9306sim", {"replay", "run.rec"}, w.path(), env_of(w));
        EXPECT_EQ(a.status, 2);
        EXPECT_EQ(a.err, "kvx9306sim: replay: run.rec: holds 67108865 bytes, more than a record may (64 MB)\n");
    }
    {  // a record cut short is served up to its last whole frame on request
        TempDir w;
        w.write("run.rec", good.substr(0, good.size() - 3));
        RunResult a = testsupport::run("kvx9306sim", {"replay", "--cut", "run.rec"}, w.path(), env_of(w));
        EXPECT_EQ(a.err.find("truncated"), std::string::npos) << a.err;
        EXPECT_NE(a.out, "");
    }
}

}  // namespace

namespace {

// tests/replays/: every record listed in its README replays to its stdout and status.
TEST(RecordedReplays, EachAsItsReadmeSays) {
    const std::string folder = testsupport::source_path("tests/replays");
    std::ifstream readme(folder + "/README.md");
    ASSERT_TRUE(readme) << folder;
    int listed = 0;
    std::set<int> versions;  // both stay readable
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("- `", 0) != 0) continue;
        const size_t end = line.find(".rec` (status ");
        ASSERT_NE(end, std::string::npos) << line;
        const std::string name = line.substr(3, end - 3);
        const int status = std::stoi(line.substr(end + 14));
        ++listed;
        TempDir w;
        std::filesystem::copy_file(folder + "/" + name + ".rec", w.file("run.rec"));
        versions.insert(static_cast<unsigned char>(w.read("run.rec").at(8)));
        RunResult r = testsupport::run("kvx9306sim", {"replay", "run.rec"}, w.path(), env_of(w));
        std::ifstream out(folder + "/" + name + ".out", std::ios::binary);
        const std::string want((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        EXPECT_EQ(r.out, want) << name;
        EXPECT_EQ(r.status, status) << name << r.err;
        EXPECT_EQ(r.err.find("replay:"), std::string::npos) << name << r.err;
    }
    EXPECT_EQ(listed, 3);
    EXPECT_EQ(versions, (std::set<int>{1, 2}));
}

}  // namespace

namespace {

// The simulated machine is not recorded: said, and nothing is run.
TEST(RecordOnTheSimulatedMachine, IsRefused) {
    TempDir w;
    w.write("m.ini", k64KCtl);
    w.write("ctl.rom", std::string(65536, '\xff'));
    auto env = env_of(w);
    env["KVX_SIM"] = w.file("m.ini");
    env["KVX_RECORD"] = w.file("r.rec");
    RunResult r = testsupport::run("KVX9306FWDL", {"/D"}, w.path(), env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "KVX9306FWDL: KVX_RECORD records the real back ends, not the simulated machine (KVX_SIM)\n");
    EXPECT_FALSE(w.exists("r.rec"));
}

}  // namespace

namespace {

// The recording layer loads zlib at run time: the original programs still
// need no library beyond the standard ones (and a sanitized build's own).
TEST(RecordingLayer, TheOriginalProgramsLinkOnlyTheStandardLibraries) {
    const std::string readelf = testsupport::which("readelf");
    if (readelf.empty()) GTEST_SKIP() << "readelf (binutils) missing";
    const std::vector<std::string> standard = {"libstdc++.so.", "libgcc_s.so.", "libc.so.", "libm.so.",
                                               "ld-linux", "libasan.so.", "libubsan.so."};
    for (const char* program : {"KVX9306FWDL", "pcimatch"}) {
        TempDir w;
        RunResult r = testsupport::run(readelf, {"-d", testsupport::bin(program)}, w.path(), {});
        ASSERT_EQ(r.status, 0) << r.err;
        int needed = 0;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find("Shared library: [");
            if (at == std::string::npos) continue;
            ++needed;
            const std::string lib = line.substr(at + 17, line.find(']', at) - at - 17);
            bool ok = false;
            for (const std::string& s : standard) ok = ok || lib.rfind(s, 0) == 0;
            EXPECT_TRUE(ok) << program << " needs " << lib;
            EXPECT_EQ(lib.find("libz"), std::string::npos) << program;
        }
        EXPECT_GT(needed, 0) << program << r.out;
    }
}

}  // namespace
