// SPDX-License-Identifier: GPL-2.0-or-later
// A simulated part whose ROM file is missing starts blank, and its file is
// written beside it and renamed into place: a signal that ends the run in
// between (its write held up by strace's fault injection) leaves no
// temporary file, and the run ends by that signal.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"

namespace fs = std::filesystem;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

std::vector<std::string> temporaries_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("a.rom.new.", 0) == 0) out.push_back(n);
    }
    return out;
}

TEST(BlankRomSignal, SignalBeforeTheBlankFileIsInPlaceLeavesNoTemporaryFile) {
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string no_leaks = std::string(asan ? asan : "") + ":detect_leaks=0";  // no leak checker under ptrace
    // The programs this build made (kvx9306sim and kvx9306 need libraries of their own).
    std::vector<std::string> programs = {"KVX9306FWDL"};
    if (testsupport::built(testsupport::Part::twin)) programs.push_back("kvx9306sim");
    if (testsupport::built(testsupport::Part::companion)) programs.push_back("kvx9306");
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        TempDir dir;
        dir.write("machine.ini", "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\nflash_id = c2 20 11\n"
                                 "flash_size = 128K\nrom = a.rom\n");
        std::vector<std::string> args{"-f", "-o", "/dev/null", "-e", "trace=pwrite64",
                                      "-e", "inject=pwrite64:delay_enter=2000000:when=1",
                                      testsupport::bin(program)};
        if (program == "kvx9306sim") {
            // The twin makes the file as it loads the machine, before it mounts.
            fs::create_directories(dir.file("sys"));
            args.insert(args.end(), {"mount", dir.file("machine.ini"), dir.file("sys")});
        } else {
            args.push_back(program == "kvx9306" ? "list" : "/D");
        }
        std::thread killer;
        const std::string folder = dir.path();
        RunResult r = testsupport::run_watched(
            testsupport::which("strace"), args, folder, {{"KVX_SIM", dir.file("machine.ini")}, {"ASAN_OPTIONS", no_leaks}},
            [&](pid_t pid) {
                killer = std::thread([pid, folder] {
                    for (int i = 0; i < 3000; ++i) {
                        if (!temporaries_in(folder).empty()) {
                            if (pid_t child = testsupport::child_of(pid)) ::kill(child, SIGTERM);
                            return;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                });
            });
        killer.join();
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err << r.out;
        EXPECT_EQ(temporaries_in(folder), std::vector<std::string>{});
        EXPECT_FALSE(dir.exists("a.rom"));
    }
}

}  // namespace
