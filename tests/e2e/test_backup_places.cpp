// SPDX-License-Identifier: GPL-2.0-or-later
// Backups on file systems without hard links (vfat and exFAT refuse link()
// with EPERM), simulated by strace's fault injection: the backup is still
// made, whole, under a name no file held; and a signal while the backup is
// being written leaves no temporary file behind.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

using fwmachine::Bench;
using fwmachine::Ctl;
using testsupport::RunResult;

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// LeakSanitizer cannot run under ptrace; the sanitizer build keeps its other checks.
std::string asan_without_leaks() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::string(asan ? asan : "") + ":detect_leaks=0";
}

RunResult traced_backup(const Bench& b, const std::vector<std::string>& injections) {
    std::vector<std::string> args{"-f", "-o", "/dev/null", "-e", "trace=link,linkat,renameat2"};
    for (const std::string& i : injections) args.insert(args.end(), {"-e", "inject=" + i});
    args.insert(args.end(), {testsupport::bin("kvx9306"), "--json", "backup", "-o", "bk"});
    return testsupport::run(testsupport::which("strace"), args, b.dir.path(), {{"KVX_SIM", b.dir.file("machine.ini")}, {"ASAN_OPTIONS", asan_without_leaks()}});
}

TEST(BackupPlaces, WithoutHardLinksTheBackupIsStillMade) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const std::vector<std::vector<std::string>> cases = {
        {"link:error=EPERM", "linkat:error=EPERM"},                                // vfat, exFAT
        {"link:error=EPERM", "linkat:error=EPERM", "renameat2:error=EINVAL"},      // and no RENAME_NOREPLACE
    };
    for (const auto& injections : cases) {
        SCOPED_TRACE(injections.back());
        Bench b({Ctl{}});
        const std::string rom = std::string(b.ctls[0].flash_size / 2, '\x5a') + std::string(b.ctls[0].flash_size / 2, '\xa5');
        b.set_rom(0, rom);
        RunResult r = traced_backup(b, injections);
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_NE(r.out.find("\"backed_up\""), std::string::npos) << r.out;
        std::vector<std::string> names = names_in(b.dir.file("bk"));
        ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);  // the backup and its side file
        EXPECT_EQ(b.dir.read("bk/" + names[0]), rom);
        EXPECT_EQ(names[1], names[0] + ".json");
    }
}

TEST(BackupPlaces, SignalWhileWritingLeavesNoTemporaryFile) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    Bench b({Ctl{}});
    // The backup's fsync takes two seconds: the signal comes meanwhile.
    std::vector<std::string> args{"-f", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                  "inject=fsync:delay_enter=2000000:when=1", testsupport::bin("kvx9306"), "--json",
                                  "backup", "-o", "bk"};
    const std::string folder = b.dir.file("bk");
    std::thread killer;
    RunResult r = testsupport::run_watched(
        testsupport::which("strace"), args, b.dir.path(), {{"KVX_SIM", b.dir.file("machine.ini")}, {"ASAN_OPTIONS", asan_without_leaks()}}, [&](pid_t pid) {
            killer = std::thread([pid, folder] {
                for (int i = 0; i < 400; ++i) {
                    for (const std::string& n : names_in(folder))
                        if (n.rfind(".kvx9306-backup-", 0) == 0) {
                            if (pid_t child = testsupport::child_of(pid)) ::kill(child, SIGHUP);
                            return;
                        }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        });
    killer.join();
    EXPECT_EQ(r.status, 128 + SIGHUP) << r.err << r.out;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{}) << r.err;
}

}  // namespace

namespace {

// A backup's side file as it is written: its temporary file, before it is in place.
bool side_file_being_written(const std::string& name) {
    return name.size() > 1 && name[0] == '.' && name.find(".bin.json.") != std::string::npos;
}

}  // namespace

// A signal while the side file is written: a backup under its final name
// never stands without its side file (which restore needs), and no
// temporary file is left.
TEST(BackupPlaces, SignalWhileTheSideFileIsWrittenLeavesNoBackupWithoutIt) {
    if (!std::filesystem::exists(testsupport::bin("kvx9306"))) GTEST_SKIP() << "kvx9306 is not built";
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    Bench b({Ctl{}});
    // Every fsync takes half a second: the signal comes while the side file is synced.
    std::vector<std::string> args{"-f", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                  "inject=fsync:delay_enter=500000", testsupport::bin("kvx9306"), "--json",
                                  "backup", "-o", "bk"};
    const std::string folder = b.dir.file("bk");
    std::atomic<bool> sent{false};
    std::thread killer;
    RunResult r = testsupport::run_watched(
        testsupport::which("strace"), args, b.dir.path(),
        {{"KVX_SIM", b.dir.file("machine.ini")}, {"ASAN_OPTIONS", asan_without_leaks()}}, [&](pid_t pid) {
            killer = std::thread([pid, folder, &sent] {
                for (int i = 0; i < 4000; ++i) {
                    for (const std::string& n : names_in(folder))
                        if (side_file_being_written(n)) {
                            if (pid_t child = testsupport::child_of(pid)) ::kill(child, SIGHUP);
                            sent = true;
                            return;
                        }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        });
    killer.join();
    ASSERT_TRUE(sent.load()) << r.err << r.out;
    EXPECT_EQ(r.status, 128 + SIGHUP) << r.err << r.out;
    for (const std::string& n : names_in(folder)) {
        EXPECT_NE(n[0], '.') << "a temporary file is left: " << n;
        if (n.size() > 4 && n.substr(n.size() - 4) == ".bin") {
            EXPECT_TRUE(fs::exists(folder + "/" + n + ".json")) << n << " has no side file";
        }
    }
}
