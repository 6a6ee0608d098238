// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 names the cause of a failure, not a consequence: a controller
// whose mailbox times out on its first request (the firmware version) is
// reported as a time-out, not as a flash part that no row describes.
#include <gtest/gtest.h>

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
