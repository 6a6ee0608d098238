// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 names the cause of a failure, not a consequence: a controller
// whose mailbox times out on its first request (the firmware version) is
// reported as a time-out, not as a flash part that no row describes.
#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/run.h"

namespace {

using fwmachine::Bench;
using fwmachine::Ctl;
using testsupport::RunResult;

TEST(Kvx9306Causes, MailboxTimeOutIsNamedAsSuch) {
    Ctl c;
    c.extra = "fault_hang = READ_MEMORY:1\n";
    auto image = testsupport::make_image({});
    const std::vector<std::vector<std::string>> commands = {
        {"--json", "update", "--yes", "--no-backup", "fw.bin"},
        {"--json", "backup", "-o", "."},
        {"--json", "list"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[1]);
        Bench b({c});
        b.dir.write("fw.bin", std::string(image.begin(), image.end()));
        const std::string rom = b.rom(0);
        RunResult r = b.run_program("kvx9306", args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find("firmware version unreadable: Operation timed out (-9)"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("flash part not identified"), std::string::npos) << r.out;
        EXPECT_TRUE(b.rom(0) == rom);
    }
}

}  // namespace

namespace {

// A machine that cannot be reached: the document says why, as stderr does.
TEST(Kvx9306Causes, PlatformThatCannotStartSaysWhyInTheDocument) {
    testsupport::TempDir dir;
    dir.write("machine.ini", "[pci 03:00.0]\nvendor = 0x1e4c\nbogus = 1\n");
    struct Case {
        std::map<std::string, std::string> env;
        std::string reason;
    };
    const Case cases[] = {
        {{{"KVX_SIM", dir.file("machine.ini")}}, "simulated machine: " + dir.file("machine.ini") + ":3: unknown key 'bogus'"},
        {{{"KVX_PCI_ACCESS", "no-such"}}, "unknown access method 'no-such'"},
        {{{"KVX_SYSFS_PATH", dir.file("none")}}, "linux-sysfs: cannot list " + dir.file("none") + "/devices"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        RunResult r = testsupport::run("kvx9306", {"--json", "list"}, dir.path(), c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.out.find("\"the machine could not be reached: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // Without --json the reason is said once, on one line of stderr.
        RunResult text = testsupport::run("kvx9306", {"list"}, dir.path(), c.env);
        EXPECT_EQ(text.status, 2);
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1) << text.err;
        EXPECT_NE(text.err.find(c.reason), std::string::npos) << text.err;
    }
}

}  // namespace
