// SPDX-License-Identifier: GPL-2.0-or-later
// pcimatch started with its standard output closed: its status is the one a
// batch file knows, and its listing goes nowhere, not into a file the run
// opens (the simulated machine's trace file takes the first free descriptor).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/machine_file.h"
#include "tests/support/run.h"

namespace {

using testsupport::RunResult;
using testsupport::TempDir;

TEST(PcimatchStreams, ClosedStdoutKeepsTheStatusAndTheFiles) {
    TempDir dir;
    dir.write("machine.ini", testsupport::pci_section("00:01.0", 0x1E4C, 0x9306,
                                                      "subsystem_vendor = 0x1234\nsubsystem = 0x5678\n"));
    const std::map<std::string, std::string> env{{"KVX_SIM", dir.file("machine.ini")},
                                                 {"KVX_SIM_TRACE", dir.file("trace")}};
    struct Case {
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {{"9306", "1e4c"}},                  // listed
        {{"9306", "1e4c", "5678", "1234"}},  // checked, matching
        {{"9306", "1e4c", "1111", "2222"}},  // checked, not matching
        {{"1234", "5678"}},                  // not found
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        RunResult open = testsupport::run("pcimatch", c.args, dir.path(), env);
        ASSERT_NE(open.out, "");
        const std::string trace = dir.read("trace");
        ASSERT_EQ(trace.find(open.out), std::string::npos);
        std::vector<std::string> sh{"-c", "exec \"$0\" \"$@\" >&-", testsupport::bin("pcimatch")};
        sh.insert(sh.end(), c.args.begin(), c.args.end());
        RunResult closed = testsupport::run("/bin/sh", sh, dir.path(), env);
        EXPECT_EQ(closed.status, open.status);
        EXPECT_EQ(closed.out, "");
        EXPECT_EQ(closed.err, open.err);
        const std::string after = dir.read("trace");
        EXPECT_EQ(after.find(open.out), std::string::npos) << after;
    }
}

}  // namespace
