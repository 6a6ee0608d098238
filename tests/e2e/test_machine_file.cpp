// SPDX-License-Identifier: GPL-2.0-or-later
// Machine files that do not describe a machine end the program before it
// prints anything, with exit status 2 and one line naming the problem.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/run.h"

namespace {

const std::string kCtl = "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\n";
const std::string kPrefix = "KVX9306FWDL: simulated machine: ";
const std::string kNotCtl =
    "applies only to a controller (vendor 0x1e4c, device 0x6070, 0x6071, 0x6072, 0x7080 or 0x708c)";

struct BadFile {
    const char* what;
    std::string ini;
    std::string rom;  // contents of 03-00-0.rom beside it; empty for none
    std::string line; // stderr after the prefix
};

}  // namespace

TEST(MachineFile, BadFilesStopTheProgram) {
    const BadFile cases[] = {
        {"unknown section", "# a machine\n[isa 00:01.0]\n", "", "m.ini:2: unknown section '[isa 00:01.0]'"},
        {"header without bracket", "[pci 00:01.0\n", "", "m.ini:1: bad section header '[pci 00:01.0'"},
        {"unknown key", kCtl + "colour = blue\n", "", "m.ini:4: unknown key 'colour'"},
        {"key in upper case", kCtl + "Vendor = 0x1e4c\n", "", "m.ini:4: unknown key 'Vendor'"},
        {"key outside a section", "vendor = 0x8086\n", "", "m.ini:1: key 'vendor' outside any [pci BB:DD.F] section"},
        {"line without =", kCtl + "flash_size 64K\n", "",
         "m.ini:4: expected 'key = value', got 'flash_size 64K'"},
        {"bad number", "[pci 00:00.0]\nvendor = 0x80g6\n", "",
         "m.ini:2: bad value '0x80g6' for key 'vendor' (a 16-bit number)"},
        {"number too large", "[pci 00:00.0]\nvendor = 65536\n", "",
         "m.ini:2: bad value '65536' for key 'vendor' (a 16-bit number)"},
        {"bad size suffix", kCtl + "flash_size = 128k\n", "",
         "m.ini:4: bad value '128k' for key 'flash_size' (a size from 1 byte to 64M)"},
        {"bad byte list", kCtl + "flash_id = c2 20\n", "",
         "m.ini:4: bad value 'c2 20' for key 'flash_id' (three hexadecimal bytes, like c2 20 11)"},
        {"bad register pair", kCtl + "registers = f3d0=5a\n", "",
         "m.ini:4: bad value 'f3d0=5a' for key 'registers' (ADDR:VALUE pairs in hexadecimal, like f3d0:5a)"},
        {"bad fault_hang", kCtl + "fault_hang = CMD_LOOP:1\n", "",
         "m.ini:4: bad value 'CMD_LOOP:1' for key 'fault_hang' (CMD:N with a command name such as READ_MEMORY or "
         "ANY, and N from 1)"},
        {"fault_hang from request 0", kCtl + "fault_hang = LOOP:0\n", "",
         "m.ini:4: bad value 'LOOP:0' for key 'fault_hang' (CMD:N with a command name such as READ_MEMORY or "
         "ANY, and N from 1)"},
        {"register beyond space 4", kCtl + "registers = f3d0:5a 20000:01\n", "",
         "m.ini:4: bad value 'f3d0:5a 20000:01' for key 'registers' (register addresses below 0x20000)"},
        {"flash_size 0", kCtl + "flash_size = 0\n", "",
         "m.ini:4: bad value '0' for key 'flash_size' (a size from 1 byte to 64M)"},
        {"flash_size above 64M", kCtl + "flash_size = 65M\n", "",
         "m.ini:4: bad value '65M' for key 'flash_size' (a size from 1 byte to 64M)"},
        {"bad fault_dead", kCtl + "fault_dead = 1\n", "", "m.ini:4: bad value '1' for key 'fault_dead' (yes or no)"},
        {"device out of range", "[pci 00:20.0]\nvendor = 1\ndevice = 2\n", "",
         "m.ini:1: bad BDF '00:20.0' (want BB:DD.F, hexadecimal)"},
        {"function out of range", "[pci 00:1f.8]\nvendor = 1\ndevice = 2\n", "",
         "m.ini:1: bad BDF '00:1f.8' (want BB:DD.F, hexadecimal)"},
        {"decimal-looking BDF", "[pci 0:1:0]\nvendor = 1\ndevice = 2\n", "",
         "m.ini:1: bad BDF '0:1:0' (want BB:DD.F, hexadecimal)"},
        {"function twice", kCtl + "[pci 03:00.0]\n", "", "m.ini:4: function 03:00.0 is described twice"},
        {"controller key on another function", "[pci 00:02.0]\nvendor = 0x8086\ndevice = 0x1234\n\nflash_size = 64K\n",
         "", "m.ini:5: key 'flash_size' " + kNotCtl},
        {"controller key on an unsupported device of the vendor",
         "[pci 00:02.0]\nvendor = 0x1e4c\ndevice = 0x6073\nfault_dead = yes\n", "", "m.ini:4: key 'fault_dead' " + kNotCtl},
        {"unknown flash timing", kCtl + "flash_timing = slow\n", "",
         "m.ini:4: bad value 'slow' for key 'flash_timing' (typical, max or spread)"},
        {"status write of 200 ms", kCtl + "flash_status_write_ms = 200\n", "",
         "m.ini:4: bad value '200' for key 'flash_status_write_ms' (0 to 199 ms; 200 or more would outlast the "
         "200 ms pauses after each write-protection step)"},
        {"erase time beyond the write wait", kCtl + "flash_erase_ms = 20001\n", "",
         "m.ini:4: bad value '20001' for key 'flash_erase_ms' (0 to 20000 ms)"},
        {"page time out of range", kCtl + "flash_program_us = 100001\n", "",
         "m.ini:4: bad value '100001' for key 'flash_program_us' (0 to 100000 us for a 256-byte page)"},
        {"seed too large", kCtl + "flash_timing = spread\nflash_timing_seed = 4294967296\n", "",
         "m.ini:5: bad value '4294967296' for key 'flash_timing_seed' (a number from 0 to 4294967295)"},
        {"seed without spread timing", kCtl + "flash_timing_seed = 3\nflash_timing = max\n", "",
         "m.ini:4: key 'flash_timing_seed' applies only with flash_timing = spread"},
        {"timing key on another function", "[pci 00:02.0]\nvendor = 0x8086\ndevice = 0x1234\nflash_timing = max\n",
         "", "m.ini:4: key 'flash_timing' " + kNotCtl},
        {"missing vendor", "[pci 00:02.0]\ndevice = 0x1234\n", "", "m.ini:1: section has no 'vendor' key"},
        {"missing device", kCtl + "[pci 00:02.0]\nvendor = 0x8086\n", "", "m.ini:4: section has no 'device' key"},
        {"ROM file too short", "\n" + kCtl, std::string(1000, '\xff'),
         "m.ini:2: ROM file ./03-00-0.rom holds 1000 bytes, flash_size is 131072"},
        {"ROM file too long", kCtl + "flash_size = 4K\n", std::string(4097, '\xff'),
         "m.ini:1: ROM file ./03-00-0.rom holds 4097 bytes, flash_size is 4096"},
    };
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        dir.write("m.ini", c.ini);
        if (!c.rom.empty()) dir.write("03-00-0.rom", c.rom);
        testsupport::RunResult r = testsupport::run("KVX9306FWDL", {"/D"}, dir.path(), {{"KVX_SIM", "m.ini"}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kPrefix + c.line + "\n");
        if (!c.rom.empty()) {
            EXPECT_EQ(dir.read("03-00-0.rom"), c.rom) << "left as it was";
        }
    }
}

TEST(MachineFile, MissingMachineFileAndTraceFolder) {
    testsupport::TempDir dir;
    testsupport::RunResult r = testsupport::run("KVX9306FWDL", {"/D"}, dir.path(), {{"KVX_SIM", "none.ini"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kPrefix + "none.ini: cannot open the machine file\n");

    dir.write("m.ini", kCtl);
    r = testsupport::run("KVX9306FWDL", {"/D"}, dir.path(), {{"KVX_SIM", "m.ini"}, {"KVX_SIM_TRACE", "no/such/t.txt"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kPrefix + "no/such/t.txt: cannot open the trace file for appending\n");
}

TEST(MachineFile, BusArbitrationIsFirstComeOrOrdered) {
    testsupport::TempDir dir;
    dir.write("m.ini", kCtl);
    for (const char* bad : {"fifo", "Ordered", "ordered "}) {
        SCOPED_TRACE(bad);
        testsupport::RunResult r =
            testsupport::run("KVX9306FWDL", {"/D"}, dir.path(), {{"KVX_SIM", "m.ini"}, {"KVX_SIM_BUS", bad}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kPrefix + "KVX_SIM_BUS is '" + bad + "'; it takes first-come or ordered\n");
    }
    const testsupport::RunResult plain = testsupport::run("KVX9306FWDL", {"/D"}, dir.path(), {{"KVX_SIM", "m.ini"}});
    for (const char* good : {"first-come", "ordered"}) {
        SCOPED_TRACE(good);
        testsupport::RunResult r =
            testsupport::run("KVX9306FWDL", {"/D"}, dir.path(), {{"KVX_SIM", "m.ini"}, {"KVX_SIM_BUS", good}});
        EXPECT_EQ(r.status, plain.status);
        EXPECT_EQ(r.out, plain.out) << "one host: the arbitration changes nothing";
    }
}

TEST(MachineFile, CommentsBlanksAndNumberFormsAreAccepted) {
    testsupport::TempDir dir;
    dir.write("m.ini",
              "; the machine\n"
              "\n"
              "[pci 00:00.0]   # host bridge\n"
              "vendor=32902\n"
              "device = 0x1234 ; decimal and hex\n"
              "[ pci 03:00.0 ]\n"
              "vendor = 0x1E4C\n"
              "device = 0x6070\r\n"
              "flash_size = 0x20000\n"
              "rom = part.bin\n"
              "fw_version = 19 02 18 01 02 03\n"
              "subsystem_vendor = 0x1e4c\n"
              "subsystem = 0x9306\n");
    testsupport::RunResult r = testsupport::run("KVX9306FWDL", {"/D"}, dir.path(), {{"KVX_SIM", "m.ini"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("190218_01_02_03"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0x1e4c:0x9306"), std::string::npos) << r.out;
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"m.ini", "part.bin"}));
    EXPECT_EQ(dir.read("part.bin"), std::string(0x20000, '\xff'));
}

// A machine file is a regular file within its bounds: anything else is
// refused before it is read whole, by every program, as a file that does not
// parse (pcimatch with 255, since its 1 to 8 count functions).
TEST(MachineFile, FilesPastTheBoundsAndWhatIsNoFileAreRefused) {
    testsupport::TempDir dir;
    // At the bounds exactly: still a machine.
    const std::string longest_line = "registers = f3d0:5a";
    const std::string at_line_bound = kCtl + longest_line + std::string(4096 - longest_line.size(), ' ') + "\n";
    dir.write("edge.ini", at_line_bound + std::string(1024 * 1024 - at_line_bound.size(), '\n'));
    dir.write("long-line.ini", kCtl + "registers = f3d0:5a" + std::string(4096, ' ') + "\n");
    dir.write("big.ini", kCtl + std::string(1024 * 1024, '\n'));
    dir.write("nul.ini", kCtl + std::string(1, '\0') + "\n");
    ASSERT_EQ(::mkfifo(dir.file("fifo.ini").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    struct Case {
        std::string machine, reason;
    };
    const Case cases[] = {
        {"long-line.ini", "long-line.ini:4: line longer than 4096 characters"},
        {"big.ini", "big.ini: larger than 1024 KB"},
        {"nul.ini", "nul.ini:4: not a text file (NUL byte)"},
        {"fifo.ini", "fifo.ini: not a regular file"},  // opened without waiting for a writer
        {"folder", "folder: a folder, not a file"},
        {"/dev/zero", "/dev/zero: not a regular file"},
    };
    struct Program {
        std::string name;
        std::vector<std::string> args;
        int status;
    };
    std::vector<Program> programs = {{"KVX9306FWDL", {"/D"}, 2}, {"pcimatch", {"1e4c", "6070"}, 255}};
    if (::access(testsupport::bin("kvx9306").c_str(), X_OK) == 0) programs.push_back({"kvx9306", {"list"}, 2});
    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        testsupport::RunResult edge = testsupport::run(p.name, p.args, dir.path(), {{"KVX_SIM", "edge.ini"}});
        EXPECT_EQ(edge.err, "") << "a file at both bounds is a machine";
        EXPECT_NE(edge.out, "");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.machine);
            testsupport::RunResult r = testsupport::run(p.name, p.args, dir.path(), {{"KVX_SIM", c.machine}});
            EXPECT_EQ(r.status, p.status);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind(p.name + ": simulated machine: " + c.reason + "\n", 0), 0u) << r.err;
        }
    }
}
