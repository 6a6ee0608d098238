// SPDX-License-Identifier: GPL-2.0-or-later
// A controller bound to a kernel driver: /U and /F unbind it before the
// host's first mailbox request and bind it again when the run ends, in that
// order (seen by strace), whether the update fails (a fake sysfs folder of
// plain files, whose mailbox reads 0xFF) or passes (the sysfs twin).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/twin_case.h"
#include "tests/support/run.h"
#include "tests/support/twin.h"

namespace fs = std::filesystem;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

const std::string kUnbound =
    "KVX9306FWDL: 03:00.0: kernel driver xhci_hcd unbound for this run; it is bound again when the run ends\n";
const std::string kBound = "KVX9306FWDL: 03:00.0: kernel driver xhci_hcd bound again\n";

// A fake sysfs folder: one 607-family controller bound to xhci_hcd, its
// mailbox byte 0xFF (so every request fails at once).
void fake_folder(const TempDir& dir, bool unbind_file) {
    fs::create_directories(dir.file("pci/devices/0000:03:00.0"));
    fs::create_directories(dir.file("pci/drivers/xhci_hcd"));
    std::string config(256, '\0');
    config[0] = 0x4c, config[1] = 0x1e, config[2] = 0x70, config[3] = 0x60;
    config[0xE0] = static_cast<char>(0xFF);
    dir.write("pci/devices/0000:03:00.0/config", config);
    if (unbind_file) dir.write("pci/drivers/xhci_hcd/unbind", "");
    dir.write("pci/drivers/xhci_hcd/bind", "");
    fs::create_symlink("../../drivers/xhci_hcd", dir.file("pci/devices/0000:03:00.0/driver"));
}

// What strace saw, in order: "unbind", "bind", "mailbox" (a config access
// at 0xE0-0xFF) and "config" (any other config access).
std::vector<std::string> events(const std::string& trace) {
    std::vector<std::string> seen;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.find("write(") != std::string::npos && line.find("/unbind>") != std::string::npos)
            seen.push_back("unbind");
        else if (line.find("write(") != std::string::npos && line.find("/bind>") != std::string::npos)
            seen.push_back("bind");
        else if (line.find("/config>") != std::string::npos && line.find("pread64(") != std::string::npos) {
            size_t comma = line.rfind(", ");
            long offset = std::strtol(line.c_str() + comma + 2, nullptr, 10);
            std::string kind = offset >= 0xE0 ? "mailbox" : "config";
            if (seen.empty() || seen.back() != kind) seen.push_back(kind);
        } else if (line.find("/config>") != std::string::npos && line.find("pwrite64(") != std::string::npos) {
            if (seen.empty() || seen.back() != "mailbox") seen.push_back("mailbox");
        }
    }
    return seen;
}

RunResult traced(const std::string& sys, const std::string& cwd, const std::vector<std::string>& args,
                 const std::string& trace_file) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> a{"-f", "-y", "-e", "trace=write,pread64,pwrite64", "-o", trace_file, "-E",
                               std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0",
                               testsupport::bin("KVX9306FWDL")};
    a.insert(a.end(), args.begin(), args.end());
    return testsupport::run(testsupport::which("strace"), a, cwd, {{"KVX_SYSFS_PATH", sys}});
}

struct DriverCase {
    const char* name;
    std::vector<std::string> args;
    std::string out_tail;  // how stdout ends
};

class FailingUpdate : public ::testing::TestWithParam<DriverCase> {};

TEST_P(FailingUpdate, UnbindBeforeTheMailboxBindAfter) {
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const DriverCase& c = GetParam();
    TempDir dir;
    fake_folder(dir, true);
    dir.write("fw.bin", twincase::image(0, 0x1000, 0));
    RunResult r = traced(dir.file("pci"), dir.path(), c.args, dir.file("st.txt"));
    std::vector<std::string> seen = events(dir.read("st.txt"));
    // The scan reads the IDs first (kept for the run, so not read again);
    // the driver goes before the first mailbox access.
    EXPECT_EQ(seen, (std::vector<std::string>{"config", "unbind", "mailbox", "bind"})) << r.out;
    EXPECT_EQ(dir.read("pci/drivers/xhci_hcd/unbind"), "0000:03:00.0");
    EXPECT_EQ(dir.read("pci/drivers/xhci_hcd/bind"), "0000:03:00.0");
    EXPECT_EQ(r.err, kUnbound + kBound);
    EXPECT_NE(r.status, 0);
    ASSERT_GE(r.out.size(), c.out_tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.out_tail.size()), c.out_tail) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FailingUpdate,
    testing::Values(DriverCase{"Update", {"/U", "fw.bin"}, "update failed, UNMATCH (-3)"},
                    DriverCase{"Blank", {"/F"}, "\n update failed, UNMATCH (-3)\n\nBlanking Finished!!!\n"
                                                "wait_write_ready!!, ret = KVXT_IO_ERROR, value[ff]\n"
                                                "\n Blanking failed, RESET fail (-7)\n"}),
    [](const testing::TestParamInfo<DriverCase>& i) { return std::string(i.param.name); });

// A driver that cannot be unbound: the host gets no mailbox request at all
// and counts as failed through the command's own path.
TEST(BoundDriver, DriverThatCannotBeUnboundLeavesTheHostUntouched) {
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    for (const char* cmd : {"/U", "/F"}) {
        SCOPED_TRACE(cmd);
        TempDir dir;
        fake_folder(dir, false);
        dir.write("fw.bin", twincase::image(0, 0x1000, 0));
        RunResult r = traced(dir.file("pci"), dir.path(), {cmd, "fw.bin"}, dir.file("st.txt"));
        std::vector<std::string> seen = events(dir.read("st.txt"));
        EXPECT_EQ(seen, (std::vector<std::string>{"config"}));
        EXPECT_EQ(r.err, "KVX9306FWDL: 03:00.0: kernel driver xhci_hcd is bound and cannot be unbound (" +
                             dir.file("pci") +
                             "/drivers/xhci_hcd/unbind: No such file or directory); this host is not touched\n");
        EXPECT_NE(r.out.find("update failed, UNMATCH (-3)"), std::string::npos) << r.out;
        EXPECT_NE(r.status, 0);
    }
}

// The read-only commands leave drivers alone.
TEST(BoundDriver, ReadOnlyCommandsKeepTheDriver) {
    for (const char* cmd : {"/D", "/C", "/A", "/E", "/B"}) {
        SCOPED_TRACE(cmd);
        TempDir dir;
        fake_folder(dir, true);
        RunResult r = testsupport::run("KVX9306FWDL", {cmd}, dir.path(), {{"KVX_SYSFS_PATH", dir.file("pci")}});
        EXPECT_EQ(dir.read("pci/drivers/xhci_hcd/unbind"), "");
        EXPECT_EQ(r.err.find("kernel driver"), std::string::npos) << r.err;
    }
}

// Through the sysfs twin the blanking passes (the twin takes real time for
// every request, so the short /F): the driver is back afterwards.
TEST(BoundDriver, PassingBlankThroughTheTwin) {
    const std::string& why = testsupport::twin_unavailable();
    if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    dir.write("machine.ini", twincase::controller("03:00.0", "0x6070", "c2 20 10", "64K", "ctl.rom",
                                                  "driver = xhci_hcd\n"));
    dir.write("ctl.rom", twincase::image(0, 0x1000, 0x10000, 1));
    testsupport::Twin twin;
    std::string error;
    ASSERT_TRUE(twin.start(dir.file("machine.ini"), dir.file("sys"), {}, error)) << error;
    RunResult r = traced(dir.file("sys"), dir.path(), {"/F"}, dir.file("st.txt"));
    bool link_back = fs::is_symlink(dir.file("sys/devices/0000:03:00.0/driver"));
    twin.stop();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Blanking Finished!!!\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, kUnbound + kBound);
    EXPECT_TRUE(link_back);
    std::vector<std::string> seen = events(dir.read("st.txt"));
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[1], "unbind");
    EXPECT_EQ(seen.back(), "bind");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "unbind"), 1);
    EXPECT_TRUE(dir.read("ctl.rom") == std::string(0x10000, '\xff'));
}

}  // namespace
