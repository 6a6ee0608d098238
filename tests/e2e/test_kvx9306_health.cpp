// SPDX-License-Identifier: GPL-2.0-or-later
// The check of every host after its write: the JSON's health object, a
// controller that does not come back after its reset, and the simulated
// machine's boot from the ROM (boot = rom).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"

namespace {

using fwmachine::Bench;
using fwmachine::Ctl;
using json = nlohmann::json;
using testsupport::RunResult;
constexpr uint32_t K = 1024;

Ctl ctl(const std::string& extra = "") {
    Ctl c;
    c.flash_id = "c2 20 11";  // 128 KB
    c.flash_size = 128 * K;
    c.extra = extra;
    return c;
}

std::string image(const std::array<uint8_t, 6>& v, uint8_t seed = 1) {
    testsupport::ImageRecipe s;
    s.version = v;
    s.seed = seed;
    return fwmachine::bytes(testsupport::make_image(s));
}
const std::array<uint8_t, 6> kNew{0x20, 0x01, 0x15, 0x50, 0x01, 0x02};
const std::array<uint8_t, 6> kOld{0x19, 0x02, 0x18, 0x01, 0x02, 0x03};

std::vector<std::string> check_names(const json& health) {
    std::vector<std::string> out;
    for (const json& c : health["checks"]) out.push_back(c["name"]);
    return out;
}

TEST(Kvx9306Health, EveryWrittenHostCarriesItsChecks) {
    Bench rig({ctl("boot = rom\n")});
    rig.dir.write("fw.bin", image(kNew));
    rig.dir.write("9306FW.CFG", "[Cust]\nSVID = 1e4c\nSSID = 0x0042\n");
    RunResult u = rig.companion({"--json", "update", "fw.bin", "--yes", "--no-backup", "--config", "9306FW.CFG"});
    ASSERT_EQ(u.status, 0) << u.out << u.err;
    const json h = json::parse(u.out)["hosts"][0];
    EXPECT_EQ(h["result"], "updated");
    EXPECT_EQ(h["health"]["passed"], true);
    EXPECT_TRUE(h["health"]["back_after_ms"].is_number_unsigned()) << h["health"];
    EXPECT_EQ(check_names(h["health"]),
              (std::vector<std::string>{"mailbox", "rom", "boot_copy", "running_version", "ids", "subsystem_ids"}));
    for (const json& c : h["health"]["checks"]) {
        EXPECT_EQ(c["passed"], true) << c;
        EXPECT_TRUE(c["detail"].is_null()) << c;
    }
    EXPECT_EQ(h["firmware_version"], "200115_50_01_02");
    // A host that is not written has no health object.
    RunResult again = rig.companion({"--json", "update", "fw.bin", "--yes", "--no-backup", "--config", "9306FW.CFG"});
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_FALSE(json::parse(again.out)["hosts"][0].contains("health"));
}

TEST(Kvx9306Health, AControllerThatDoesNotComeBackFailsTheUpdate) {
    Bench rig({ctl("fault_noboot = 1\n")});
    rig.dir.write("fw.bin", image(kNew));
    const std::map<std::string, std::string> env{{"KVX_STATE_DIR", rig.dir.file("state")}};
    RunResult u = rig.companion({"--json", "update", "fw.bin", "--yes", "--backup-dir", "."}, env);
    EXPECT_EQ(u.status, 1) << u.out;
    const json h = json::parse(u.out)["hosts"][0];
    EXPECT_EQ(h["result"], "failed");
    EXPECT_EQ(h["health"]["passed"], false);
    EXPECT_TRUE(h["health"]["back_after_ms"].is_null());
    ASSERT_EQ(h["health"]["checks"].size(), 1u);
    EXPECT_EQ(h["health"]["checks"][0]["name"], "mailbox");
    const std::string why = h["reason"];
    EXPECT_EQ(why.rfind("the check after the write failed: the controller does not answer within 5 s of its reset", 0),
              0u)
        << why;
    EXPECT_NE(why.find("finish it with 'kvx9306 -d 0000:03:00.0 resume --yes' or put the old ROM back with "
                       "'kvx9306 -d 0000:03:00.0 restore "),
              std::string::npos)
        << why;
    EXPECT_FALSE(h["recovery"].is_null());
}

TEST(Kvx9306Health, BootFromTheRomRunsTheFirstValidCopyOrNothing) {
    const std::string a = image(kNew), b = image(kOld, 2);
    std::string broken = a;
    broken[0x200] = static_cast<char>(broken[0x200] ^ 0x01);
    struct Case {
        const char* what;
        std::string rom;
        std::string extra;
        std::string version;
    };
    auto with = [](std::string at0, const std::string& at64k) {
        at0.resize(64 * K, '\xff');
        std::string rom = at0 + at64k;
        rom.resize(128 * K, '\xff');
        return rom;
    };
    const std::vector<Case> cases = {
        {"the copy at 0", with(a, b), "boot = rom\n", "200115_50_01_02"},
        {"the copy at 0x10000", with(broken, b), "boot = rom\n", "190218_01_02_03"},
        {"no valid copy: no firmware", with(broken, broken), "boot = rom\nfw_version = 11 22 33 44 55 66\n",
         "000000_00_00_00"},
        {"without the key: fw_version", with(broken, b), "fw_version = 11 22 33 44 55 66\n", "112233_44_55_66"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench rig({ctl(c.extra)});
        rig.set_rom(0, c.rom);
        RunResult l = rig.companion({"--json", "list"});
        ASSERT_EQ(l.status, 0) << l.out << l.err;
        EXPECT_EQ(json::parse(l.out)["hosts"][0]["firmware_version"], c.version);
    }
}

}  // namespace
