// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306img writes each output through a temporary file beside it: a
// signal that ends the run while it is written (its sync held up by strace's
// fault injection) or just after it was made leaves no temporary file, keeps
// the old output file as it was, and ends the run by that signal.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fw_images.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

const std::string kOld = "the output file of an earlier run\n";

std::vector<std::string> temporaries_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(".out.", 0) == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// LeakSanitizer cannot run under ptrace; the sanitizer build keeps its other checks.
std::string asan_without_leaks() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::string(asan ? asan : "") + ":detect_leaks=0";
}

struct Case {
    const char* what;
    std::vector<std::string> args;  // the output is out.bin (out.cab)
    std::string output;
};

std::vector<Case> cases() {
    return {
        {"build", {"build", "--family", "607", "--version", "190218010203", "--code-size", "0x86", "-o", "out.bin"},
         "out.bin"},
        {"customize", {"customize", "--svid=5", "fw.bin", "-o", "out.bin"}, "out.bin"},
        {"cab", {"cab", "fw.bin", "-o", "out.cab", "--date", "2026-12-01"}, "out.cab"},
    };
}

// Runs kvx9306img under strace with `strace_args`, in a folder holding fw.bin
// and an old output; sends `signo` once a temporary file exists.
RunResult signalled_run(const TempDir& dir, const Case& c, const std::vector<std::string>& strace_args, int signo) {
    std::vector<std::string> args{"-f", "-o", "/dev/null"};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
    args.push_back(testsupport::bin("kvx9306img"));
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::thread killer;
    const std::string folder = dir.path();
    RunResult r = testsupport::run_watched(testsupport::which("strace"), args, folder,
                                           {{"ASAN_OPTIONS", asan_without_leaks()}}, [&](pid_t pid) {
                                               killer = std::thread([pid, folder, signo] {
                                                   for (int i = 0; i < 3000; ++i) {
                                                       if (!temporaries_in(folder).empty()) {
                                                           if (pid_t child = testsupport::child_of(pid)) ::kill(child, signo);
                                                           return;
                                                       }
                                                       std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                                   }
                                               });
                                           });
    killer.join();
    return r;
}

bool cab_built(const TempDir& dir) {
    // Its help shows either way: the build without cabinets says so when asked to make one.
    RunResult r = testsupport::run("kvx9306img", {"cab"}, dir.path());
    return r.err.find("built without firmware cabinets") == std::string::npos;
}

void prepare(const TempDir& dir) {
    testsupport::ImageRecipe s;
    s.entries = {{0xCC, 0x02, 0x10, 0xF0, 0x01, 0x02, 0x03, 0x04}, {0xCC, 0x02, 0x60, 0xE2, 0x4C, 0x1E, 0x00, 0x00}};
    s.pad_to = 0x10000;
    const auto image = testsupport::make_image(s);
    dir.write("fw.bin", std::string(image.begin(), image.end()));
    dir.write("out.bin", kOld);
    dir.write("out.cab", kOld);
}

TEST(Kvx9306imgSignals, SignalWhileTheOutputIsWrittenLeavesNoTemporaryFile) {
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    int k = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        prepare(dir);
        if (c.args[0] == "cab" && !cab_built(dir)) continue;
        // Its sync takes two seconds: the signal comes meanwhile.
        const int signo = signals[k++ % 3];
        RunResult r = signalled_run(dir, c, {"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=2000000:when=1"},
                                    signo);
        EXPECT_EQ(r.status, 128 + signo) << r.err << r.out;
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
        EXPECT_EQ(dir.read(c.output), kOld);
        // Without a signal the same run writes its output.
        RunResult plain = testsupport::run("kvx9306img", c.args, dir.path());
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_NE(dir.read(c.output), kOld);
    }
}

// The signal arrives as the temporary file has just been made, before the
// program could note it: it still goes.
TEST(Kvx9306imgSignals, SignalRightAfterTheTemporaryFileIsMadeLeavesNone) {
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const Case c = cases()[1];
    // Which open makes the temporary file: the runs are alike up to it.
    int index = 0;
    {
        TempDir dir;
        prepare(dir);
        const std::string log = dir.file("opens.log");
        RunResult listed = testsupport::run(
            testsupport::which("strace"),
            [&] {
                std::vector<std::string> a{"-f", "-o", log, "-e", "trace=openat", testsupport::bin("kvx9306img")};
                a.insert(a.end(), c.args.begin(), c.args.end());
                return a;
            }(),
            dir.path(), {{"ASAN_OPTIONS", asan_without_leaks()}});
        ASSERT_EQ(listed.status, 0) << listed.err;
        std::ifstream in(log);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            if (line.find("openat(") == std::string::npos || line.find("resumed>") != std::string::npos) continue;
            ++n;
            if (line.find("/.out.bin.tmp") != std::string::npos || line.find("\".out.bin.tmp") != std::string::npos) {
                index = n;
                break;
            }
        }
        ASSERT_GT(index, 0) << "no open of the temporary file in the trace";
    }
    TempDir dir;
        prepare(dir);
    RunResult r = signalled_run(
        dir, c, {"-e", "trace=openat", "-e", "inject=openat:delay_exit=2000000:when=" + std::to_string(index)}, SIGTERM);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err << r.out;
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(dir.read("out.bin"), kOld);
}

}  // namespace
