// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 after a cut update: the journal, list's "interrupted", resume and
// resume --restore, restore by a backup's side file, and the bad input of
// each (exit 2 for a file that does not parse or whose checksum fails,
// 3 for a device that is not there, 1 for a host that is not the right one),
// nothing written in every refused case.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/fw_images.h"
#include "tests/support/run.h"
#include "tests/support/update_images.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::RunResult;
using testsupport::TempDir;

using testsupport::image;
using testsupport::kNew;
using testsupport::kOld;

std::string controller(const std::string& bdf, const std::string& rom, const std::string& id = "c2 20 11",
                       const std::string& device = "0x6070") {
    return "[pci " + bdf + "]\nvendor = 0x1e4c\ndevice = " + device + "\nflash_id = " + id +
           "\nflash_size = 128K\nrom = " + rom + "\n";
}

// A simulated machine with two 607 hosts holding the old image; the update
// to the new one is cut at a request well inside the first host's write.
struct Rig {
    TempDir dir;
    std::string old_rom, others;
    explicit Rig(const std::string& extra = "") : others(controller("04:00.0", "b.rom") + extra) {
        dir.write("machine.ini", controller("03:00.0", "a.rom") + others);
        dir.write("old.bin", image(kOld, 1));
        dir.write("new.bin", image(kNew, 2));
        dir.write("other.bin", image(kNew, 3));
        EXPECT_EQ(run({"update", "old.bin", "--yes", "--no-backup"}).status, 0);
        old_rom = dir.read("a.rom");
    }
    RunResult run(const std::vector<std::string>& args) const {
        return testsupport::run("kvx9306", args, dir.path(), {{"KVX_SIM", dir.file("machine.ini")}});
    }
    void cut(uint64_t at_request) const {
        const std::string m = dir.read("machine.ini");
        dir.write("machine.ini",
                  controller("03:00.0", "a.rom") + "fault_powercut = " + std::to_string(at_request) + "\n" + others);
        RunResult r = run({"-d", "03:00.0", "update", "new.bin", "--yes", "--backup-dir", "."});
        EXPECT_EQ(r.signal, SIGKILL) << r.out << r.err;
        dir.write("machine.ini", m);
    }
    std::string journal(const std::string& name = "0000_03_00.0.json") const {
        return dir.file("kvx9306-state/journal/" + name);
    }
    // The ROM an uncut update leaves.
    std::string final_rom() const {
        TempDir ref;
        ref.write("machine.ini", controller("03:00.0", "a.rom"));
        ref.write("a.rom", old_rom);
        ref.write("new.bin", dir.read("new.bin"));
        RunResult r = testsupport::run("kvx9306", {"update", "new.bin", "--yes", "--no-backup"}, ref.path(),
                                       {{"KVX_SIM", ref.file("machine.ini")}});
        EXPECT_EQ(r.status, 0);
        return ref.read("a.rom");
    }
    std::string backup() const {
        for (const std::string& n : dir.list())
            if (n.rfind("kvx9306-0000_03_00.0-", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".bin")
                return dir.file(n);
        return "";
    }
};

constexpr uint64_t kInsideTheWrite = 16600;  // after the backup's 16384 reads: inside the erase and program

TEST(Kvx9306Resume, CutUpdateIsShownInterruptedAndFinishedByResume) {
    Rig rig;
    rig.cut(kInsideTheWrite);
    ASSERT_TRUE(fs::exists(rig.journal()));
    const std::string backup = rig.backup();
    ASSERT_FALSE(backup.empty());
    EXPECT_TRUE(fs::exists(backup + ".json"));

    RunResult listed = rig.run({"--json", "list"});
    EXPECT_EQ(listed.status, 0);
    json d = json::parse(listed.out);
    EXPECT_EQ(d["hosts"][0]["result"], "interrupted");
    EXPECT_EQ(d["hosts"][0]["recovery"]["resume"], "kvx9306 -d 0000:03:00.0 resume --yes");
    EXPECT_EQ(d["hosts"][0]["recovery"]["restore"], "kvx9306 -d 0000:03:00.0 restore " + backup + " --yes");
    EXPECT_EQ(d["hosts"][1]["result"], "listed");
    RunResult text = rig.run({"list"});
    EXPECT_NE(text.out.find("    to finish the update: kvx9306 -d 0000:03:00.0 resume --yes\n"), std::string::npos)
        << text.out;

    // Another image must not bury the journaled update unasked.
    const std::string cut_rom = rig.dir.read("a.rom");
    RunResult other = rig.run({"-d", "03:00.0", "update", "other.bin", "--yes", "--no-backup"});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("was cut off on this host; finish it with 'kvx9306 -d 0000:03:00.0 resume --yes'"),
              std::string::npos)
        << other.err;
    EXPECT_TRUE(rig.dir.read("a.rom") == cut_rom);

    RunResult resumed = rig.run({"--json", "resume", "--yes"});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    d = json::parse(resumed.out);
    ASSERT_EQ(d["hosts"].size(), 1u);
    EXPECT_EQ(d["hosts"][0]["result"], "resumed");
    EXPECT_EQ(d["hosts"][0]["firmware_version"], "190301_01_02_04");
    EXPECT_EQ(d["changed"], true);
    EXPECT_TRUE(rig.dir.read("a.rom") == rig.final_rom());
    EXPECT_TRUE(rig.dir.read("b.rom") == rig.old_rom);  // not journaled, not touched
    EXPECT_FALSE(fs::exists(rig.journal()));

    RunResult again = rig.run({"resume", "--yes"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "nothing to resume\n");
    RunResult verify = rig.run({"-d", "03:00.0", "verify", "new.bin"});
    EXPECT_EQ(verify.status, 0) << verify.out;
}

TEST(Kvx9306Resume, TwoCutHostsAreFinishedAtOnce) {
    Rig rig;
    rig.cut(kInsideTheWrite);
    // The second host's own update, cut inside its write too.
    const std::string m = rig.dir.read("machine.ini");
    rig.dir.write("machine.ini", controller("03:00.0", "a.rom") + controller("04:00.0", "b.rom") +
                                     "fault_powercut = " + std::to_string(kInsideTheWrite) + "\n");
    RunResult second = rig.run({"-d", "04:00.0", "update", "new.bin", "--yes", "--backup-dir", "."});
    EXPECT_EQ(second.signal, SIGKILL) << second.out << second.err;
    rig.dir.write("machine.ini", m);
    ASSERT_TRUE(fs::exists(rig.journal()));
    ASSERT_TRUE(fs::exists(rig.journal("0000_04_00.0.json")));

    RunResult bad = rig.run({"--json", "resume", "--yes", "--jobs", "0"});
    EXPECT_EQ(bad.status, 2);
    RunResult resumed = rig.run({"--json", "resume", "--yes", "--jobs", "2"});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    json d = json::parse(resumed.out);
    ASSERT_EQ(d["hosts"].size(), 2u);
    EXPECT_EQ(d["hosts"][0]["result"], "resumed");
    EXPECT_EQ(d["hosts"][1]["result"], "resumed");
    const std::string want = rig.final_rom();
    EXPECT_TRUE(rig.dir.read("a.rom") == want);
    EXPECT_TRUE(rig.dir.read("b.rom") == want);
    EXPECT_FALSE(fs::exists(rig.journal()));
    EXPECT_FALSE(fs::exists(rig.journal("0000_04_00.0.json")));
}

TEST(Kvx9306Resume, RestoreWritesTheJournaledBackupBack) {
    Rig rig;
    rig.cut(kInsideTheWrite);
    RunResult r = rig.run({"--json", "-d", "03:00.0", "resume", "--restore", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["hosts"][0]["result"], "restored");
    EXPECT_TRUE(rig.dir.read("a.rom") == rig.old_rom);
    EXPECT_FALSE(fs::exists(rig.journal()));
}

TEST(Kvx9306Resume, ATornJournalWriteLeavesTheOldEntryOrNone) {
    // What a cut between the temporary file and its rename leaves: the
    // temporary file beside the entry. It is never read as an entry.
    Rig rig;
    rig.cut(kInsideTheWrite);
    const std::string entry = rig.dir.read("kvx9306-state/journal/0000_03_00.0.json");
    rig.dir.write("kvx9306-state/journal/.0000_03_00.0.json.Ab12Cd", entry.substr(0, entry.size() / 2));
    RunResult r = rig.run({"resume", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rig.dir.read("a.rom") == rig.final_rom());
    // A temporary file alone is no entry either.
    rig.dir.write("kvx9306-state/journal/.0000_04_00.0.json.Xy34Zw", "{\"journal\": 1, \"dev");
    RunResult none = rig.run({"resume", "--yes"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "nothing to resume\n");
}

struct BadJournal {
    const char* name;
    std::function<void(const Rig&)> spoil;
    int status;
    const char* message;  // part of the error line
};

class ResumeRefuses : public testing::TestWithParam<BadJournal> {};

TEST_P(ResumeRefuses, NothingWritten) {
    const BadJournal& c = GetParam();
    Rig rig;
    rig.cut(kInsideTheWrite);
    c.spoil(rig);
    const std::string before = rig.dir.read("a.rom");
    for (bool as_json : {false, true}) {
        SCOPED_TRACE(as_json);
        std::vector<std::string> args = {"resume", "--yes"};
        if (as_json) args.insert(args.begin(), "--json");
        RunResult r = rig.run(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string said = as_json ? json::parse(r.out)["errors"].dump() : r.err;
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        EXPECT_TRUE(rig.dir.read("a.rom") == before);
    }
}

void edit_entry(const Rig& rig, const std::function<void(json&)>& f) {
    std::string text = rig.dir.read("kvx9306-state/journal/0000_03_00.0.json");
    json j = json::parse(text);
    f(j);
    rig.dir.write("kvx9306-state/journal/0000_03_00.0.json", j.dump());
}

INSTANTIATE_TEST_SUITE_P(
    Journal, ResumeRefuses,
    testing::Values(
        BadJournal{"entry_does_not_parse",
                   [](const Rig& r) { r.dir.write("kvx9306-state/journal/0000_03_00.0.json", "{\"journal\": 1,"); },
                   2, "0000_03_00.0.json: does not parse"},
        BadJournal{"image_changed",
                   [](const Rig& r) {
                       std::string img = r.dir.read("kvx9306-state/journal/0000_03_00.0.image");
                       img[100] = static_cast<char>(img[100] ^ 1);
                       r.dir.write("kvx9306-state/journal/0000_03_00.0.image", img);
                   },
                   2, "no longer matches its SHA-256"},
        BadJournal{"device_not_there",
                   [](const Rig& r) { edit_entry(r, [](json& j) { j["device"] = "0000:05:00.0"; }); }, 3,
                   "no such device"},
        BadJournal{"another_flash_part",
                   [](const Rig& r) { edit_entry(r, [](json& j) { j["flash_id"] = "ef 40 11"; }); }, 1,
                   "not the journaled device"}),
    [](const testing::TestParamInfo<BadJournal>& i) { return std::string(i.param.name); });

TEST(Kvx9306Restore, BackupGoesBackToItsDeviceOthersNeedForce) {
    Rig rig;
    ASSERT_EQ(rig.run({"-d", "03:00.0", "update", "new.bin", "--yes", "--backup-dir", "."}).status, 0);
    const std::string backup = rig.backup();
    ASSERT_FALSE(backup.empty());
    json side = json::parse(rig.dir.read(fs::path(backup).filename().string() + ".json"));
    EXPECT_EQ(side["device"], "0000:03:00.0");
    EXPECT_EQ(side["part_size"], 131072);
    EXPECT_EQ(side["firmware_version"], "190218_01_02_03");
    EXPECT_EQ(side["flash_id"], "c2 20 11");

    RunResult r = rig.run({"restore", backup, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0000:03:00.0: restored"), std::string::npos) << r.out;
    EXPECT_TRUE(rig.dir.read("a.rom") == rig.old_rom);

    // To the other host: only with --force, and said.
    ASSERT_EQ(rig.run({"-d", "04:00.0", "update", "new.bin", "--yes", "--no-backup"}).status, 0);
    const std::string b_rom = rig.dir.read("b.rom");
    RunResult refused = rig.run({"-d", "04:00.0", "restore", backup, "--yes"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the backup was taken of 0000:03:00.0, not of this device; write it here with --force"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(rig.dir.read("b.rom") == b_rom);
    RunResult forced = rig.run({"-d", "04:00.0", "restore", backup, "--yes", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("writing the backup of 0000:03:00.0 to 0000:04:00.0 (--force)"), std::string::npos);
    EXPECT_TRUE(rig.dir.read("b.rom") == rig.old_rom);
}

TEST(Kvx9306Restore, BadInput) {
    Rig rig(controller("05:00.0", "c.rom", "c2 20 10") + controller("06:00.0", "d.rom", "c8 40 11", "0x7080"));
    ASSERT_EQ(rig.run({"-d", "03:00.0", "backup", "-o", "."}).status, 0);
    const std::string backup = rig.backup();
    const std::string name = fs::path(backup).filename().string();
    const std::string a = rig.dir.read("a.rom");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"no such device", {"-d", "07:00.0", "restore", backup, "--yes"}, 3, "no such device"},
        {"a smaller part", {"-d", "05:00.0", "restore", backup, "--yes"}, 1, "the backup holds 128 KB, the flash part 64 KB"},
        {"another family", {"-d", "06:00.0", "restore", backup, "--yes"}, 1, "the backup is of a 607-family controller"},
        {"two devices", {"-d", "03:00.0", "-d", "04:00.0", "restore", backup, "--yes"}, 2, "at most one"},
        {"no side file", {"restore", rig.dir.file("old.bin"), "--yes"}, 2, "old.bin.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = rig.run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    // A backup whose bytes no longer match its side file, and a side file that does not parse.
    std::string bytes = rig.dir.read(name);
    bytes[7] = static_cast<char>(bytes[7] ^ 0x10);
    rig.dir.write(name, bytes);
    RunResult changed = rig.run({"--json", "restore", backup, "--yes"});
    EXPECT_EQ(changed.status, 2);
    EXPECT_NE(json::parse(changed.out)["errors"][0]["message"].get<std::string>().find("does not match the SHA-256"),
              std::string::npos);
    rig.dir.write(name + ".json", "{\"device\": ");
    RunResult garbled = rig.run({"restore", backup, "--yes"});
    EXPECT_EQ(garbled.status, 2);
    EXPECT_NE(garbled.err.find(name + ".json: does not parse"), std::string::npos) << garbled.err;
    EXPECT_TRUE(rig.dir.read("a.rom") == a);
}

}  // namespace

namespace {

// The 03:00.0 request lines of a trace file, numbered from 1.
std::vector<std::string> requests_of(const std::string& trace) {
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("03:00.0 ", 0) == 0) lines.push_back(line);
    return lines;
}

}  // namespace

// The backup the cut update took goes back: the update's entry ends with
// it (and the run says so), so neither list nor resume brings the new image back.
TEST(Kvx9306Restore, AfterACutUpdateTheRestoreEndsItsJournalEntry) {
    Rig rig;
    rig.cut(kInsideTheWrite);
    const std::string backup = rig.backup();
    ASSERT_FALSE(backup.empty());
    ASSERT_TRUE(fs::exists(rig.journal()));

    RunResult r = rig.run({"--json", "restore", backup, "--yes"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    json d = json::parse(r.out);
    EXPECT_EQ(d["hosts"][0]["result"], "restored");
    const std::string reason = d["hosts"][0]["reason"];
    EXPECT_NE(reason.find("; the update to 190301_01_02_04 cut off on "), std::string::npos) << reason;
    EXPECT_NE(reason.find(" is no longer journaled, so resume will not write it"), std::string::npos) << reason;
    EXPECT_TRUE(rig.dir.read("a.rom") == rig.old_rom);
    EXPECT_FALSE(fs::exists(rig.journal()));
    for (const char* n : {"0000_03_00.0.image", "0000_03_00.0.2.image"})
        EXPECT_FALSE(fs::exists(rig.dir.file(std::string("kvx9306-state/journal/") + n))) << n;

    RunResult listed = rig.run({"--json", "list"});
    EXPECT_EQ(json::parse(listed.out)["hosts"][0]["result"], "listed") << listed.out;
    RunResult resumed = rig.run({"resume", "--yes"});
    EXPECT_EQ(resumed.status, 0);
    EXPECT_EQ(resumed.out, "nothing to resume\n");
    EXPECT_TRUE(rig.dir.read("a.rom") == rig.old_rom);
}

// A backup the journal does not name would bury the cut update unasked:
// refused without --force, nothing written; with it, written and the entry ends.
TEST(Kvx9306Restore, AnotherBackupThanTheJournaledOneNeedsForce) {
    Rig rig;
    rig.cut(kInsideTheWrite);
    const std::string journaled = rig.backup();
    ASSERT_EQ(rig.run({"-d", "03:00.0", "backup", "-o", "cut"}).status, 0);
    std::string other;
    for (const auto& e : fs::directory_iterator(rig.dir.file("cut")))
        if (e.path().extension() == ".bin") other = e.path().string();
    ASSERT_FALSE(other.empty());
    const std::string cut_rom = rig.dir.read("a.rom");

    RunResult refused = rig.run({"restore", other, "--yes"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("an earlier update to 190301_01_02_04 was cut off on this host, and its journal names "
                               "another image than this backup; finish it with 'kvx9306 -d 0000:03:00.0 resume "
                               "--yes', put its own backup back with 'kvx9306 -d 0000:03:00.0 restore " +
                               journaled + " --yes', or write this backup anyway with --force"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(rig.dir.read("a.rom") == cut_rom);
    EXPECT_TRUE(fs::exists(rig.journal()));

    RunResult forced = rig.run({"restore", other, "--yes", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_FALSE(fs::exists(rig.journal()));
    EXPECT_EQ(rig.run({"resume", "--yes"}).out, "nothing to resume\n");
}

// A power cut inside a restore's write: list shows the host interrupted
// with the command that finishes it, and resume writes the backup.
TEST(Kvx9306Restore, ACutRestoreIsShownAndFinishedByResume) {
    Rig rig;
    ASSERT_EQ(rig.run({"-d", "03:00.0", "update", "new.bin", "--yes", "--backup-dir", "."}).status, 0);
    const std::string backup = rig.backup();
    ASSERT_FALSE(backup.empty());
    const std::string updated = rig.dir.read("a.rom");
    const std::string machine = rig.dir.read("machine.ini");

    // The restore once, to learn where its first erase comes.
    RunResult whole = testsupport::run("kvx9306", {"restore", backup, "--yes"}, rig.dir.path(),
                                       {{"KVX_SIM", rig.dir.file("machine.ini")}, {"KVX_SIM_TRACE", rig.dir.file("t")}});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::vector<std::string> reqs = requests_of(rig.dir.read("t"));
    size_t first_erase = 0;
    while (first_erase < reqs.size() && reqs[first_erase].find("ERASE") == std::string::npos) ++first_erase;
    ASSERT_LT(first_erase + 40, reqs.size());
    rig.dir.write("a.rom", updated);

    rig.dir.write("machine.ini", controller("03:00.0", "a.rom") + "fault_powercut = " +
                                     std::to_string(first_erase + 30) + "\n" + rig.others);
    RunResult cut = rig.run({"restore", backup, "--yes"});
    EXPECT_EQ(cut.signal, SIGKILL) << cut.out << cut.err;
    rig.dir.write("machine.ini", machine);
    ASSERT_TRUE(fs::exists(rig.journal()));
    const std::string cut_rom = rig.dir.read("a.rom");
    EXPECT_FALSE(cut_rom == rig.old_rom);

    RunResult listed = rig.run({"--json", "list"});
    json d = json::parse(listed.out);
    EXPECT_EQ(d["hosts"][0]["result"], "interrupted") << listed.out;
    EXPECT_EQ(d["hosts"][0]["recovery"]["resume"], "kvx9306 -d 0000:03:00.0 resume --yes");
    EXPECT_NE(d["hosts"][0]["reason"].get<std::string>().find("a restore from " + backup + " was cut off on "),
              std::string::npos)
        << listed.out;
    RunResult text = rig.run({"list"});
    EXPECT_NE(text.out.find("    to finish the restore: kvx9306 -d 0000:03:00.0 resume --yes\n"), std::string::npos)
        << text.out;
    // An update must not bury it unasked either.
    RunResult other = rig.run({"-d", "03:00.0", "update", "other.bin", "--yes", "--no-backup"});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("an earlier restore from " + backup + " was cut off on this host"), std::string::npos)
        << other.err;
    EXPECT_TRUE(rig.dir.read("a.rom") == cut_rom);

    RunResult resumed = rig.run({"--json", "resume", "--yes"});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    d = json::parse(resumed.out);
    ASSERT_EQ(d["hosts"].size(), 1u);
    EXPECT_EQ(d["hosts"][0]["result"], "restored");
    EXPECT_EQ(d["hosts"][0]["firmware_version"], "190218_01_02_03");
    EXPECT_TRUE(rig.dir.read("a.rom") == rig.old_rom);
    EXPECT_FALSE(fs::exists(rig.journal()));
}

// An update with another image (--force) cut after its image is written and
// before its entry is: the entry in place still finds the image it names,
// so resume finishes the update it describes.
TEST(Kvx9306Resume, ACutBeforeTheNewEntryKeepsTheOldOneWhole) {
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    Rig rig;
    rig.cut(kInsideTheWrite);
    ASSERT_TRUE(fs::exists(rig.journal()));
    const std::string folder = rig.dir.file("kvx9306-state/journal");
    // Every fsync takes a fifth of a second: the kill comes while the new entry is synced.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> args{"-f", "-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:delay_enter=200000",
                                  testsupport::bin("kvx9306"), "-d", "03:00.0", "update", "other.bin", "--yes",
                                  "--force", "--no-backup"};
    std::atomic<bool> sent{false};
    std::thread killer;
    RunResult r = testsupport::run_watched(
        testsupport::which("strace"), args, rig.dir.path(),
        {{"KVX_SIM", rig.dir.file("machine.ini")}, {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}},
        [&](pid_t pid) {
            killer = std::thread([pid, folder, &sent] {
                for (int i = 0; i < 20000 && !sent; ++i) {
                    for (const auto& e : fs::directory_iterator(folder))
                        if (e.path().filename().string().rfind(".0000_03_00.0.json.", 0) == 0) {
                            if (pid_t child = testsupport::child_of(pid)) ::kill(child, SIGKILL);
                            sent = true;
                            break;
                        }
                    ::usleep(500);
                }
            });
        });
    killer.join();
    ASSERT_TRUE(sent.load()) << r.out << r.err;
    RunResult resumed = rig.run({"--json", "resume", "--yes"});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_TRUE(rig.dir.read("a.rom") == rig.final_rom());
    EXPECT_FALSE(fs::exists(rig.journal()));
}
