// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306sim dump and import: lspci -F reads what dump writes, a twin shows
// the same bytes to lspci -xxx, and import turns a dump back into a machine
// with the same configuration header.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <cstdio>

#include "tests/support/run.h"
#include "tests/support/twin.h"

namespace {

using testsupport::run;
using testsupport::TempDir;

const std::string kMachine =
    "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\nclass = 0x060000\nrevision = 0x02\nheader_type = 0x80\n"
    "[pci 00:01.0]\nvendor = 0x8086\ndevice = 0x7010\nheader_type = 0x01\n"
    "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\nrevision = 0x01\nsubsystem_vendor = 0x1e4c\n"
    "subsystem = 0x9306\nlink_status = 0x12\nfw_version = 19 02 18 01 02 03\n"
    "[pci 1f:1f.7]\nvendor = 0x1e4c\ndevice = 0x708c\nclass = 0x0c0320\nsubsystem_vendor = 0xabcd\n";

bool have_lspci() { return std::system("command -v lspci >/dev/null 2>&1") == 0; }

std::string row(const std::string& offset, const std::string& bytes) { return offset + ": " + bytes + "\n"; }
const std::string kZeros = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

TEST(Dump, WritesEveryFunctionInTheLspciFormat) {
    TempDir dir;
    dir.write("machine.ini", "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\nrevision = 0x01\n"
                             "subsystem_vendor = 0x1e4c\nsubsystem = 0x9306\nlink_status = 0x12\n");
    auto r = run("kvx9306sim", {"dump", "machine.ini"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = "03:00.0 0c03: 1e4c:6070 (rev 01)\n" +
                       row("00", "4c 1e 70 60 00 00 00 00 01 30 03 0c 00 00 00 00") + row("10", kZeros) +
                       row("20", "00 00 00 00 00 00 00 00 00 00 00 00 4c 1e 06 93") + row("30", kZeros);
    for (const char* o : {"40", "50", "60", "70", "80"}) want += row(o, kZeros);
    want += row("90", "00 00 12 00 00 00 00 00 00 00 00 00 00 00 00 00");
    for (const char* o : {"a0", "b0", "c0", "d0", "e0", "f0"}) want += row(o, kZeros);
    EXPECT_EQ(r.out, want + "\n");
}

// A dump only reads: a controller's missing ROM file stays missing.
TEST(Dump, MakesNoRomFile) {
    TempDir dir;
    dir.write("machine.ini", kMachine);
    auto r = run("kvx9306sim", {"dump", "machine.ini"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.list(), std::vector<std::string>{"machine.ini"});
}

TEST(Dump, LspciReadsTheDumpBackAsItWasWritten) {
    if (!have_lspci()) GTEST_SKIP() << "lspci is not installed";
    TempDir dir;
    dir.write("machine.ini", kMachine);
    auto d = run("kvx9306sim", {"dump", "machine.ini"}, dir.path());
    ASSERT_EQ(d.status, 0) << d.err;
    dir.write("dump.txt", d.out);
    auto l = run("/usr/bin/lspci", {"-n", "-xxx", "-F", dir.file("dump.txt")}, dir.path());
    EXPECT_EQ(l.out, d.out);
    l = run("/usr/bin/lspci", {"-n", "-F", dir.file("dump.txt")}, dir.path());
    EXPECT_EQ(l.out,
              "00:00.0 0600: 8086:1237 (rev 02)\n00:01.0 0000: 8086:7010\n03:00.0 0c03: 1e4c:6070 (rev 01)\n"
              "1f:1f.7 0c03: 1e4c:708c\n");
}

TEST(Dump, TheTwinShowsLspciTheBytesOfTheDump) {
    const std::string& why = testsupport::twin_unavailable();
    if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
    if (!have_lspci()) GTEST_SKIP() << "lspci is not installed";
    TempDir dir;
    dir.write("machine.ini", kMachine);
    auto d = run("kvx9306sim", {"dump", "machine.ini"}, dir.path());
    testsupport::Twin twin;
    std::string error;
    ASSERT_TRUE(twin.start(dir.file("machine.ini"), dir.file("sys"), {}, error)) << error;
    auto l = run("/usr/bin/lspci", {"-n", "-xxx", "-A", "linux-sysfs", "-O", "sysfs.path=" + dir.file("sys")},
                 dir.path());
    EXPECT_EQ(l.out, d.out);
    EXPECT_EQ(twin.stop(), 0);
}

TEST(Import, RoundTripKeepsTheConfigurationHeader) {
    TempDir dir;
    dir.write("machine.ini", kMachine);
    auto d1 = run("kvx9306sim", {"dump", "machine.ini"}, dir.path());
    dir.write("dump.txt", d1.out);
    auto m = run("kvx9306sim", {"import", "dump.txt"}, dir.path());
    ASSERT_EQ(m.status, 0) << m.err;
    TempDir other;
    other.write("machine.ini", m.out);
    auto d2 = run("kvx9306sim", {"dump", "machine.ini"}, other.path());
    ASSERT_EQ(d2.status, 0) << d2.err << m.out;
    EXPECT_EQ(d2.out, d1.out) << m.out;
    // Controllers get the default flash keys and say what a dump cannot hold.
    EXPECT_NE(m.out.find("[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\nheader_type = 0x00\nclass = 0x0c0330\n"
                         "revision = 0x01\nsubsystem_vendor = 0x1e4c\nsubsystem = 0x9306\nlink_status = 0x12\n"
                         "# A dump holds"),
              std::string::npos)
        << m.out;
    EXPECT_NE(m.out.find("flash_id = c2 20 11\nflash_size = 128K\n"), std::string::npos) << m.out;
    // A bridge's 0x2C is no sub-ID: the import leaves it out.
    EXPECT_NE(m.out.find("[pci 00:01.0]\nvendor = 0x8086\ndevice = 0x7010\nheader_type = 0x01\nclass = 0x000000\n"
                         "revision = 0x00\n\n"),
              std::string::npos)
        << m.out;
}

TEST(Import, TakesAShortDumpWithDomainsFromStandardInput) {
    TempDir dir;
    std::string dump = "0000:05:00.0 USB controller: some name [0c03]: 1e4c:7080 (rev 03)\n" +
                       row("00", "4c 1e 80 70 06 04 10 00 03 30 03 0c 10 00 00 00") + row("10", kZeros) +
                       row("20", "00 00 00 00 00 00 00 00 00 00 00 00 4c 1e 01 00") + row("30", kZeros) + "\n";
    auto r = run("kvx9306sim", {"import", "-"}, dir.path(), {}, dump);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("[pci 05:00.0]\nvendor = 0x1e4c\ndevice = 0x7080\nheader_type = 0x00\nclass = 0x0c0330\n"
                         "revision = 0x03\nsubsystem_vendor = 0x1e4c\nsubsystem = 0x0001\n"
                         "# the dump stops before the link byte"),
              std::string::npos)
        << r.out;
    dir.write("machine.ini", r.out);
    auto d = run("kvx9306sim", {"dump", "machine.ini"}, dir.path());
    EXPECT_EQ(d.status, 0) << d.err;
}

// What pciutils writes besides -xxx: the extended space of -xxxx (offsets of
// three digits past 0xff) and the detail lines of -v, with or without -n.
TEST(Import, ReadsLspciExtendedAndVerboseDumps) {
    if (!have_lspci()) GTEST_SKIP() << "lspci is not installed";
    TempDir dir;
    dir.write("machine.ini", kMachine);
    auto d = run("kvx9306sim", {"dump", "machine.ini"}, dir.path());
    ASSERT_EQ(d.status, 0) << d.err;
    dir.write("dump.txt", d.out);
    // The same functions with 4096 bytes each, as lspci -xxxx reads them.
    std::string big;
    for (size_t at = 0, end; at < d.out.size(); at = end + 1) {
        end = d.out.find('\n', at);
        std::string line = d.out.substr(at, end - at);
        if (line.rfind("f0:", 0) == 0) {
            big += line + "\n";
            for (unsigned off = 0x100; off < 0x1000; off += 0x10) {
                char o[8];
                std::snprintf(o, sizeof o, "%03x", off);
                big += row(o, off == 0x100 ? "01 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00" : kZeros);
            }
        } else {
            big += line + "\n";
        }
    }
    dir.write("big.txt", big);
    const std::vector<std::vector<std::string>> forms = {
        {"-n", "-xxxx", "-F", dir.file("big.txt")},
        {"-xxxx", "-F", dir.file("big.txt")},
        {"-v", "-xxx", "-F", dir.file("dump.txt")},
        {"-n", "-vv", "-xxx", "-F", dir.file("dump.txt")},
        {"-v", "-xxxx", "-F", dir.file("big.txt")},
    };
    for (const auto& args : forms) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        auto l = run("/usr/bin/lspci", args, dir.path());
        ASSERT_EQ(l.status, 0) << l.err;
        dir.write("lspci.txt", l.out);
        auto m = run("kvx9306sim", {"import", "lspci.txt"}, dir.path());
        ASSERT_EQ(m.status, 0) << m.err << l.out;
        TempDir other;
        other.write("machine.ini", m.out);
        auto again = run("kvx9306sim", {"dump", "machine.ini"}, other.path());
        EXPECT_EQ(again.out, d.out) << m.out;
    }
}

// The driver lspci -v names becomes the function's driver.
TEST(Import, TakesTheDriverOfAVerboseDump) {
    TempDir dir;
    const std::string dump = "05:00.0 USB controller [0c03]: Device [1e4c:7080] (rev 03) (prog-if 30 [XHCI])\n"
                             "\tSubsystem: Device [1e4c:0001]\n\tFlags: bus master, fast devsel, latency 0, IRQ 16\n"
                             "\tCapabilities: [50] Power Management version 3\n\t\tFlags: PMEClk- DSI-\n"
                             "\tKernel driver in use: xhci_hcd\n\tKernel modules: xhci_pci\n" +
                             row("00", "4c 1e 80 70 06 04 10 00 03 30 03 0c 10 00 00 00") + row("10", kZeros) +
                             row("20", "00 00 00 00 00 00 00 00 00 00 00 00 4c 1e 01 00") + row("30", kZeros) + "\n";
    auto r = run("kvx9306sim", {"import", "-"}, dir.path(), {}, dump);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("subsystem = 0x0001\ndriver = xhci_hcd\n"), std::string::npos) << r.out;
    dir.write("machine.ini", r.out);
    auto d = run("kvx9306sim", {"dump", "machine.ini"}, dir.path());
    EXPECT_EQ(d.status, 0) << d.err;
}

struct BadDump {
    const char* name;
    std::string text;
    std::string error;
};

TEST(Import, BadDumpsEndWithStatus2AndPrintNothing) {
    const std::string head = "03:00.0 0c03: 1e4c:6070\n";
    std::string four_rows = row("00", kZeros) + row("10", kZeros) + row("20", kZeros) + row("30", kZeros);
    for (const BadDump& c : {
             BadDump{"garbage", "hello\n", "dump.txt:1: neither a function's header line nor a data line"},
             BadDump{"data first", row("00", kZeros), "dump.txt:1: data line before any function's header line"},
             BadDump{"short row", head + "00: 4c 1e\n", "dump.txt:2: expected 16 hexadecimal bytes"},
             BadDump{"rows out of order", head + row("10", kZeros), "dump.txt:2: expected the line of offset 0x00"},
             BadDump{"too few bytes", head + row("00", kZeros),
                     "dump.txt:1: the function's dump has fewer than 64 bytes"},
             BadDump{"other domain", "0001:03:00.0 0c03: 1e4c:6070\n" + four_rows,
                     "dump.txt:1: a machine file holds PCI domain 0000 only"},
             BadDump{"twice", head + four_rows + head + four_rows, "dump.txt:6: function dumped twice"},
             BadDump{"indented first", "\tFlags: fast devsel\n", "dump.txt:1: indented line before any function's header line"},
             BadDump{"past the space", head + [&] {
                          std::string all;
                          for (unsigned off = 0; off <= 0x1000; off += 0x10) {
                              char o[8];
                              std::snprintf(o, sizeof o, off < 0x100 ? "%02x" : "%03x", off);
                              all += row(o, kZeros);
                          }
                          return all;
                      }(), "dump.txt:258: a line past the 4096 bytes of a configuration space"},
         }) {
        TempDir dir;
        dir.write("dump.txt", c.text);
        auto r = run("kvx9306sim", {"import", "dump.txt"}, dir.path());
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
    }
    TempDir dir;
    auto r = run("kvx9306sim", {"import", "missing.txt"}, dir.path());
    EXPECT_EQ(r.status, 2);
    r = run("kvx9306sim", {"dump", "missing.ini"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

}  // namespace
