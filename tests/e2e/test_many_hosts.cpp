// SPDX-License-Identifier: GPL-2.0-or-later
// More supported controllers than the host table's ten rows: one stderr
// line says how many there are; stdout and status stay as they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"

using fwmachine::Bench;
using fwmachine::Ctl;
using testsupport::RunResult;

namespace {

std::vector<Ctl> controllers(int n) {
    std::vector<Ctl> v;
    for (int i = 0; i < n; ++i) {
        Ctl c;
        char bdf[16];
        std::snprintf(bdf, sizeof bdf, "%02x:00.0", i + 1);
        c.bdf = bdf;
        c.device = i % 2 ? 0x6071 : 0x6070;
        c.flash_size = 0x10000;
        c.flash_id = "c2 20 10";
        v.push_back(c);
    }
    return v;
}

const std::string kTwelve =
    "KVX9306FWDL: 12 supported controllers found; only the first 10 are used (the host table's rows); "
    "/P bus:device:function reaches the others\n";

TEST(ManyHosts, MoreThanTenSaidOnceOnStderr) {
    Bench ten(controllers(10));
    Bench twelve(controllers(12));
    struct Case {
        const Bench* bench;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {&ten, {"/L", "A"}, 0, ""},
        {&twelve, {"/L", "A"}, 0, kTwelve},
        {&twelve, {"/L", "C"}, 253, kTwelve},      // the count stays the table's
        {&twelve, {"/L", "A", "/E"}, 0, kTwelve},  // two scans, one line
        {&twelve, {"/P", "C:0:0", "/E"}, 0, ""},   // no scan
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = c.bench->run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.err, c.err);
    }
    // Stdout shows the table's ten hosts only.
    RunResult b = twelve.run({"/E"});
    EXPECT_EQ(b.out.rfind(fwmachine::kTitle + "Find 10 device1 > Bus:0x01", 0), 0u) << b.out;
    EXPECT_NE(b.out.find("\n10 > Bus:0x08"), std::string::npos) << b.out;
    EXPECT_EQ(b.out.find("11 > "), std::string::npos) << b.out;
    EXPECT_EQ(b.status, 0);
}

}  // namespace
