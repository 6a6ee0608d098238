// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306sim capture, tested by capturing a mounted twin: it reads only
// (nothing but READ_MEMORY requests, ROMs as they were), and the capture
// answers /D, /V /C, /E and /B as the original does and rehearses /U with
// the original's output. About 10 s: the ROMs are read through the kernel.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "tests/e2e/twin_case.h"

namespace {

using testsupport::run;
using testsupport::TempDir;
using testsupport::Twin;
using twincase::image;

// A bridge with a driver, a 607 controller with its image, a 708 controller
// with a blank part; both parts of 64 KB.
const std::string kMachine =
    "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\nclass = 0x060000\nrevision = 0x02\ndriver = bridge_drv\n"
    "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6071\nrevision = 0x01\nsubsystem_vendor = 0x1e4c\n"
    "subsystem = 0x9306\nlink_status = 0x12\ndriver = xhci_hcd\nflash_id = c2 20 10\nflash_size = 64K\n"
    "rom = a.rom\nchip_byte = 0x11\nregisters = f3d0:5a fa94:3c f201:01 f3fb:0f f281:02 f3d1:03 e241:2a\n"
    "[pci 04:00.1]\nvendor = 0x1e4c\ndevice = 0x708c\nflash_id = ef 30 10\nflash_size = 64K\nrom = b.rom\n"
    "fw_version = 21 07 08 70 01 00\nsubsystem_vendor = 0xabcd\nsubsystem = 0x00ef\n";

std::string rom_a() { return image(0, 0x1000, 0x10000, 5); }
std::string rom_b() { return std::string(0x10000, '\xff'); }

void write_original(const TempDir& dir) {
    dir.write("machine.ini", kMachine);
    dir.write("a.rom", rom_a());
    dir.write("b.rom", rom_b());
}

testsupport::RunResult tool(const TempDir& dir, const std::string& machine, const std::vector<std::string>& args) {
    return run("KVX9306FWDL", args, dir.path(),
               {{"KVX_SIM", machine}, {"KVX_LOCK_FILE", dir.file("run.lock")}});
}

class Capture : public testing::Test {
protected:
    TempDir orig;  // the machine that is captured
    TempDir out;   // the capture
    Twin twin;
    void SetUp() override {
        const std::string& why = testsupport::twin_unavailable();
        if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
        write_original(orig);
        std::string error;
        ASSERT_TRUE(twin.start(orig.file("machine.ini"), orig.file("sys"), {{"KVX_SIM_TRACE", orig.file("trace.txt")}},
                               error))
            << error;
    }
    testsupport::RunResult capture(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"capture"};
        args.insert(args.end(), more.begin(), more.end());
        return run("kvx9306sim", args, out.path(),
                   {{"KVX_SYSFS_PATH", orig.file("sys")}, {"KVX_LOCK_FILE", out.file("run.lock")}});
    }
    void TearDown() override { twin.stop(); }
};

TEST_F(Capture, ReadsOnlyAndTheCaptureAnswersAndRehearsesAsTheOriginal) {
    auto r = capture({"cap"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "00:00.0: 8086:1237\n03:00.0: controller, MXIC MX25L(V)512(C), 64 KB ROM in 03-00-0.rom\n"
              "04:00.1: controller, WinBond W25X05CL, 64 KB ROM in 04-00-1.rom\n"
              "captured 3 function(s) into cap/machine.ini\n")
        << r.err;
    ASSERT_EQ(twin.stop(), 0);

    // Nothing but reads reached the controllers; the ROMs are as they were.
    std::istringstream trace(twincase::requests_of(orig.read("trace.txt")));
    int reads = 0;
    for (std::string line; std::getline(trace, line);) {
        EXPECT_NE(line.find(" READ_MEMORY "), std::string::npos) << line;
        ++reads;
    }
    EXPECT_GT(reads, 2 * 8192);  // both ROMs, 8 bytes a request
    EXPECT_TRUE(orig.read("a.rom") == rom_a());
    EXPECT_TRUE(orig.read("b.rom") == rom_b());
    EXPECT_TRUE(out.read("cap/03-00-0.rom") == rom_a());
    EXPECT_TRUE(out.read("cap/04-00-1.rom") == rom_b());
    std::string ini = out.read("cap/machine.ini");
    EXPECT_NE(ini.find("[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\nheader_type = 0x00\nclass = 0x060000\n"
                       "revision = 0x02\nsubsystem_vendor = 0x0000\nsubsystem = 0x0000\ndriver = bridge_drv\n"),
              std::string::npos)
        << ini;
    EXPECT_NE(ini.find("flash_id = ef 30 10\n"), std::string::npos) << ini;

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"/D"}, {"/V", "/C"}, {"/E"}, {"/B"}}) {
        auto a = tool(orig, orig.file("machine.ini"), args);
        auto b = tool(out, out.file("cap/machine.ini"), args);
        EXPECT_EQ(b.out, a.out) << args[0];
        EXPECT_EQ(b.status, a.status) << args[0];
    }
    // The original still holds its ROMs (/C protects, changes nothing).
    EXPECT_TRUE(orig.read("a.rom") == rom_a());

    // The rehearsal of an update prints what the real run prints.
    const std::string fw = image(0, 0x1000, 0x10000, 9);
    orig.write("fw.bin", fw);
    out.write("cap/fw.bin", fw);
    auto real = run("KVX9306FWDL", {"/U", "fw.bin"}, orig.path(),
                    {{"KVX_SIM", orig.file("machine.ini")}, {"KVX_LOCK_FILE", orig.file("run.lock")}});
    auto rehearsal = run("KVX9306FWDL", {"/U", "fw.bin"}, out.file("cap"),
                         {{"KVX_SIM", out.file("cap/machine.ini")}, {"KVX_LOCK_FILE", out.file("run.lock")}});
    EXPECT_EQ(rehearsal.out, real.out);
    EXPECT_EQ(rehearsal.status, real.status);
    EXPECT_TRUE(out.read("cap/03-00-0.rom") == orig.read("a.rom"));
}

TEST_F(Capture, DeviceTakesOneFunction) {
    auto r = capture({"--device", "00:00.0", "one"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "00:00.0: 8086:1237\ncaptured 1 function(s) into one/machine.ini\n");
    // Nothing there is a controller: said, and the function still written.
    EXPECT_EQ(r.err, "kvx9306sim: capture: no supported controller (vendor 0x1e4c, device 0x6070-0x6072, 0x7080 or "
                     "0x708c) among them: the machine file holds the other functions only\n");
    std::string ini = out.read("one/machine.ini");
    EXPECT_NE(ini.find("[pci 00:00.0]"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("[pci 03:00.0]"), std::string::npos) << ini;
    EXPECT_EQ(out.list(), (std::vector<std::string>{"one", "run.lock"}));
    EXPECT_FALSE(out.exists("one/03-00-0.rom"));
}

TEST_F(Capture, RefusesBadArgumentsAndNeverOverwrites) {
    auto r = capture({"--device", "4:0", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--device wants BB:DD.F"), std::string::npos) << r.err;
    r = capture({"--device", "09:00.0", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no function 09:00.0"), std::string::npos) << r.err;
    EXPECT_FALSE(out.exists("x/machine.ini"));
    ::mkdir(out.file("old").c_str(), 0755);
    out.write("old/machine.ini", "keep me\n");
    r = capture({"old"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(out.read("old/machine.ini"), "keep me\n");
    EXPECT_EQ(r.out, "");
}

// Root writes the capture: not through a link another user planted, nor
// into a folder of another user, who could put a link in its place.
TEST_F(Capture, IntoAnotherUsersPlaceIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    std::filesystem::create_directories(out.file("target"));
    std::filesystem::create_directory_symlink(out.file("target"), out.file("link"));
    ASSERT_EQ(::lchown(out.file("link").c_str(), 65534, 65534), 0);
    ::mkdir(out.file("theirs").c_str(), 0755);
    ASSERT_EQ(::chown(out.file("theirs").c_str(), 65534, 65534), 0);
    auto r = capture({out.file("link")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kvx9306sim: capture: the folder " + out.file("link") +
                         " is a symbolic link of user 65534, neither this user (0) nor root; remove it so that a run "
                         "can make the folder itself\n");
    EXPECT_TRUE(std::filesystem::is_empty(out.file("target")));
    r = capture({"theirs"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kvx9306sim: capture: the folder theirs belongs to user 65534, neither this user (0) nor root; "
                     "remove it or give it to this user\n");
    EXPECT_TRUE(std::filesystem::is_empty(out.file("theirs")));
}

}  // namespace
