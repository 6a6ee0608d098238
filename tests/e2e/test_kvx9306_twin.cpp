// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 through the unmodified linux-sysfs back end against a mounted
// sysfs twin: the bound kernel driver in list, unbound only for an update's
// write and bound again after it, the same ROM as on the simulated machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/fw_images.h"
#include "tests/support/run.h"
#include "tests/support/twin.h"

namespace {

using json = nlohmann::json;
using testsupport::RunResult;

const char* kMachine =
    "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\nflash_id = c2 20 10\nflash_size = 64K\nrom = a.rom\n"
    "driver = xhci_hcd\n"
    "\n[pci 04:00.0]\nvendor = 0x1e4c\ndevice = 0x6071\nflash_id = c2 20 11\nflash_size = 128K\nrom = b.rom\n";

std::string image() {
    testsupport::ImageRecipe s;
    s.family = 0;
    s.code_size = 0x400;
    std::vector<uint8_t> v = testsupport::make_image(s);
    return std::string(v.begin(), v.end());
}

class Kvx9306Twin : public testing::Test {
protected:
    testsupport::TempDir dir;
    testsupport::Twin twin;
    void SetUp() override {
        const std::string& why = testsupport::twin_unavailable();
        if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
        dir.write("machine.ini", kMachine);
        dir.write("a.rom", std::string(64 * 1024, '\xff'));
        dir.write("b.rom", std::string(128 * 1024, '\xff'));
        dir.write("fw.bin", image());
        std::string error;
        ASSERT_TRUE(twin.start(dir.file("machine.ini"), dir.file("sys"), {}, error)) << error;
    }
    void TearDown() override { twin.stop(); }
    RunResult run(const std::vector<std::string>& args) const {
        return testsupport::run("kvx9306", args, dir.path(), {{"KVX_SYSFS_PATH", dir.file("sys")}});
    }
    bool bound() const { return ::access(dir.file("sys/devices/0000:03:00.0/driver").c_str(), F_OK) == 0; }
};

TEST_F(Kvx9306Twin, DriverShownAndUnboundOnlyForTheWrite) {
    RunResult l = run({"--json", "list"});
    ASSERT_EQ(l.status, 0) << l.err;
    json d = json::parse(l.out);
    EXPECT_EQ(d["hosts"][0]["driver"], "xhci_hcd");
    EXPECT_EQ(d["hosts"][1]["driver"], nullptr);

    // Reading, planning and verifying leave the driver alone. (Every
    // configuration access through the twin costs a trip through the kernel:
    // the ROM reads stay small.)
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "update", "fw.bin", "--dry-run"},
                                                 {"--json", "-d", "03:00.0", "verify", "fw.bin"}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.err.find("unbound"), std::string::npos) << args[1] << r.err;
        EXPECT_TRUE(bound()) << args[1];
    }

    RunResult u = run({"--json", "-d", "03:00.0", "update", "fw.bin", "--yes"});
    ASSERT_EQ(u.status, 0) << u.err;
    json ud = json::parse(u.out);
    EXPECT_EQ(ud["hosts"][0]["result"], "updated");
    EXPECT_EQ(ud["hosts"][0]["backup"]["size"], 65536);
    EXPECT_EQ(u.err,
              "kvx9306: 03:00.0: kernel driver xhci_hcd unbound for this run; it is bound again when the run ends\n"
              "kvx9306: 03:00.0: kernel driver xhci_hcd bound again\n");
    EXPECT_TRUE(bound());
    // The health check's last item: the driver bound before is bound again.
    const json& checks = ud["hosts"][0]["health"]["checks"];
    ASSERT_FALSE(checks.empty()) << ud["hosts"][0];
    EXPECT_EQ(checks.back()["name"], "driver");
    EXPECT_EQ(checks.back()["passed"], true);
    const std::string img = image();
    EXPECT_TRUE(dir.read("a.rom").substr(0, img.size()) == img);  // a 64 KB part: no second copy

    // Nothing to do: the driver stays bound throughout.
    RunResult again = run({"--json", "-d", "03:00.0", "update", "fw.bin", "--yes"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(json::parse(again.out)["hosts"][0]["result"], "up_to_date");
    EXPECT_EQ(again.err, "");
}

TEST_F(Kvx9306Twin, BothHostsAtOnceThroughTheKernel) {
    // The twin serves both workers' configuration accesses at once; each
    // goes to its own host, and the driver is back when both are done.
    RunResult u = run({"--json", "update", "fw.bin", "--yes", "--no-backup", "--jobs", "2"});
    ASSERT_EQ(u.status, 0) << u.err;
    json d = json::parse(u.out);
    EXPECT_EQ(d["hosts"][0]["result"], "updated");
    EXPECT_EQ(d["hosts"][1]["result"], "updated");
    EXPECT_TRUE(bound());
    const std::string img = image();
    EXPECT_TRUE(dir.read("a.rom").substr(0, img.size()) == img);
    const std::string b = dir.read("b.rom");
    EXPECT_TRUE(b.substr(0, img.size()) == img);
    RunResult v = run({"--json", "verify", "fw.bin", "--jobs", "2"});
    EXPECT_EQ(json::parse(v.out)["hosts"][0]["result"], "equal") << v.out;
    EXPECT_EQ(json::parse(v.out)["hosts"][1]["result"], "equal") << v.out;
}

TEST(TwinMount, CpuMustBeACpuNumber) {
    testsupport::TempDir dir;
    dir.write("machine.ini", kMachine);
    for (const char* bad : {"x", "-1", "", "99999"}) {
        RunResult r = testsupport::run("kvx9306sim", {"mount", "--cpu", bad, "machine.ini", "sys"}, dir.path());
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("not a CPU number"), std::string::npos) << r.err;
    }
}

}  // namespace
