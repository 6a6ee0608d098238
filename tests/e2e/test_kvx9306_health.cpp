// SPDX-License-Identifier: GPL-2.0-or-later
// The check of every host after its write: the JSON's health object, a
// controller that does not come back after its reset, and the simulated
// machine's boot from the ROM (boot = rom).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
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

// --rollback-on-failure over the simulator's faults: every card ends either
// updated and healthy or rolled back to its backup, which flashrom, as an
// outside reader, finds byte for byte in the ROM; never neither unsaid.
TEST(Kvx9306Health, RollbackOnFailureEndsUpdatedOrBackOnTheBackup) {
    const std::string flashrom = testsupport::which("flashrom");
    const std::string fw = image(kNew), old = image(kOld, 2);
    std::string before = old + old;
    before.resize(128 * K, '\xff');
    struct Case {
        const char* what;
        std::string extra;
        std::string result;
        std::string reason;  // a piece of it
    };
    const std::vector<Case> cases = {
        {"no fault", "", "updated", ""},
        {"flaky control byte", "fault_flaky = 40\n", "updated", ""},
        {"every write attempt corrupted", "fault_corrupt_program = 5\n", "rolled_back",
         "update failed: Data not match (-6), first difference at 0x00000; rolled back: the backup "},
        {"the rollback corrupted too", "fault_corrupt_program = 10\n", "failed",
         "; the rollback to the backup failed too (write failed: Data not match (-6)); put the old ROM back with "
         "'kvx9306 -d 0000:03:00.0 restore "},
        {"the controller does not come back", "fault_noboot = 1\n", "failed",
         "the check after the write failed: the controller does not answer within 5 s of its reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench rig({ctl(c.extra)});
        rig.set_rom(0, before);
        rig.dir.write("fw.bin", fw);
        std::filesystem::create_directory(rig.dir.file("bk"));
        const std::map<std::string, std::string> env{{"KVX_STATE_DIR", rig.dir.file("state")}};
        RunResult u = rig.companion(
            {"--json", "update", "fw.bin", "--yes", "--backup-dir", "bk", "--rollback-on-failure"}, env);
        EXPECT_EQ(u.status, c.result == "updated" ? 0 : 1) << u.out;
        const json h = json::parse(u.out)["hosts"][0];
        EXPECT_EQ(h["result"], c.result) << h["reason"];
        if (!c.reason.empty()) {
            EXPECT_NE(h["reason"].get<std::string>().find(c.reason), std::string::npos) << h["reason"];
        }
        const std::string backup = h["backup"]["path"];
        EXPECT_TRUE(rig.dir.read("bk/" + backup.substr(backup.rfind('/') + 1)) == before);
        if (c.result == "updated") {
            EXPECT_EQ(h["health"]["passed"], true);
        } else if (c.result == "rolled_back") {
            EXPECT_EQ(h["rollback_health"]["passed"], true) << h;
            EXPECT_TRUE(rig.rom(0) == before);
            EXPECT_FALSE(h.contains("recovery")) << h;
            EXPECT_EQ(h["firmware_version"], "190218_01_02_03");
            // The history keeps the rollback beside the failed update.
            const json history = json::parse(rig.dir.read("state/history.json"))["entries"];
            ASSERT_EQ(history.size(), 2u) << history;
            EXPECT_EQ(history[0]["kind"], "update");
            EXPECT_EQ(history[1]["kind"], "rollback");
            // Its journal entry ended: nothing is left to resume.
            RunResult r = rig.companion({"--json", "resume", "--yes"}, env);
            EXPECT_EQ(json::parse(r.out)["note"], "nothing to resume") << r.out;
            // The records count it by what failed, and list says so.
            RunResult m = rig.companion({"metrics"}, env);
            EXPECT_NE(m.out.find("# TYPE kvx9306_rollbacks_total counter\n"
                                 "kvx9306_rollbacks_total{device=\"0000:03:00.0\",reason=\"verify\"} 1\n"),
                      std::string::npos)
                << m.out;
            EXPECT_NE(m.out.find("kvx9306_last_update_success{device=\"0000:03:00.0\"} 0\n"), std::string::npos);
            RunResult l = rig.companion({"list"}, env);
            EXPECT_NE(l.out.find("    last update: rolled back (the update to 200115_50_01_02 failed; the backup was "
                                 "written back)\n"),
                      std::string::npos)
                << l.out;
            EXPECT_EQ(json::parse(rig.companion({"--json", "list"}, env).out)["hosts"][0]["last_update"]["result"],
                      "rolled_back");
            // A second rollback adds to the count.
            RunResult again = rig.companion({"--json", "update", "fw.bin", "--yes", "--backup-dir", "bk",
                                             "--rollback-on-failure", "--events", "events.jsonl"},
                                            env);
            EXPECT_EQ(json::parse(again.out)["hosts"][0]["result"], "rolled_back") << again.out;
            // Its progress events show the rollback as a phase of its own, and end on its result.
            std::istringstream lines(rig.dir.read("events.jsonl"));
            bool rollback_phase = false;
            json last;
            for (std::string line; std::getline(lines, line);) {
                last = json::parse(line);
                if (last.value("phase", "") == "rollback") rollback_phase = true;
            }
            EXPECT_TRUE(rollback_phase) << rig.dir.read("events.jsonl");
            EXPECT_EQ(last.value("result", ""), "rolled_back") << last;
            EXPECT_NE(rig.companion({"metrics"}, env)
                          .out.find("kvx9306_rollbacks_total{device=\"0000:03:00.0\",reason=\"verify\"} 2\n"),
                      std::string::npos);
            if (flashrom.empty()) {
                std::printf("flashrom is not installed: the outside reader's verdict is skipped\n");
            } else {
                RunResult v = testsupport::run(
                    flashrom,
                    {"-p", "dummy:emulate=VARIABLE_SIZE,size=131072,image=" + rig.dir.file(fwmachine::rom_name(rig.ctls[0])),
                     "-v", backup},
                    rig.dir.path());
                EXPECT_NE(v.out.find("VERIFIED."), std::string::npos) << v.out << v.err;
            }
        } else {
            EXPECT_TRUE(h.contains("recovery")) << h;
        }
    }
}

// A resumed update that fails again goes back to the journaled backup.
TEST(Kvx9306Health, ResumeRollsBackToTheJournaledBackup) {
    const std::string fw = image(kNew), old = image(kOld, 2);
    std::string before = old + old;
    before.resize(128 * K, '\xff');
    // Cut during the programming of the image, after the backup and the journal.
    Bench rig({ctl("fault_powercut = 16916\n")});
    rig.set_rom(0, before);
    rig.dir.write("fw.bin", fw);
    std::filesystem::create_directory(rig.dir.file("bk"));
    const std::map<std::string, std::string> env{{"KVX_STATE_DIR", rig.dir.file("state")}};
    RunResult cut = rig.companion({"--json", "update", "fw.bin", "--yes", "--backup-dir", "bk"}, env);
    ASSERT_EQ(cut.status, 137) << cut.out << cut.err;
    ASSERT_FALSE(rig.rom(0) == before) << "the cut came before the write";
    // Every attempt of the resumed write corrupted (one programming run
    // each), the rollback's write not.
    rig.dir.write("machine.ini", fwmachine::machine({ctl("fault_corrupt_program = 5\n")}));
    EXPECT_EQ(rig.companion({"resume", "--yes", "--restore", "--rollback-on-failure"}, env).status, 2);
    RunResult r = rig.companion({"--json", "resume", "--yes", "--rollback-on-failure"}, env);
    EXPECT_EQ(r.status, 1) << r.out;
    const json h = json::parse(r.out)["hosts"][0];
    EXPECT_EQ(h["result"], "rolled_back") << h;
    EXPECT_NE(h["reason"].get<std::string>().find("; rolled back: the journaled backup "), std::string::npos) << h;
    EXPECT_EQ(h["rollback_health"]["passed"], true) << h;
    EXPECT_TRUE(rig.rom(0) == before);
    RunResult again = rig.companion({"--json", "resume", "--yes"}, env);
    EXPECT_EQ(json::parse(again.out)["note"], "nothing to resume") << again.out;
}

// A power cut during the rollback: resume finishes it, to the backup.
TEST(Kvx9306Health, ACutRollbackIsFinishedByResumeToTheBackup) {
    const std::string fw = image(kNew), old = image(kOld, 2);
    std::string before = old + old;
    before.resize(128 * K, '\xff');
    // Request 38016 is in the rollback's programming run (every attempt of
    // the update corrupted, then the backup written back).
    Bench rig({ctl("fault_corrupt_program = 5\nfault_powercut = 38016\n")});
    rig.set_rom(0, before);
    rig.dir.write("fw.bin", fw);
    std::filesystem::create_directory(rig.dir.file("bk"));
    const std::map<std::string, std::string> env{{"KVX_STATE_DIR", rig.dir.file("state")}, {"KVX_SIM_TRACE", ""}};
    RunResult cut = rig.companion({"update", "fw.bin", "--yes", "--backup-dir", "bk", "--rollback-on-failure"}, env);
    ASSERT_EQ(cut.status, 137) << cut.out << cut.err;
    ASSERT_FALSE(rig.rom(0) == before);
    rig.dir.write("machine.ini", fwmachine::machine({ctl()}));
    RunResult r = rig.companion({"--json", "resume", "--yes"}, env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(json::parse(r.out)["hosts"][0]["firmware_version"], "190218_01_02_03") << r.out;
    EXPECT_TRUE(rig.rom(0) == before);
}

TEST(Kvx9306Health, RollbackNeedsTheBackup) {
    Bench rig({ctl()});
    rig.dir.write("fw.bin", image(kNew));
    const std::string old = rig.rom(0);
    RunResult u = rig.companion({"update", "fw.bin", "--yes", "--no-backup", "--rollback-on-failure"});
    EXPECT_EQ(u.status, 2);
    EXPECT_EQ(u.out, "");
    EXPECT_NE(u.err.find("--rollback-on-failure writes back the backup that --no-backup leaves out"),
              std::string::npos)
        << u.err;
    EXPECT_EQ(rig.trace(), "");
    EXPECT_TRUE(rig.rom(0) == old);
}

}  // namespace
