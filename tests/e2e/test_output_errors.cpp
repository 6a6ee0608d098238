// SPDX-License-Identifier: GPL-2.0-or-later
// Output that cannot be written: our own programs end non-zero with one
// line on stderr, as coreutils do; KVX9306FWDL keeps its statuses, and a
// closed stdout never lets its console text into a file the run opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/run.h"

namespace {

using fwmachine::Bench;
using fwmachine::Ctl;
using testsupport::RunResult;

// PROGRAM ARGS with stdout redirected by `redirect` (">/dev/full", ">&-").
RunResult run_redirected(const Bench& b, const std::string& program, const std::vector<std::string>& args,
                         const std::string& redirect) {
    std::vector<std::string> sh{"-c", "exec \"$0\" \"$@\" " + redirect, testsupport::bin(program)};
    sh.insert(sh.end(), args.begin(), args.end());
    return testsupport::run("/bin/sh", sh, b.dir.path(), {{"KVX_SIM", b.dir.file("machine.ini")}});
}

TEST(OutputErrors, OurProgramsFailWhenStdoutCannotBeWritten) {
    Bench b({Ctl{}});
    auto image = testsupport::make_image({});
    b.dir.write("fw.bin", std::string(image.begin(), image.end()));
    const std::string full = "cannot write the standard output: No space left on device\n";
    const std::string closed = "cannot write the standard output: Bad file descriptor\n";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string redirect;
        int status;
        std::string err;
    };
    std::vector<Case> cases = {
        {"kvx9306", {"--json", "list"}, ">/dev/full", 1, "kvx9306: " + full},
        {"kvx9306", {"list"}, ">/dev/full", 1, "kvx9306: " + full},
        {"kvx9306", {"list"}, ">&-", 1, "kvx9306: " + closed},
        {"kvx9306", {"--json", "list"}, ">&-", 1, "kvx9306: " + closed},
        {"kvx9306sim", {"dump", "machine.ini"}, ">/dev/full", 1, "kvx9306sim: " + full},
        {"kvx9306sim", {"dump", "machine.ini"}, ">&-", 1, "kvx9306sim: " + closed},
        {"kvx9306img", {"info", "fw.bin"}, ">/dev/full", 1, "kvx9306img: " + full},
        {"kvx9306img", {"info", "fw.bin"}, ">&-", 1, "kvx9306img: " + closed},
        // A failure keeps its own status.
        {"kvx9306img", {"info", "missing.bin"}, ">/dev/full", 2,
         "kvx9306img: missing.bin: No such file or directory\n"},
    };
    // The rows of the optional programs this build holds.
    std::erase_if(cases, [](const Case& c) {
        return (c.program == "kvx9306" && !testsupport::built(testsupport::Part::companion)) ||
               (c.program == "kvx9306sim" && !testsupport::built(testsupport::Part::twin));
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args[0] + " " + c.redirect);
        RunResult r = run_redirected(b, c.program, c.args, c.redirect);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    // With stdout written, the same runs succeed.
    for (const Case& c : cases) {
        if (c.status != 1) continue;
        RunResult r = run_redirected(b, c.program, c.args, ">/dev/null");
        EXPECT_EQ(r.status, 0) << c.program << r.err;
    }
}

// A log that cannot take the routines' text fails the run and says so in
// the document.
TEST(OutputErrors, Kvx9306LogThatCannotBeWritten) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Bench b({Ctl{}});
    b.dir.write("my.cfg", "[Cust]\nFWVERSION1 = 000000\nFWVERSION2 = 000000\n");
    RunResult ok = testsupport::run("kvx9306", {"--json", "--log", "log.txt", "check", "--config", "my.cfg"},
                                    b.dir.path(), {{"KVX_SIM", b.dir.file("machine.ini")}});
    ASSERT_NE(b.dir.read("log.txt"), "");  // the run has text for the log
    EXPECT_EQ(ok.out.find("the log is incomplete"), std::string::npos) << ok.out;
    RunResult r = testsupport::run("kvx9306", {"--json", "--log", "/dev/full", "check", "--config", "my.cfg"},
                                   b.dir.path(), {{"KVX_SIM", b.dir.file("machine.ini")}});
    EXPECT_EQ(r.status, ok.status == 0 ? 1 : ok.status) << r.err;
    EXPECT_NE(r.out.find("\"--log /dev/full: No space left on device; the log is incomplete\""), std::string::npos)
        << r.out;
}

// KVX9306FWDL keeps the statuses batch files know, whatever stdout is; a
// closed stdout does not send the console text into the lock file or a ROM.
TEST(OutputErrors, Kvx9306fwdlKeepsItsStatusAndItsFiles) {
    Bench b({Ctl{}});
    const std::string erased(b.ctls[0].flash_size, '\xff');
    b.dir.write("run.lock", "");
    for (const std::string redirect : {">/dev/full", ">&-"}) {
        SCOPED_TRACE(redirect);
        std::vector<std::string> sh{"-c", "exec \"$0\" \"$@\" " + redirect, testsupport::bin("KVX9306FWDL"), "/D"};
        RunResult r = testsupport::run("/bin/sh", sh, b.dir.path(), {{"KVX_SIM", b.dir.file("machine.ini")}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(b.rom(0) == erased);
    }
    // The real back ends open the lock file first of all.
    testsupport::TempDir sys;
    std::filesystem::create_directories(sys.file("devices"));
    const std::map<std::string, std::string> env{{"KVX_SYSFS_PATH", sys.path()},
                                                 {"KVX_LOCK_FILE", b.dir.file("run.lock")}};
    RunResult open = testsupport::run("KVX9306FWDL", {"/L", "1"}, b.dir.path(), env);
    ASSERT_NE(open.out, "");
    std::vector<std::string> sh{"-c", "exec \"$0\" \"$@\" >&-", testsupport::bin("KVX9306FWDL"), "/L", "1"};
    RunResult r = testsupport::run("/bin/sh", sh, b.dir.path(), env);
    EXPECT_EQ(r.status, open.status) << r.err;
    EXPECT_EQ(b.dir.read("run.lock"), "");
}

}  // namespace
