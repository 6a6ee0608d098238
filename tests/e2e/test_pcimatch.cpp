// SPDX-License-Identifier: GPL-2.0-or-later
// pcimatch on simulated machines: the command line, the scan order and its
// limits, the listing, the verdicts and the exit status, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/machine_file.h"
#include "tests/support/run.h"

namespace {

using testsupport::run;
using testsupport::TempDir;

const char kLogoAndUsage[] =
    "\nPCI Config. Register Utilities, Version 0.0.3\n"
    "   --Check PCI device's sVID and sSID\n"
    "  (Built 051007)\n"
    "\ncommand pid vid [ssid svid]\n"
    "  pid :\tproduct id.\n"
    "  vid :\tvendor id.\n"
    "  ssid:\tsubsystem id.\n"
    "  svid:\tsubvendor id.\n\n"
    " Search all PCI devices with specified pid and vid. If no\n"
    " ssid/svid specified, will list all devices with matching\n"
    " pid and vid. If specified, will check against these ids'.\n";

const char kNotFound[] = "....Searching PCI bus\nERROR!! -->Device not found....\n\n";

std::string fmt(const char* f, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c, d);
    return buf;
}

// One function in a machine file.
struct Fn {
    unsigned bus, dev, fx;
    unsigned vendor, device;
    unsigned header = 0, svid = 0, ssid = 0;
};

std::string machine(const std::vector<Fn>& fns) {
    std::string s = "# pcimatch test machine\n";
    for (const Fn& f : fns) {
        char bdf[16], more[128];
        std::snprintf(bdf, sizeof bdf, "%02x:%02x.%x", f.bus, f.dev, f.fx);
        std::snprintf(more, sizeof more, "header_type = 0x%02x\nsubsystem_vendor = 0x%04x\nsubsystem = 0x%04x\n",
                      f.header, f.svid, f.ssid);
        s += testsupport::pci_section(bdf, static_cast<uint16_t>(f.vendor), static_cast<uint16_t>(f.device), more);
    }
    return s;
}

// One listed function as the program prints it.
struct Row {
    unsigned bus, dev, fx, ssid, svid;
    int verdict = -1;  // -1 none, 1 OK, 0 FAILed
};

std::string listing(unsigned pid, unsigned vid, const std::vector<Row>& rows, bool check) {
    std::string s = "....Searching PCI bus\n" + fmt("        %x device(s) found.\n\n", unsigned(rows.size()));
    if (check) s += "....Checking subVendor ID and subSysID\n";
    unsigned k = 0;
    for (const Row& r : rows) {
        s += fmt("[%x] Bus#=%x, Dev#=%x, Fx#=%x\n", ++k, r.bus, r.dev, r.fx);
        s += fmt("    pid=%x, vid=%x, ssid=%x, svid=%x  ", pid, vid, r.ssid, r.svid);
        if (r.verdict == 1) s += "\t-- OK --\n";
        if (r.verdict == 0) s += "\t-- FAILed!! --\n";
        s += "\n";
    }
    return s;
}

testsupport::RunResult pcimatch(const TempDir& dir, const std::vector<std::string>& args) {
    return run("pcimatch", args, dir.path(), {{"KVX_SIM", dir.file("machine.ini")}});
}

const std::vector<Fn> kTwoCards = {
    {0, 0, 0, 0x8086, 0x1237},
    {2, 0, 0, 0x1e4d, 0x1234, 0, 0x1e4d, 0x0001},
    {3, 0, 0, 0x1e4d, 0x1234, 0, 0xabcd, 0x00ef},
};

TEST(Pcimatch, WrongArgumentCountShowsLogoAndUsage) {
    TempDir dir;
    dir.write("machine.ini", machine(kTwoCards));
    const std::vector<std::vector<std::string>> cases = {
        {}, {"1234"}, {"1234", "1e4d", "1"}, {"1234", "1e4d", "1", "1e4d", "x"}, {"a", "b", "c", "d", "e", "f"}};
    for (const auto& args : cases) {
        const auto r = pcimatch(dir, args);
        EXPECT_EQ(r.out, kLogoAndUsage) << args.size() << " arguments";
        EXPECT_EQ(r.status, 1) << args.size() << " arguments";
        EXPECT_EQ(r.err, "");
    }
}

TEST(Pcimatch, TwoSingleFunctionCardsOnBusesTwoAndThree) {
    TempDir dir;
    dir.write("machine.ini", machine(kTwoCards));
    const auto r = pcimatch(dir, {"1234", "1e4d"});
    EXPECT_EQ(r.out,
              "....Searching PCI bus\n"
              "        2 device(s) found.\n\n"
              "[1] Bus#=2, Dev#=0, Fx#=0\n"
              "    pid=1234, vid=1e4d, ssid=1, svid=1e4d  \n"
              "[2] Bus#=3, Dev#=0, Fx#=0\n"
              "    pid=1234, vid=1e4d, ssid=ef, svid=abcd  \n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "");
}

TEST(Pcimatch, CheckingPrintsAVerdictPerFunction) {
    TempDir dir;
    dir.write("machine.ini", machine(kTwoCards));
    const auto r = pcimatch(dir, {"1234", "1e4d", "1", "1e4d"});
    EXPECT_EQ(r.out,
              "....Searching PCI bus\n"
              "        2 device(s) found.\n\n"
              "....Checking subVendor ID and subSysID\n"
              "[1] Bus#=2, Dev#=0, Fx#=0\n"
              "    pid=1234, vid=1e4d, ssid=1, svid=1e4d  \t-- OK --\n\n"
              "[2] Bus#=3, Dev#=0, Fx#=0\n"
              "    pid=1234, vid=1e4d, ssid=ef, svid=abcd  \t-- FAILed!! --\n\n");
    EXPECT_EQ(r.status, 2);  // the count, whatever the verdicts
}

struct VerdictCase {
    const char* ssid;
    const char* svid;
    int verdict;
};

TEST(Pcimatch, EitherSubIdDifferentFails) {
    TempDir dir;
    dir.write("machine.ini", machine({{5, 3, 0, 0x10de, 0x0a0b, 0, 0x1043, 0x8374}}));
    const VerdictCase cases[] = {
        {"8374", "1043", 1}, {"0x8374", "0X1043", 1}, {"8375", "1043", 0}, {"8374", "1044", 0},
        {"1043", "8374", 0},  // swapped
        {"0", "0", 0},
    };
    for (const VerdictCase& c : cases) {
        const auto r = pcimatch(dir, {"a0b", "10de", c.ssid, c.svid});
        EXPECT_EQ(r.out, listing(0xa0b, 0x10de, {{5, 3, 0, 0x8374, 0x1043, c.verdict}}, true))
            << c.ssid << " " << c.svid;
        EXPECT_EQ(r.status, 1) << c.ssid << " " << c.svid;
    }
}

struct HexCase {
    std::vector<std::string> args;
    unsigned pid, vid;  // what the program must have read
    bool found;
};

TEST(Pcimatch, ArgumentsReadAsHex) {
    TempDir dir;
    dir.write("machine.ini", machine({{1, 2, 0, 0x1e4d, 0xabcd, 0, 0xbeef, 0x00ff},
                                      {1, 3, 0, 0x0000, 0x0000, 0, 0x0000, 0x0000}}));
    const HexCase cases[] = {
        {{"abcd", "1e4d"}, 0xabcd, 0x1e4d, true},
        {{"ABCD", "1E4D"}, 0xabcd, 0x1e4d, true},
        {{"0xabcd", "0x1e4d"}, 0xabcd, 0x1e4d, true},
        {{"0XAbCd", "0X1e4D"}, 0xabcd, 0x1e4d, true},
        {{"  abcd", "+1e4d"}, 0xabcd, 0x1e4d, true},
        {{"abcdzz", "1e4d,"}, 0xabcd, 0x1e4d, true},   // digits up to the first other character
        {{"1abcd", "21e4d"}, 0xabcd, 0x1e4d, true},    // into 16 bits
        {{"-5433", "1e4d"}, 0xabcd, 0x1e4d, true},     // a sign, as "%x" takes it
        {{"abce", "1e4d"}, 0xabce, 0x1e4d, false},
        {{"zz", "0xq"}, 0, 0, true},                   // no number reads as 0
        {{"", "x"}, 0, 0, true},
    };
    for (const HexCase& c : cases) {
        const auto r = pcimatch(dir, c.args);
        const std::string want =
            !c.found ? std::string(kNotFound)
            : c.pid == 0 ? listing(0, 0, {{1, 3, 0, 0, 0}}, false)
                         : listing(c.pid, c.vid, {{1, 2, 0, 0x00ff, 0xbeef}}, false);
        EXPECT_EQ(r.out, want) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    }
}

struct ScanCase {
    const char* name;
    std::vector<Fn> machine;
    std::vector<Row> listed;
};

constexpr unsigned V = 0x1b21, D = 0x1242;  // the pair sought
constexpr unsigned MF = 0x80;               // multi-function header

std::vector<Fn> nine_cards() {
    std::vector<Fn> fns;
    for (unsigned dev = 0; dev < 9; ++dev) fns.push_back({4, dev, 0, V, D, 0, 0x1000 + dev, dev});
    return fns;
}

std::vector<Row> first_eight() {
    std::vector<Row> rows;
    for (unsigned dev = 0; dev < 8; ++dev) rows.push_back({4, dev, 0, dev, 0x1000 + dev});
    return rows;
}

std::vector<Fn> full_device_pair_on_7() {
    std::vector<Fn> fns = {{0, 9, 0, 0x8086, 0x2000, MF}};
    for (unsigned fx = 1; fx < 7; ++fx) fns.push_back({0, 9, fx, 0x8086, 0x2000 + fx});
    fns.push_back({0, 9, 7, V, D, 0, 0x77, 0x7});
    fns.push_back({0, 10, 0, V, D, 0, 0xa0, 0xa});
    return fns;
}

const ScanCase kScanCases[] = {
    {"multi-function: functions 0 and 1",
     {{1, 0, 0, V, D, MF, 0x10, 0x1}, {1, 0, 1, V, D, 0, 0x11, 0x2}},
     {{1, 0, 0, 0x1, 0x10}, {1, 0, 1, 0x2, 0x11}}},
    {"multi-function: pair on function 7, scan goes on at the next device",
     full_device_pair_on_7(),
     {{0, 9, 7, 0x7, 0x77}, {0, 0xa, 0, 0xa, 0xa0}}},
    {"functions 0 and 2 without 1: function 2 is not examined",
     {{6, 0x1f, 0, V, D, MF, 0x20, 0x1}, {6, 0x1f, 2, V, D, 0, 0x22, 0x2}},
     {{6, 0x1f, 0, 0x1, 0x20}}},
    {"no function 0: the device is left",
     {{2, 4, 1, V, D, MF}, {2, 5, 0, V, D, 0, 0x50, 0x5}},
     {{2, 5, 0, 0x5, 0x50}}},
    {"single-function device: later functions are not probed",
     {{2, 4, 0, 0x8086, 0x1111}, {2, 4, 1, V, D}, {2, 6, 0, V, D, 0, 0x60, 0x6}},
     {{2, 6, 0, 0x6, 0x60}}},
    {"a single-function match at function 0 goes on with the next device",
     {{3, 1, 0, V, D, 0, 0x31, 0x1}, {3, 1, 1, V, D}, {3, 2, 0, V, D, 0, 0x32, 0x2}},
     {{3, 1, 0, 0x1, 0x31}, {3, 2, 0, 0x2, 0x32}}},
    {"bus 14 is the last one scanned",
     {{0x0e, 0x1f, 0, V, D, 0, 0xe1, 0xe}, {0x0f, 0, 0, V, D}, {0x10, 0, 0, V, D}, {0xff, 0x1f, 7, V, D}},
     {{0xe, 0x1f, 0, 0xe, 0xe1}}},
    {"device 31 goes on at device 0 of the next bus",
     {{7, 0x1f, 0, V, D, 0, 0x71, 0x1}, {8, 0, 0, V, D, 0, 0x80, 0x2}},
     {{7, 0x1f, 0, 0x1, 0x71}, {8, 0, 0, 0x2, 0x80}}},
    {"vendor and device must both match",
     {{1, 0, 0, D, V}, {1, 1, 0, V, D + 1}, {1, 2, 0, V + 1, D}, {1, 3, 0, V, D, 0, 0xffff, 0xffff}},
     {{1, 3, 0, 0xffff, 0xffff}}},
    {"scan order is bus, device, function",
     {{9, 2, 0, V, D, 0, 0x92, 0}, {1, 7, 1, V, D, 0, 0x171, 0}, {1, 7, 0, V, D, MF, 0x170, 0}, {1, 3, 0, V, D}},
     {{1, 3, 0, 0, 0}, {1, 7, 0, 0, 0x170}, {1, 7, 1, 0, 0x171}, {9, 2, 0, 0, 0x92}}},
    {"nine matches: the first eight are listed", nine_cards(), first_eight()},
};

TEST(Pcimatch, ScanRules) {
    for (const ScanCase& c : kScanCases) {
        TempDir dir;
        dir.write("machine.ini", machine(c.machine));
        const auto r = pcimatch(dir, {"1242", "1b21"});
        EXPECT_EQ(r.out, listing(D, V, c.listed, false)) << c.name;
        EXPECT_EQ(r.status, int(c.listed.size())) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST(Pcimatch, NotFound) {
    const std::vector<std::vector<Fn>> machines = {
        {},
        {{0, 0, 0, 0x8086, 0x1237}},
        {{0x0f, 0, 0, V, D}, {0x20, 3, 0, V, D}},  // beyond bus 14
    };
    for (const auto& m : machines) {
        TempDir dir;
        dir.write("machine.ini", machine(m));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"1242", "1b21"}, std::vector<std::string>{"1242", "1b21", "0", "0"}}) {
            const auto r = pcimatch(dir, args);
            EXPECT_EQ(r.out, kNotFound) << m.size() << " functions, " << args.size() << " arguments";
            EXPECT_EQ(r.status, 1);
        }
    }
}

TEST(Pcimatch, EightChecksAndTheCountAsStatus) {
    TempDir dir;
    dir.write("machine.ini", machine(nine_cards()));
    const auto r = pcimatch(dir, {"1242", "1b21", "3", "1003"});
    std::vector<Row> rows = first_eight();
    for (Row& row : rows) row.verdict = row.ssid == 3 ? 1 : 0;
    EXPECT_EQ(r.out, listing(D, V, rows, true));
    EXPECT_EQ(r.status, 8);
}

// 255, not 2: a status of 1 to 8 counts the functions found.
TEST(Pcimatch, BackEndThatCannotStart) {
    TempDir dir;
    dir.write("machine.ini", "[pci 00:00.0]\nvendor = 0x8086\ncolour = red\n");
    const std::vector<std::map<std::string, std::string>> cases = {
        {{"KVX_SIM", dir.file("machine.ini")}},                   // a machine file that does not parse
        {{"KVX_PCI_ACCESS", "bogus"}},                            // an unknown access method
        {{"KVX_SYSFS_PATH", dir.file("no-such-folder")}},         // a sysfs folder that cannot be listed
        {{"KVX_PCI_ACCESS", "linux-sysfs"}, {"KVX_SYSFS_PATH", dir.path()}},  // no devices/ inside
    };
    for (const auto& env : cases) {
        SCOPED_TRACE(env.begin()->second);
        const auto r = run("pcimatch", {"1242", "1b21"}, dir.path(), env);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err.rfind("pcimatch: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// linux-sysfs over a folder of plain files named by KVX_SYSFS_PATH.
TEST(Pcimatch, SysfsFolderFromTheEnvironment) {
    TempDir dir;
    std::string config(256, '\0');
    const unsigned char head[] = {0x4d, 0x1e, 0x34, 0x12};
    for (size_t i = 0; i < sizeof head; ++i) config[i] = static_cast<char>(head[i]);
    config[0x2c] = 0x4d, config[0x2d] = 0x1e, config[0x2e] = 0x07;
    std::filesystem::create_directories(dir.file("pci/devices/0000:05:00.0"));
    dir.write("pci/devices/0000:05:00.0/config", config);
    const auto r = run("pcimatch", {"1234", "1e4d"}, dir.path(), {{"KVX_SYSFS_PATH", dir.file("pci")}});
    EXPECT_EQ(r.out,
              "....Searching PCI bus\n"
              "        1 device(s) found.\n\n"
              "[1] Bus#=5, Dev#=0, Fx#=0\n"
              "    pid=1234, vid=1e4d, ssid=7, svid=1e4d  \n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

}  // namespace
