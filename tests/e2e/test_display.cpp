// SPDX-License-Identifier: GPL-2.0-or-later
// /D, /B and /E end to end on simulated machines: exact output and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/machine_file.h"
#include "tests/support/run.h"

using testsupport::run;
using testsupport::TempDir;

namespace {

const std::string kHead = "\nKVX9306Firmware Update Tool V1.2.3.3\n\n";

// A 607 controller at 03:00.0 with known IDs, version and registers.
const std::string k607 =
    "[pci 03:00.0]\n"
    "vendor = 0x1e4c\n"
    "device = 0x6071\n"
    "subsystem_vendor = 0x1234\n"
    "subsystem = 0x5678\n"
    "fw_version = 12 34 56 01 02 03\n"
    "registers = f3d0:5a fa94:3c f201:01 f3fb:0f f281:02 f3d1:03 e241:2a\n";

std::string ctl(const std::string& bdf, uint16_t device, const std::string& extra = "") {
    return testsupport::controller_section(bdf, device, extra);
}

std::string host(int n, int bus, int dev = 0, int fn = 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d > Bus:0x%02X Device:0x%02X Function:0x%02X\n", n, bus, dev, fn);
    return buf;
}

const std::string kRegs607 =
    "BC \t\t\t= 0x5A\nU2 Tx eye \t\t= 0x3C\noff/En u3 port1 \t= 0x01\t0x0F\noff/En u3 port2 \t= 0x02\t0x0F\n"
    "off/En u2 port1/port2 \t= 0x03\n\n";
const std::string kVersion607 = "\r\nGen3x4\r\nFW Version : 123456_01_02_03\n(SVID:SSID = 0x1234:0x5678)\n\n";
const std::string kWriteTimeout = "wait_write_ready!!, ret = KVXT_TIMEOUT, value[2]\n";
const std::string kWriteDead = "wait_write_ready!!, ret = KVXT_IO_ERROR, value[ff]\n";
const std::string kTimedOut = "\n update failed, Operation timed out (-9)\n";

struct Case {
    const char* name;
    std::string machine;
    std::vector<std::string> args;
    std::string out;  // after the title
    int status;
};

std::vector<Case> cases() {
    return {
        // /D
        {"D one 607 host", k607, {"/D"}, "Find 1 device" + host(1, 3) + kVersion607, 0},
        {"D no host", "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x29c0\n", {"/D"},
         "Find 0 device\n update failed, Entity not found (-4)\n", 252},
        {"D two hosts, 708 IDs, link 0x12 and 0x00",
         ctl("01:00.0", 0x6070, "link_status = 0x12\nsubsystem_vendor = 0x1e4c\nsubsystem = 0x0001\n") +
             ctl("04:00.1", 0x708c,
                 "link_status = 0x00\nsubsystem_vendor = 0xabcd\nsubsystem = 0x00ef\nfw_version = 21 07 08 70 01 "
                 "00\n"),
         {"/D"},
         "Find 2 device" + host(1, 1) +
             "\r\nGen2x1\r\nFW Version : 000000_00_00_00\n(SVID:SSID = 0x1e4c:0x0001)\n\n" + host(2, 4, 0, 1) +
             "\r\nunkonwnunkonwn\r\nFW Version : 210708_70_01_00\n(SVID:SSID = 0xabcd:0x00ef)\n\n",
         0},
        {"D link 0x21 and 0x35", ctl("01:00.0", 0x6072, "link_status = 0x21\n") +
                                     ctl("02:00.0", 0x6072, "link_status = 0x35\n"),
         {"/D"},
         "Find 2 device" + host(1, 1) +
             "\r\nGen1x2\r\nFW Version : 000000_00_00_00\n(SVID:SSID = 0x0000:0x0000)\n\n" + host(2, 2) +
             "\r\nunkonwnunkonwn\r\nFW Version : 000000_00_00_00\n(SVID:SSID = 0x0000:0x0000)\n\n",
         0},
        {"D host order from the scan",
         ctl("05:00.0", 0x7080, "subsystem = 0x0005\n") + ctl("02:00.0", 0x7080, "subsystem = 0x0002\n") +
             ctl("07:00.0", 0x6070, "subsystem = 0x0007\n"),
         {"/D"},
         "Find 3 device" + host(1, 7) +
             "\r\nGen3x4\r\nFW Version : 000000_00_00_00\n(SVID:SSID = 0x0000:0x0007)\n\n" + host(2, 2) +
             "\r\nGen3x4\r\nFW Version : 000000_00_00_00\n(SVID:SSID = 0x0000:0x0002)\n\n" + host(3, 5) +
             "\r\nGen3x4\r\nFW Version : 000000_00_00_00\n(SVID:SSID = 0x0000:0x0005)\n\n",
         0},
        {"D dead controller", ctl("03:00.0", 0x6071, "fault_dead = yes\n"), {"/D"},
         "Find 1 device" + host(1, 3) + "\r\nGen3x4\r\n" + kWriteDead + "FW Version :" + kWriteDead + " unknown\n" +
             kWriteDead + "Get SSID Failed(-1), \n update failed, Transfer error (-1)\n",
         255},
        {"D dead first host stops before the second",
         ctl("01:00.0", 0x6070, "fault_dead = yes\nlink_status = 0x12\n") + k607, {"/D"},
         "Find 2 device" + host(1, 1) + "\r\nGen2x1\r\n" + kWriteDead + "FW Version :" + kWriteDead + " unknown\n" +
             kWriteDead + "Get SSID Failed(-1), \n update failed, Transfer error (-1)\n",
         255},
        // The chip-type read's reply is lost; nothing shows it.
        {"D no reply to the first read", k607 + "fault_noreply = 1\n", {"/D"},
         "Find 1 device" + host(1, 3) + kVersion607, 0},
        // The version read fails but the ID reads decide the status.
        {"D no reply to the version read", k607 + "fault_noreply = 2\n", {"/D"},
         "Find 1 device" + host(1, 3) + "\r\nGen3x4\r\nFW Version : unknown\n(SVID:SSID = 0x1234:0x5678)\n\n", 0},
        {"D no reply to the SSID read", k607 + "fault_noreply = 3\n", {"/D"},
         "Find 1 device" + host(1, 3) + "\r\nGen3x4\r\nFW Version : 123456_01_02_03\nGet SSID Failed(-9), " +
             kTimedOut,
         247},
        {"D no reply to the SVID read", k607 + "fault_noreply = 4\n", {"/D"},
         "Find 1 device" + host(1, 3) + "\r\nGen3x4\r\nFW Version : 123456_01_02_03\nGet SVID Failed(-9), " +
             kTimedOut,
         247},
        {"D hang from the version read", k607 + "fault_hang = READ_MEMORY:2\n", {"/D"},
         "Find 1 device" + host(1, 3) + "\r\nGen3x4\r\nFW Version :" + kWriteTimeout + " unknown\n" +
             kWriteTimeout + "Get SSID Failed(-9), " + kTimedOut,
         247},
        {"D flaky control byte recovers", k607 + "fault_flaky = 3\n", {"/D"},
         "Find 1 device" + host(1, 3) + kVersion607, 0},
        {"D flaky control byte for ever times out", k607 + "fault_flaky = 1000000000\n", {"/D"},
         "Find 1 device" + host(1, 3) + "\r\nGen3x4\r\n" + "wait_write_ready!!, ret = KVXT_TIMEOUT, value[3]\n" +
             "FW Version :" + "wait_write_ready!!, ret = KVXT_TIMEOUT, value[3]\n" + " unknown\n" +
             "wait_write_ready!!, ret = KVXT_TIMEOUT, value[3]\n" + "Get SSID Failed(-9), " + kTimedOut,
         247},
        // A /P host that answers but is no controller: no mailbox reply ever comes.
        {"D P host of an unsupported device", k607 + "[pci 04:00.0]\nvendor = 0x8086\ndevice = 0x1234\n",
         {"/P", "4:0:0", "/D"},
         "Find 1 device" + host(1, 4) + "\r\nunkonwnunkonwn\r\nFW Version : unknown\nGet SSID Failed(-9), " +
             kTimedOut,
         247},
        {"D P host where nothing answers", k607, {"/P", "9:0:0", "/D"},
         "Find 1 device" + host(1, 9) + "\r\nunkonwnunkonwn\r\nFW Version :" + kWriteDead + " unknown\n" +
             "Get SSID Failed(-1), \n update failed, Transfer error (-1)\n",
         255},
        {"D P host of a 607 controller", k607 + ctl("06:00.0", 0x6070), {"/P", "3:0:0", "/D"},
         "Find 1 device" + host(1, 3) + kVersion607, 0},

        // /B
        {"B one 607 host", k607, {"/B"}, "Find 1 device" + host(1, 3) + kRegs607, 0},
        {"B 708 host and 607 host",
         ctl("01:00.0", 0x708c, "registers = f3d0:01 fa94:02 f201:03 f3fb:04 f281:05 f3d1:06\n") + k607, {"/B"},
         "Find 2 device" + host(1, 3) + kRegs607 + host(2, 1) +
             "BC \t\t\t= 0x01\nU2 Tx eye \t\t= 0x02\noff/En u3 port1 \t= 0x03\t0x04\noff/En u3 port2 \t= 0x05\t0x04\n"
             "off/En u2 port1/port2 \t= 0x06\n\n",
         0},
        {"B no host", "", {"/B"}, "Find 0 device\n update failed, Entity not found (-4)\n", 252},
        // The first read of /B is the chip-type byte of the chip-type step.
        {"B hang from the chip-type read", k607 + "fault_hang = READ_MEMORY:1\n", {"/B"},
         "Find 1 device" + host(1, 3) + kWriteTimeout + kWriteTimeout + "Fail read chip type -9\n" + kTimedOut, 247},
        {"B hang from the BC read", k607 + "fault_hang = READ_MEMORY:3\n", {"/B"},
         "Find 1 device" + host(1, 3) + kWriteTimeout + "Get BC_ADDR Failed(-9), " + kTimedOut, 247},
        // A lost reply times out in the read wait, which prints nothing itself.
        {"B no reply to the BC read", k607 + "fault_noreply = 3\n", {"/B"},
         "Find 1 device" + host(1, 3) + "Get BC_ADDR Failed(-9), " + kTimedOut, 247},
        {"B no reply to the U2 Tx read", k607 + "fault_noreply = 4\n", {"/B"},
         "Find 1 device" + host(1, 3) + "BC \t\t\t= 0x5A\nGet U2_Tx_ADDR Failed(-9), " + kTimedOut, 247},
        {"B no reply to the second EN read", k607 + "fault_noreply = 8\n", {"/B"},
         "Find 1 device" + host(1, 3) +
             "BC \t\t\t= 0x5A\nU2 Tx eye \t\t= 0x3C\noff/En u3 port1 \t= 0x01\t0x0F\noff/En u3 port2 \t= 0x02\t"
             "Get EN_ADDR Failed(-9), " +
             kTimedOut,
         247},
        {"B no reply to the last read", k607 + "fault_noreply = 9\n", {"/B"},
         "Find 1 device" + host(1, 3) +
             "BC \t\t\t= 0x5A\nU2 Tx eye \t\t= 0x3C\noff/En u3 port1 \t= 0x01\t0x0F\noff/En u3 port2 \t= 0x02\t0x0F\n"
             "Get U2ENP1P2_ADDR Failed(-9), " +
             kTimedOut,
         247},
        {"B dead controller", ctl("03:00.0", 0x6071, "fault_dead = yes\n"), {"/B"},
         "Find 1 device" + host(1, 3) + kWriteDead + kWriteDead + "Fail read chip type -1\n" +
             "\n update failed, Transfer error (-1)\n",
         255},
        {"B flaky control byte recovers", k607 + "fault_flaky = 5\n", {"/B"},
         "Find 1 device" + host(1, 3) + kRegs607, 0},

        // /E
        {"E three hosts", k607 + ctl("01:00.0", 0x6070, "registers = e241:43\n") +
                              ctl("02:00.0", 0x7080, "registers = e241:12\n"),
         {"/E"},
         "Find 3 device" + host(1, 1) + "PCIe_link:0x43 \n" + host(2, 3) + "PCIe_link:0x2A \n" + host(3, 2) +
             "PCIe_link:0x12 \n",
         0},
        {"E no host", "", {"/E"}, "Find 0 device\n update failed, Entity not found (-4)\n", 252},
        {"E no reply", k607 + "fault_noreply = 2\n", {"/E"},
         "Find 1 device" + host(1, 3) + "Get PCIe_link_speed Failed(-9), " + kTimedOut, 247},
        {"E dead controller", ctl("03:00.0", 0x6071, "fault_dead = yes\n"), {"/E"},
         "Find 1 device" + host(1, 3) + kWriteDead + kWriteDead + "Get PCIe_link_speed Failed(-1), " +
             "\n update failed, Transfer error (-1)\n",
         255},
        {"E hang on the second host stops there",
         ctl("01:00.0", 0x6070, "registers = e241:43\n") + ctl("02:00.0", 0x6070, "fault_hang = ANY:1\n") +
             ctl("03:00.0", 0x6070),
         {"/E"},
         "Find 3 device" + host(1, 1) + "PCIe_link:0x43 \n" + host(2, 2) + kWriteTimeout + kWriteTimeout +
             "Get PCIe_link_speed Failed(-9), " + kTimedOut,
         247},
        {"E P host of an unsupported device", "[pci 04:00.0]\nvendor = 0x8086\ndevice = 0x1234\n",
         {"/P", "4:0:0", "/E"},
         "Find 1 device" + host(1, 4) + "Get PCIe_link_speed Failed(-9), " + kTimedOut, 247},
    };
}

std::string roms_of(const TempDir& dir) {
    std::string all;
    for (const std::string& name : dir.list())
        if (name.size() > 4 && name.substr(name.size() - 4) == ".rom") all += name + ":" + dir.read(name);
    return all;
}

class Display : public ::testing::TestWithParam<size_t> {};

TEST_P(Display, ExactOutput) {
    const Case c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("machine.ini", c.machine);
    // First run creates the ROM files; the display commands must leave them as they are.
    testsupport::RunResult r = run("KVX9306FWDL", c.args, dir.path(), {{"KVX_SIM", dir.file("machine.ini")}});
    const std::string roms = roms_of(dir);
    std::string prefix;
    for (size_t i = 0; i + 1 < c.args.size(); ++i)
        if (c.args[i] == "/P") {
            unsigned b = 0, d = 0, f = 0;
            std::sscanf(c.args[i + 1].c_str(), "%x:%x:%x", &b, &d, &f);
            char buf[96];
            std::snprintf(buf, sizeof buf, "Target Device > Bus:0x%02X Device:0x%02X Function:0x%02X\n", b, d, f);
            prefix = buf;
        }
    EXPECT_EQ(r.out, "\n" + prefix + kHead.substr(1) + c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    for (const std::string& name : dir.list()) {
        if (name == "machine.ini") continue;
        EXPECT_EQ(name.substr(name.size() - 4), ".rom") << name;
    }
    testsupport::RunResult again = run("KVX9306FWDL", c.args, dir.path(), {{"KVX_SIM", dir.file("machine.ini")}});
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(roms_of(dir), roms);
}

INSTANTIATE_TEST_SUITE_P(Cases, Display, ::testing::Range<size_t>(0, cases().size()));

// Every ROM of a display run still holds only the erased state it was created with.
TEST(DisplayRom, NothingIsWritten) {
    TempDir dir;
    dir.write("machine.ini", k607 + ctl("01:00.0", 0x708c));
    for (const char* opt : {"/D", "/B", "/E"}) {
        testsupport::RunResult r = run("KVX9306FWDL", {opt}, dir.path(), {{"KVX_SIM", dir.file("machine.ini")}});
        EXPECT_EQ(r.status, 0) << opt;
    }
    for (const char* name : {"03-00-0.rom", "01-00-0.rom"}) {
        std::string rom = dir.read(name);
        EXPECT_EQ(rom, std::string(128 * 1024, '\xff')) << name;
    }
}

std::vector<std::string> request_lines(const std::string& trace) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < trace.size()) {
        size_t nl = trace.find('\n', at);
        if (nl == std::string::npos) nl = trace.size();
        std::string line = trace.substr(at, nl - at);
        if (line.rfind("stats ", 0) != 0 && !line.empty()) out.push_back(line);
        at = nl + 1;
    }
    return out;
}

std::string rd(const std::string& bdf, unsigned space, unsigned len, unsigned addr) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s READ_MEMORY space=0x%02x len=%u addr=0x%08x d0=0x00000000 d1=0x00000000",
                  bdf.c_str(), space, len, addr);
    return buf;
}

// /B reads the same addresses on both chip types; only the chip-type step differs.
TEST(DisplayTrace, RequestsOfEachCommand) {
    struct TraceCase {
        const char* opt;
        uint16_t device;
        std::vector<std::string> lines;
    };
    const std::vector<TraceCase> tcs = {
        {"/B", 0x6071,
         {rd("03:00.0", 4, 1, 0xF38C), rd("03:00.0", 4, 1, 0xF38C), rd("03:00.0", 4, 1, 0xF3D0),
          rd("03:00.0", 4, 1, 0xFA94), rd("03:00.0", 4, 1, 0xF201), rd("03:00.0", 4, 1, 0xF3FB),
          rd("03:00.0", 4, 1, 0xF281), rd("03:00.0", 4, 1, 0xF3FB), rd("03:00.0", 4, 1, 0xF3D1)}},
        {"/B", 0x708c,
         {rd("03:00.0", 4, 1, 0x150B2), rd("03:00.0", 4, 1, 0xF38C), rd("03:00.0", 4, 1, 0xF3D0),
          rd("03:00.0", 4, 1, 0xFA94), rd("03:00.0", 4, 1, 0xF201), rd("03:00.0", 4, 1, 0xF3FB),
          rd("03:00.0", 4, 1, 0xF281), rd("03:00.0", 4, 1, 0xF3FB), rd("03:00.0", 4, 1, 0xF3D1)}},
        {"/D", 0x6071,
         {rd("03:00.0", 4, 1, 0xF38C), rd("03:00.0", 8, 6, 0x80), rd("03:00.0", 4, 8, 0xE262),
          rd("03:00.0", 4, 8, 0xE260)}},
        {"/D", 0x7080,
         {rd("03:00.0", 4, 1, 0x150B2), rd("03:00.0", 8, 6, 0x80), rd("03:00.0", 4, 8, 0x10052),
          rd("03:00.0", 4, 8, 0x10050)}},
        {"/E", 0x7080, {rd("03:00.0", 4, 1, 0x150B2), rd("03:00.0", 4, 1, 0xE241)}},
    };
    for (const TraceCase& tc : tcs) {
        SCOPED_TRACE(std::string(tc.opt) + " " + std::to_string(tc.device));
        TempDir dir;
        dir.write("machine.ini", ctl("03:00.0", tc.device));
        testsupport::RunResult r = run("KVX9306FWDL", {tc.opt}, dir.path(),
                                       {{"KVX_SIM", dir.file("machine.ini")}, {"KVX_SIM_TRACE", dir.file("t.txt")}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(request_lines(dir.read("t.txt")), tc.lines);
    }
}

// Verbose runs show the chip lines and the recovered overwrite of a flaky byte.
TEST(DisplayVerbose, FlakyOverwriteLines) {
    TempDir dir;
    dir.write("machine.ini", k607 + "fault_flaky = 2\n");
    testsupport::RunResult r = run("KVX9306FWDL", {"/V", "/E"}, dir.path(), {{"KVX_SIM", dir.file("machine.ini")}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHead + "auto search 607x controller\nFind 1 device" + host(1, 3) +
                         "chip 607[6071]\nwait_write_ready overwrite\nwait_write_ready overwrite\n"
                         "CHIPTYPE_ADDR=0\nPCIe_link:0x2A \n");
}

}  // namespace
