// SPDX-License-Identifier: GPL-2.0-or-later
// The command line of KVX9306FWDL: usage, rejections, /P, /L, /V.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run.h"

namespace {

using testsupport::run;
using testsupport::TempDir;

const std::string kUsage =
    "KVX9306Firmware Update Tool V1.2.3.3\n"
    "Usage:KVX9306FWDL [option]...\n"
    "  /U filename\tUpdate firmware.\n"
    "  /C\t\tVerify firmware.\n"
    "  /D\t\tDisplay running firmware version and SSID/SVID.\n"
    "  /B\t\tDisplay Registers\n"
    "  /E\t\tDisplay PCIe link.\n"
    "  /T\t\tCheck running firmware version.\n"
    "  /A\t\tCreate SPI-ROM RAW data File.\n"
    "  /F\t\tBlank SPI-ROM.\n"
    "  /P\t\t  bus:device:function      assign activity device number \n"
    "  /L [number]\tLimit found hot number\n";
const std::string kTitle = "KVX9306Firmware Update Tool V1.2.3.3\n\n";

// Two 607-family hosts, one 708-family host and some other functions.
const char* kMachine = R"(
[pci 00:00.0]
vendor = 0x8086
device = 0x1237
[pci 02:00.0]
vendor = 0x1e4c
device = 0x6070
[pci 03:00.0]
vendor = 0x1e4c
device = 0x7080
[pci 04:00.0]
vendor = 0x1e4c
device = 0x6071
[pci 05:00.0]
vendor = 0x1e4c
device = 0x1234   ; same vendor, not a controller
)";

struct CliCase {
    std::vector<std::string> args;
    std::string out;
    int status;
};

class CommandLine : public testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, ExactOutputAndStatus) {
    TempDir dir;
    dir.write("machine.ini", kMachine);
    auto r = run("KVX9306FWDL", GetParam().args, dir.path(), {{"KVX_SIM", dir.file("machine.ini")}});
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.err, "");
}

std::string target(const char* b, const char* d, const char* f) {
    return std::string("Target Device > Bus:0x") + b + " Device:0x" + d + " Function:0x" + f + "\n";
}

// lspci's form is read as the original program reads it (the function
// becomes 0xFFFFFFFF, no host answers), with one line on stderr naming the form /P takes.
TEST(CommandLineHint, LspciFormOfPIsNamedOnStderr) {
    TempDir dir;
    dir.write("machine.ini", kMachine);
    auto r = run("KVX9306FWDL", {"/P", "03:00.0", "/E"}, dir.path(), {{"KVX_SIM", dir.file("machine.ini")}});
    EXPECT_EQ(r.out.substr(0, 1 + target("03", "00", "FFFFFFFF").size()), "\n" + target("03", "00", "FFFFFFFF"));
    EXPECT_EQ(r.err, "KVX9306FWDL: /P takes bus:device:function in hex, such as /P 3:0:0; 03:00.0 is lspci's form\n");
    auto same = run("KVX9306FWDL", {"/P", "3:0:0", "/E"}, dir.path(), {{"KVX_SIM", dir.file("machine.ini")}});
    EXPECT_EQ(same.err, "");
    EXPECT_EQ(same.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    testing::Values(
        CliCase{{}, "\n" + kUsage, 0}, CliCase{{"/?"}, "\n" + kUsage, 0}, CliCase{{"-h"}, "\n" + kUsage, 0},
        CliCase{{"/U"}, "\n" + kUsage, 0}, CliCase{{"/V", "/L"}, "\n" + kUsage, 0},
        CliCase{{"/D", "/U", "fw.bin"}, "\nInvalid parameter (/U)\n", 1},
        CliCase{{"-d", "-u", "fw.bin"}, "\nInvalid parameter (/u)\n", 1},
        CliCase{{"/C", "-a"}, "\nInvalid parameter (/a)\n", 1},
        CliCase{{"/DA"}, "\nInvalid parameter (/A)\n", 1},
        // a rejection keeps what earlier options did, and reads nothing after it
        CliCase{{"/P1:2:3", "/T", "/F", "/?"}, "\n" + target("01", "02", "03") + "Invalid parameter (/F)\n", 1},
        CliCase{{"/P", "3"}, "\n" + target("FFFFFFFF", "FFFFFFFF", "FFFFFFFF") + kTitle, 0},
        CliCase{{"/P", "100:0:0"}, "\n" + target("100", "00", "00") + "Invalid parameter (100:0:0)\n", 1},
        CliCase{{"/P", "0:20:0"}, "\n" + target("00", "20", "00") + "Invalid parameter (0:20:0)\n", 1},
        CliCase{{"/P", "0:0:8"}, "\n" + target("00", "00", "08") + "Invalid parameter (0:0:8)\n", 1},
        CliCase{{"/P", "0:1F:7"}, "\n" + target("00", "1F", "07") + kTitle, 0},
        CliCase{{"/P", "0x3:0:0"}, "\n" + target("03", "00", "00") + kTitle, 0},
        CliCase{{"/P", "1:2:3:4"}, "\n" + target("01", "02", "03") + kTitle, 0},
        CliCase{{"/P", ":5"}, "\n" + target("FFFFFFFF", "05", "FFFFFFFF") + kTitle, 0},
        CliCase{{"/P", "-2:0:0"}, "\n" + target("FFFFFFFE", "00", "00") + kTitle, 0},
        CliCase{{"/P", "1:2:3", "/P", "4:5"}, "\n" + target("01", "02", "03") + target("04", "05", "03") + kTitle, 0},
        CliCase{{"/L", "3"}, "\n" + kTitle, 0}, CliCase{{"/L3"}, "\n" + kTitle, 0},
        CliCase{{"/L", "2"}, "\n" + kTitle + "Error, found hosts number[3] is dismatch your limitation[2]\n", 253},
        CliCase{{"/L", "10"}, "\n" + kTitle + "Error, found hosts number[3] is dismatch your limitation[16]\n", 253},
        CliCase{{"/L", "A", "/L", "3"}, "\n" + kTitle, 0},
        CliCase{{"/V", "/L", "3"}, "\nassign number =3\n" + kTitle + "auto search 607x controller\n", 0},
        CliCase{{"/V", "/P", "1:2:3"},
                "\nassign string =1:2:3\n" + target("01", "02", "03") + kTitle +
                    "Enter assign entry!!, ibus:1, idevice:2, ifunction:3\n",
                0},
        // /L scans even with /P given
        CliCase{{"/L", "1", "/P", "2:0:0"},
                "\n" + target("02", "00", "00") + kTitle +
                    "Error, found hosts number[3] is dismatch your limitation[1]\n",
                253},
        CliCase{{"fw.bin"}, "\n" + kTitle, 0}, CliCase{{"/V", "--", "/D"}, "\n" + kTitle, 0}));


// Which command runs, and on which hosts: one 607 controller at 03:00.0 and
// one 708 controller at ff:1f.7, the address a /P component of -1 reaches.
const char* kDispatchMachine = R"(
[pci 03:00.0]
vendor = 0x1e4c
device = 0x6071
registers = e241:2a
[pci ff:1f.7]
vendor = 0x1e4c
device = 0x7080
registers = e241:11
)";

const std::string kHost3 = "1 > Bus:0x03 Device:0x00 Function:0x00\n";
const std::string kD3 = kHost3 + "\r\nGen3x4\r\nFW Version : 000000_00_00_00\n(SVID:SSID = 0x0000:0x0000)\n\n";
const std::string kHostFF = "2 > Bus:0xFF Device:0x1F Function:0x07\n";
const std::string kDFF = kHostFF + "\r\nGen3x4\r\nFW Version : 000000_00_00_00\n(SVID:SSID = 0x0000:0x0000)\n\n";
const std::string kE = kHost3 + "PCIe_link:0x2A \n" + kHostFF + "PCIe_link:0x11 \n";
const std::string kVerboseD3 =
    kHost3 + "\r\nGen3x4\r\nchip 607[6071]\nCHIPTYPE_ADDR=0\nFW Version : 000000_00_00_00\n(SVID:SSID = 0x0000:0x0000)\n\n";
const std::string kVerboseDFF = kHostFF +
    "\r\nGen3x4\r\nchip 708[7080]\nCHIPTYPE_ADDR=0\nFW Version : 000000_00_00_00\n(SVID:SSID = 0x0000:0x0000)\n\n";
const std::string kScan = "auto search 607x controller\n";

class Dispatch : public testing::TestWithParam<CliCase> {};

TEST_P(Dispatch, OneCommandOnTheRightHosts) {
    TempDir dir;
    dir.write("machine.ini", kDispatchMachine);
    auto r = run("KVX9306FWDL", GetParam().args, dir.path(), {{"KVX_SIM", dir.file("machine.ini")}});
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Dispatch,
    testing::Values(
        CliCase{{"/d", "/D"}, "\n" + kTitle + "Find 2 device" + kD3 + kDFF, 0},
        CliCase{{"/D", "/E"}, "\n" + kTitle + "Find 2 device" + kD3 + kDFF, 0},
        CliCase{{"/E", "/B"},
                "\n" + kTitle + "Find 2 device" + kHost3 +
                    "BC \t\t\t= 0x00\nU2 Tx eye \t\t= 0x00\noff/En u3 port1 \t= 0x00\t0x00\n"
                    "off/En u3 port2 \t= 0x00\t0x00\noff/En u2 port1/port2 \t= 0x00\n\n" +
                    kHostFF +
                    "BC \t\t\t= 0x00\nU2 Tx eye \t\t= 0x00\noff/En u3 port1 \t= 0x00\t0x00\n"
                    "off/En u3 port2 \t= 0x00\t0x00\noff/En u2 port1/port2 \t= 0x00\n\n",
                0},
        CliCase{{"/E"}, "\n" + kTitle + "Find 2 device" + kE, 0},
        CliCase{{"/E", "/V", "/V"},
                "\n" + kTitle + kScan + "Find 2 device" + kHost3 + "chip 607[6071]\nCHIPTYPE_ADDR=0\nPCIe_link:0x2A \n" +
                    kHostFF + "chip 708[7080]\nCHIPTYPE_ADDR=0\nPCIe_link:0x11 \n",
                0},
        CliCase{{"/DV"}, "\n" + kTitle + kScan + "Find 2 device" + kVerboseD3 + kVerboseDFF, 0},
        CliCase{{"/D/V"}, "\n" + kTitle + kScan + "Find 2 device" + kVerboseD3 + kVerboseDFF, 0},
        // -1 components are masked to bus 255, device 31, function 7
        CliCase{{"/P", "3", "/E"},
                "\n" + target("FFFFFFFF", "FFFFFFFF", "FFFFFFFF") + kTitle +
                    "Find 1 device1 > Bus:0xFFFFFFFF Device:0xFFFFFFFF Function:0xFFFFFFFF\nPCIe_link:0x11 \n",
                0},
        // /L scans the whole bus, then /P alone is worked on, without a second scan
        CliCase{{"/V", "/L", "2", "/P", "3:0:0", "/E"},
                "\nassign number =2\nassign string =3:0:0\n" + target("03", "00", "00") + kTitle + kScan +
                    "Enter assign entry!!, ibus:3, idevice:0, ifunction:0\nFind 1 device" + kHost3 +
                    "chip 607[6071]\nCHIPTYPE_ADDR=0\nPCIe_link:0x2A \n",
                0}));

}  // namespace
