// SPDX-License-Identifier: GPL-2.0-or-later
// /T: running version and IDs of every host against "9306FW.CFG".
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"

namespace {

using fwmachine::Bench;
using fwmachine::Ctl;
using fwmachine::host_line;
using fwmachine::kTitle;

const char* kRunning = "fw_version = 19 02 18 01 02 03\nsubsystem_vendor = 0x1E4C\nsubsystem = 0x1234\n";

Ctl host607(const std::string& extra = kRunning) {
    Ctl c;
    c.bdf = "03:00.0";
    c.device = 0x6070;
    c.extra = extra;
    return c;
}
Ctl host708(const std::string& extra = kRunning) {
    Ctl c;
    c.bdf = "04:00.0";
    c.device = 0x7080;
    c.flash_id = "c2 20 11";
    c.flash_size = 0x20000;
    c.extra = extra;
    return c;
}
Ctl other_function() {
    Ctl c;
    c.bdf = "00:00.0";
    c.vendor = 0x8086;
    c.device = 0x1237;
    return c;
}

const std::string kCfgAll =
    "[Custom]\nFWVERSION1 = 190218\nFWVERSION2 = 10203\nCheckSVID = 1E4C\nCheckSSID = 0x1234\n";

std::string check(const std::string& what, const std::string& cur, const std::string& tgt) {
    return "Start to check " + what + "...\nCurrent   : " + cur + "\nTarget    : " + tgt + "\n" +
           (cur == tgt ? "PASS!\n" : "FAIL!\n");
}

// The lines of one host whose reads all succeed.
std::string block(int n, int bus, const std::string& ver, const std::string& ssid, const std::string& svid,
                  const std::string& exp_ver = "190218_01_02_03", const std::string& exp_ssid = "1234",
                  const std::string& exp_svid = "1e4c") {
    return host_line(n, bus, '\n') + check("firmware version", ver, exp_ver) + check("SSID", ssid, exp_ssid) +
           check("SVID", svid, exp_svid) + "\n";
}

struct CheckCase {
    std::string name;
    std::vector<Ctl> ctls;
    std::optional<std::string> cfg;
    std::vector<std::string> args;
    std::string out;
    int status;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
class CheckCommand : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckCommand, ExactOutputAndStatus) {
    const CheckCase& c = GetParam();
    Bench bench(c.ctls);
    if (c.cfg) bench.dir.write("9306FW.CFG", *c.cfg);
    std::vector<std::string> roms;
    for (size_t i = 0; i < c.ctls.size(); ++i)
        if (fwmachine::is_controller(c.ctls[i])) roms.push_back(bench.rom(i));
    auto r = bench.run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    // The check never touches a ROM.
    for (size_t i = 0, k = 0; i < c.ctls.size(); ++i) {
        if (fwmachine::is_controller(c.ctls[i])) {
            EXPECT_EQ(bench.rom(i), roms[k++]);
        }
    }
}

const std::vector<std::string> kT = {"/T"};

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckCommand,
    testing::Values(
        CheckCase{"TwoHostsPass", {host607(), host708()}, kCfgAll, kT,
                  kTitle + block(1, 3, "190218_01_02_03", "1234", "1e4c") +
                      block(2, 4, "190218_01_02_03", "1234", "1e4c"),
                  0},
        CheckCase{"VersionDiffersInByte5",
                  {host607("fw_version = 19 02 18 01 02 04\nsubsystem_vendor = 0x1E4C\nsubsystem = 0x1234\n")},
                  kCfgAll, kT, kTitle + block(1, 3, "190218_01_02_04", "1234", "1e4c"), 255},
        CheckCase{"NoCheckSsidExpectsZero", {host607()},
                  "[Custom]\nFWVERSION1 = 190218\nFWVERSION2 = 010203\nCheckSVID = 0x1E4C\n", kT,
                  kTitle + block(1, 3, "190218_01_02_03", "1234", "1e4c", "190218_01_02_03", "0000"), 255},
        CheckCase{"SvidFailsOnSecondHost",
                  {host607(), host708("fw_version = 19 02 18 01 02 03\nsubsystem_vendor = 0x1E4D\nsubsystem = "
                                      "0x1234\n")},
                  kCfgAll, kT,
                  kTitle + block(1, 3, "190218_01_02_03", "1234", "1e4c") +
                      block(2, 4, "190218_01_02_03", "1234", "1e4d"),
                  255},
        CheckCase{"NoHost", {other_function()}, kCfgAll, kT, kTitle + "\n check failed, Entity not found (-4)\n",
                  252},
        CheckCase{"MissingCfg", {host607()}, std::nullopt, kT, kTitle + "\n check failed, UNMATCH (-3)\n", 253},
        CheckCase{"NoExpectedVersion", {host607()}, "[Custom]\nCheckSVID = 1E4C\nCheckSSID = 1234\n", kT,
                  kTitle + "\n check failed, Invalid parameter (-10)\n", 246},
        CheckCase{"ExpectedVersionZero", {host607()}, "[Custom]\nFWVERSION1 = 0\nFWVERSION2 = 0x000\n", kT,
                  kTitle + "\n check failed, Invalid parameter (-10)\n", 246},
        CheckCase{"VersionOutsideSectionIgnored", {host607()},
                  "FWVERSION1 = 190218\nFWVERSION2 = 10203\n[Custom]\nCheckSVID = 1E4C\n", kT,
                  kTitle + "\n check failed, Invalid parameter (-10)\n", 246},
        // Reads per host: chip type, version, SSID, SVID.
        CheckCase{"VersionReadFails",
                  {host607(std::string(kRunning) + "fault_noreply = 2\n")},
                  kCfgAll, kT,
                  kTitle + host_line(1, 3, '\n') + "Start to check firmware version...\nFAIL!\n" +
                      check("SSID", "1234", "1234") + check("SVID", "1e4c", "1e4c") + "\n",
                  255},
        CheckCase{"SsidTimeoutEndsCommand",
                  {host607(std::string(kRunning) + "fault_noreply = 3\n"), host708()},
                  kCfgAll, kT,
                  kTitle + host_line(1, 3, '\n') + check("firmware version", "190218_01_02_03", "190218_01_02_03") +
                      "Start to check SSID...\nGet SSID Failed(-9), \n check failed, Operation timed out (-9)\n",
                  247},
        CheckCase{"SvidTimeoutEndsCommand",
                  {host607(std::string(kRunning) + "fault_noreply = 4\n"), host708()},
                  kCfgAll, kT,
                  kTitle + host_line(1, 3, '\n') + check("firmware version", "190218_01_02_03", "190218_01_02_03") +
                      check("SSID", "1234", "1234") +
                      "Start to check SVID...\nGet SVID Failed(-9), \n check failed, Operation timed out (-9)\n",
                  247},
        // A /P host of no known chip: no ID registers, so both ID checks fail
        // without a read.
        CheckCase{"UnknownChipAssignedHost",
                  {host607(), Ctl{"05:00.0", 0x1E4C, 0x1234, "", 0, ""}},
                  kCfgAll,
                  {"/P", "5:0:0", "/T"},
                  "\nTarget Device > Bus:0x05 Device:0x00 Function:0x00\n" + kTitle.substr(1) +
                      host_line(1, 5, '\n') +
                      "Start to check firmware version...\nFAIL!\n"
                      "Start to check SSID...\nFAIL!\n"
                      "Start to check SVID...\nFAIL!\n\n",
                  255}),
    [](const testing::TestParamInfo<CheckCase>& p) { return p.param.name; });

TEST(CheckVerbose, UnknownChipShowsUnknownIdsAgainstTargets) {
    Bench bench({Ctl{"05:00.0", 0x1E4C, 0x1234, "", 0, ""}});
    bench.dir.write("9306FW.CFG", kCfgAll);
    auto r = bench.run({"/V", "/P", "5:0:0", "/T"});
    EXPECT_EQ(r.status, 255);
    const std::string ids =
        "Start to check SSID...\nCurrent   : unknown\nTarget    : 1234\nFAIL!\n"
        "Start to check SVID...\nCurrent   : unknown\nTarget    : 1e4c\nFAIL!\n\n";
    ASSERT_GE(r.out.size(), ids.size());
    EXPECT_EQ(r.out.substr(r.out.size() - ids.size()), ids) << r.out;
    EXPECT_NE(r.out.find("Current   : unknown\nTarget    : 190218_01_02_03\nFAIL!\n"), std::string::npos) << r.out;
}

}  // namespace
