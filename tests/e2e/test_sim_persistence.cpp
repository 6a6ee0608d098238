// SPDX-License-Identifier: GPL-2.0-or-later
// The ROM file on the simulated machine: a run that changes nothing never
// writes it, and a change it cannot take is said once, kept in memory, and
// ends the run with status 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/powercut.h"

namespace {

using fwmachine::Bench;
using fwmachine::Ctl;
using powercut::case607;
using powercut::host;
using powercut::RecoveryCase;
constexpr uint32_t K = 1024;

// ---- A run that changes nothing never writes the file ----

TEST(RomFile, ReadingCommandsLeaveItsBytesAndTimeStamp) {
    const RecoveryCase c = case607();
    Bench bench({host(c)});
    bench.set_rom(0, c.old_rom);
    const std::string path = bench.dir.file(fwmachine::rom_name(bench.ctls[0]));
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    for (const char* cmd : {"/D", "/C"}) {
        SCOPED_TRACE(cmd);
        auto r = bench.run({cmd});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.err, "");
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
        EXPECT_TRUE(bench.rom(0) == c.old_rom);
    }
}

// ---- A ROM file that cannot be written: said once, the run goes on, status 2 ----

std::string in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':'))
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
    return "";
}

// Runs KVX9306FWDL in `bench` as a user whom file modes stop: root would
// write through any mode, so as root the run is made as user nobody.
testsupport::RunResult run_unprivileged(const Bench& bench, const std::vector<std::string>& args) {
    std::map<std::string, std::string> env{{"KVX_SIM", bench.dir.file("machine.ini")}};
    if (geteuid() != 0) return testsupport::run("KVX9306FWDL", args, bench.dir.path(), env);
    std::vector<std::string> a{"--reuid=65534", "--regid=65534", "--clear-groups", testsupport::bin("KVX9306FWDL")};
    a.insert(a.end(), args.begin(), args.end());
    return testsupport::run(in_path("setpriv"), a, bench.dir.path(), env);
}

struct UnwritableCase {
    std::string name;
    bool missing;  // no ROM file, in a folder the user cannot write; else a read-only file
    std::vector<std::string> args;
    bool changes;  // the command changes the flash
    int status;    // the command's own status
};
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }
class UnwritableRom : public testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableRom, ChangeIsSaidOnceKeptInMemoryAndEndsWithTwo) {
    const UnwritableCase& c = GetParam();
    if (geteuid() == 0 && in_path("setpriv").empty())
        GTEST_SKIP() << "running as root, and setpriv (to run as an unprivileged user) is not installed";
    const RecoveryCase rc = case607();
    Ctl h = host(rc);
    Bench bench({h});
    bench.dir.write("fw.bin", rc.image);
    std::string rom_path = bench.dir.file(fwmachine::rom_name(h));
    if (c.missing) {
        ASSERT_EQ(mkdir(bench.dir.file("ro").c_str(), 0555), 0);
        std::string text = fwmachine::machine({h});
        const std::string key = "rom = " + fwmachine::rom_name(h);
        text.replace(text.find(key), key.size(), "rom = ro/part.rom");
        bench.dir.write("machine.ini", text);
        rom_path = bench.dir.file("ro/part.rom");
    } else {
        bench.set_rom(0, rc.old_rom);
        ASSERT_EQ(chmod(rom_path.c_str(), 0444), 0);
    }
    // The unprivileged user must reach the program and the folder.
    auto probe = run_unprivileged(bench, {"/?"});
    if (probe.status == 126 || probe.status == 127)
        GTEST_SKIP() << "the unprivileged user cannot run " << testsupport::bin("KVX9306FWDL") << ": " << probe.err;

    auto r = run_unprivileged(bench, c.args);
    if (c.changes) {
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(r.err, "KVX9306FWDL: simulated machine: ROM file " + rom_path +
                             " cannot be written (Permission denied): the run goes on in memory and ends with exit status 2\n");
    } else {
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // The command's own texts are those of a run whose ROM file is writable.
    Bench normal({host(rc)});
    normal.dir.write("fw.bin", rc.image);
    if (!c.missing) normal.set_rom(0, rc.old_rom);
    else normal.set_rom(0, std::string(128 * K, '\xff'));
    auto ref = normal.run(c.args);
    EXPECT_EQ(r.out, ref.out);
    EXPECT_EQ(ref.status, c.status);
    if (c.missing) {
        EXPECT_FALSE(std::filesystem::exists(rom_path));
        EXPECT_TRUE(std::filesystem::is_empty(bench.dir.file("ro")));
    } else {
        EXPECT_TRUE(bench.dir.read(fwmachine::rom_name(h)) == rc.old_rom);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sim, UnwritableRom,
    testing::Values(UnwritableCase{"ReadOnlyFileUpdate", false, {"/U", "fw.bin"}, true, 0},
                    UnwritableCase{"ReadOnlyFileBlank", false, {"/F"}, true, 0},
                    UnwritableCase{"ReadOnlyFileDisplay", false, {"/D"}, false, 0},
                    UnwritableCase{"UnwritableFolderUpdate", true, {"/U", "fw.bin"}, true, 0},
                    UnwritableCase{"UnwritableFolderVerify", true, {"/C"}, false, 255}),
    [](const testing::TestParamInfo<UnwritableCase>& i) { return i.param.name; });

}  // namespace
