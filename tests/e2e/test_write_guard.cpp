// SPDX-License-Identifier: GPL-2.0-or-later
// The write guard of the real back ends on a fake sysfs folder of plain
// files: no command writes a byte into a function whose vendor ID is not
// 0x1E4C, says so once, and fails as for a /P address where nothing answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fw_images.h"
#include "tests/support/run.h"

using testsupport::run;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

// Config bytes of a function: its IDs, a pattern elsewhere, an idle mailbox byte.
std::string config_bytes(uint16_t vendor, uint16_t device) {
    std::string b(256, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    b[0] = static_cast<char>(vendor & 0xFF);
    b[1] = static_cast<char>(vendor >> 8);
    b[2] = static_cast<char>(device & 0xFF);
    b[3] = static_cast<char>(device >> 8);
    b[0xE0] = 0;
    return b;
}

std::string guard_line(const std::string& bdf, uint16_t vendor) {
    char v[8];
    std::snprintf(v, sizeof v, "%04x", vendor);
    return "KVX9306FWDL: linux-sysfs: " + bdf + ": its vendor ID is 0x" + v +
           ", not 0x1e4c; it is not a supported controller, so its configuration writes are dropped\n";
}

struct Folder {
    TempDir dir;
    std::string function_dir = dir.file("pci/devices/0000:00:03.0");
    explicit Folder(const std::string& config) {
        std::filesystem::create_directories(function_dir);
        dir.write("pci/devices/0000:00:03.0/config", config);
        auto image = testsupport::make_image({});
        dir.write("fw.bin", std::string(image.begin(), image.end()));
    }
    RunResult run(const std::vector<std::string>& args) const {
        return testsupport::run("KVX9306FWDL", args, dir.path(), {{"KVX_SYSFS_PATH", dir.file("pci")}});
    }
    std::string config() const { return dir.read("pci/devices/0000:00:03.0/config"); }
};

struct GuardCase {
    uint16_t vendor, device;
    std::vector<std::string> args;
    bool writes_tried;  // the command gets as far as a mailbox write
};

class WriteGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(WriteGuard, ForeignFunctionKeepsEveryByte) {
    const GuardCase& c = GetParam();
    const std::string before = config_bytes(c.vendor, c.device);
    Folder folder(before);
    std::vector<std::string> args{"/P", "0:3:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = folder.run(args);
    EXPECT_EQ(folder.config(), before);
    EXPECT_EQ(r.err, c.writes_tried ? guard_line("00:03.0", c.vendor) : "");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("PASS"), std::string::npos) << r.out;
    EXPECT_EQ(std::vector<std::string>{"config"},
              [&] {
                  std::vector<std::string> names;
                  for (const auto& e : std::filesystem::directory_iterator(folder.function_dir))
                      names.push_back(e.path().filename().string());
                  return names;
              }());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, WriteGuard,
    testing::Values(GuardCase{0x8086, 0x1234, {"/E"}, true}, GuardCase{0x8086, 0x1234, {"/D"}, true},
                    GuardCase{0x8086, 0x1234, {"/B"}, true},
                    // A device ID of ours on another vendor's function: every ROM command tries.
                    GuardCase{0x8086, 0x6070, {"/U", "fw.bin"}, true}, GuardCase{0x10ec, 0x7080, {"/F"}, true},
                    GuardCase{0x8086, 0x6072, {"/C"}, true}, GuardCase{0x8086, 0x708c, {"/A"}, true},
                    // Another device ID: /U skips the host before any mailbox request.
                    GuardCase{0x8086, 0x1234, {"/U", "fw.bin"}, false},
                    // A function reading all ones at offset 0x00 is no controller either.
                    GuardCase{0xffff, 0x6070, {"/E"}, true}));

// After the dropped write the function answers as one that is not there,
// so the command's own failure path is that of a /P address where nothing
// answers: the same lines and status.
TEST(WriteGuardFailure, SameAsAnAbsentFunction) {
    Folder folder(config_bytes(0x8086, 0x1234));
    RunResult foreign = folder.run({"/P", "0:3:0", "/E"});
    RunResult absent = folder.run({"/P", "0:5:0", "/E"});
    std::string expected = absent.out;
    for (size_t at; (at = expected.find("Device:0x05")) != std::string::npos;) expected.replace(at, 11, "Device:0x03");
    EXPECT_EQ(foreign.out, expected);
    EXPECT_EQ(foreign.status, absent.status);
    EXPECT_EQ(absent.status, 255);
    EXPECT_EQ(absent.err, "");
}

}  // namespace
