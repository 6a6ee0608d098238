// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306's state folder (the journal, the last-update records) is trusted
// only when no other user may change it: a journal entry tells resume what
// to write to a controller. A folder open to others, another user's folder
// or another user's link in its place is refused with a line that says how
// to mend it, nothing is written, and nothing is read from it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fw_images.h"
#include "tests/support/run.h"
#include "tests/support/update_images.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::RunResult;
using testsupport::TempDir;

constexpr uid_t kOtherUser = 65534;

using testsupport::image;
using testsupport::kNew;
using testsupport::kOld;

std::string controller(const std::string& extra = "") {
    return "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\nflash_id = c2 20 11\nflash_size = 128K\nrom = a.rom\n" +
           extra;
}

// One 607 host holding the old image; the state folder is the simulated
// machine's own, kvx9306-state beside the machine file.
struct Rig {
    TempDir dir;
    std::string old_rom;
    Rig() {
        dir.write("machine.ini", controller());
        dir.write("old.bin", image(kOld, 1));
        dir.write("new.bin", image(kNew, 2));
        EXPECT_EQ(run({"update", "old.bin", "--yes", "--no-backup"}).status, 0);
        old_rom = dir.read("a.rom");
    }
    RunResult run(const std::vector<std::string>& args) const {
        return testsupport::run("kvx9306", args, dir.path(), {{"KVX_SIM", dir.file("machine.ini")}});
    }
    // An update cut off inside its write (after the reading of the old ROM):
    // the journal keeps its entry.
    void cut() const {
        dir.write("machine.ini", controller("fault_powercut = 16600\n"));
        RunResult r = run({"update", "new.bin", "--yes", "--no-backup"});
        EXPECT_EQ(r.signal, SIGKILL) << r.out << r.err;
        dir.write("machine.ini", controller());
    }
    std::string state() const { return dir.file("kvx9306-state"); }
};

// Ways a folder can be open to another user, each with the line that says so.
struct Spoil {
    const char* name;
    bool needs_root;
    // Spoils `folder` (which exists); returns the expected line, @ for the folder.
    std::string (*apply)(const std::string& folder, const TempDir& dir);
};

const Spoil kSpoils[] = {
    {"world_writable", false,
     [](const std::string& f, const TempDir&) {
         ::chmod(f.c_str(), 0777);
         return std::string("the folder @ has mode 0777, which lets other users change what is in it; only its "
                            "owner may write it (chmod go-w @)");
     }},
    {"group_writable", false,
     [](const std::string& f, const TempDir&) {
         ::chmod(f.c_str(), 0775);
         return std::string("the folder @ has mode 0775, which lets other users change what is in it; only its "
                            "owner may write it (chmod go-w @)");
     }},
    {"another_users", true,
     [](const std::string& f, const TempDir&) {
         EXPECT_EQ(::chown(f.c_str(), kOtherUser, kOtherUser), 0);
         return std::string("the folder @ belongs to user 65534, neither this user (0) nor root; remove it or give "
                            "it to this user");
     }},
    {"planted_link", true,
     [](const std::string& f, const TempDir& d) {
         // Another user's link in its place, to a folder holding the same files.
         const std::string moved = d.file("planted");
         fs::rename(f, moved);
         fs::create_directory_symlink(moved, f);
         EXPECT_EQ(::lchown(f.c_str(), kOtherUser, kOtherUser), 0);
         return std::string("the folder @ is a symbolic link of user 65534, neither this user (0) nor root; remove "
                            "it so that a run can make the folder itself");
     }},
};

std::string with_path(std::string line, const std::string& path) {
    for (size_t at; (at = line.find('@')) != std::string::npos;) line.replace(at, 1, path);
    return line;
}

// Resume takes nothing from a journal another user may have written; once
// the folder is mended the same entry is finished.
TEST(Kvx9306StateFolder, ResumeReadsNoJournalOthersMayChange) {
    for (const Spoil& s : kSpoils) {
        for (const char* folder : {"", "/journal"}) {
            SCOPED_TRACE(std::string(s.name) + " " + folder);
            if (s.needs_root && ::geteuid() != 0) continue;
            Rig rig;
            rig.cut();
            const std::string path = rig.state() + folder;
            ASSERT_TRUE(fs::exists(rig.state() + "/journal/0000_03_00.0.json"));
            const std::string cut_rom = rig.dir.read("a.rom");
            const std::string line = with_path(s.apply(path, rig.dir), path);
            RunResult r = rig.run({"resume", "--yes"});
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_EQ(r.err, "kvx9306: " + line + "; no journal entry is read from it, nothing written\n");
            RunResult j = rig.run({"--json", "resume", "--yes"});
            EXPECT_EQ(j.status, 2);
            EXPECT_EQ(json::parse(j.out)["errors"][0]["message"],
                      line + "; no journal entry is read from it, nothing written")
                << j.out;
            EXPECT_TRUE(rig.dir.read("a.rom") == cut_rom);
            // Mended: the entry counts again.
            if (fs::is_symlink(path)) {
                fs::remove(path);
                fs::rename(rig.dir.file("planted"), path);
            }
            ::chown(path.c_str(), 0, 0);
            ::chmod(path.c_str(), 0755);
            RunResult mended = rig.run({"resume", "--yes"});
            EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
            EXPECT_FALSE(rig.dir.read("a.rom") == cut_rom);
        }
    }
}

// An update needs a journal no other user may change: without one it writes nothing.
TEST(Kvx9306StateFolder, UpdateWritesNothingWithoutATrustedJournal) {
    for (const Spoil& s : kSpoils) {
        SCOPED_TRACE(s.name);
        if (s.needs_root && ::geteuid() != 0) continue;
        Rig rig;
        fs::create_directories(rig.state());
        const std::string line = with_path(s.apply(rig.state(), rig.dir), rig.state());
        RunResult r = rig.run({"--json", "update", "new.bin", "--yes", "--no-backup"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("the journal could not be written (" + line + "); not written"), std::string::npos)
            << r.out;
        EXPECT_TRUE(rig.dir.read("a.rom") == rig.old_rom);
        if (fs::exists(rig.dir.file("planted"))) {
            EXPECT_TRUE(fs::is_empty(rig.dir.file("planted/journal")));  // the link's target got no entry
        }
    }
}

// Given as a --state-dir of the user's own: a folder this user made is
// used; one open to others is refused the same way.
TEST(Kvx9306StateFolder, ChosenStateFolder) {
    Rig rig;
    const std::string mine = rig.dir.file("my-state");
    ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
    RunResult ok = rig.run({"--state-dir", mine, "update", "new.bin", "--yes", "--no-backup"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(fs::exists(mine + "/last-update/0000_03_00.0.json"));
    EXPECT_EQ(fs::status(mine + "/journal").permissions(), fs::perms(0755));
    ::chmod(mine.c_str(), 0777);
    RunResult refused = rig.run({"--state-dir", mine, "update", "old.bin", "--yes", "--no-backup"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the folder " + mine + " has mode 0777"), std::string::npos) << refused.err;
}

// metrics reads the update records and the journal of the state folder:
// one refused is said once, and the run ends 1 with the file still written.
TEST(Kvx9306StateFolder, MetricsSayOnceThatTheFolderIsNotRead) {
    Rig rig;
    ASSERT_TRUE(fs::exists(rig.state() + "/last-update"));
    ::chmod(rig.state().c_str(), 0777);
    RunResult r = rig.run({"--json", "metrics"});
    EXPECT_EQ(r.status, 1) << r.err;
    const json d = json::parse(r.out);
    ASSERT_EQ(d["errors"].size(), 1u) << r.out;
    EXPECT_EQ(d["errors"][0]["message"],
              with_path("the folder @ has mode 0777, which lets other users change what is in it; only its owner may "
                        "write it (chmod go-w @); nothing in it is read",
                        rig.state()));
}

// Root's state folder stays readable: another user's list still shows the
// host whose update was cut off, as before the folder was judged.
TEST(Kvx9306StateFolder, AnotherUserReadsRootsStateFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    const std::string setpriv = testsupport::which("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
    Rig rig;
    rig.cut();
    ::chmod(rig.dir.path().c_str(), 0755);
    RunResult r = testsupport::run(
        setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", testsupport::bin("kvx9306"), "--json", "list"},
        rig.dir.path(), {{"KVX_SIM", rig.dir.file("machine.ini")}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const json d = json::parse(r.out);
    EXPECT_EQ(d["hosts"][0]["result"], "interrupted") << r.out;
    EXPECT_EQ(d["errors"].size(), 0u) << r.out;
}

}  // namespace

namespace {

// A folder above the state or backup folder that another user may change:
// they could put another folder in its place between a run's check and its
// writes. Each makes `above` (a folder, or a link to one) and returns the
// line that refuses a folder `path` below it.
struct Above {
    const char* name;
    bool needs_root;
    void (*make)(const std::string& above, const TempDir& dir);
    std::string (*line)(const std::string& above, const std::string& path);
};

const Above kAbove[] = {
    {"open_to_others", false,
     [](const std::string& a, const TempDir&) {
         fs::create_directory(a);
         ::chmod(a.c_str(), 0777);
     },
     [](const std::string& a, const std::string& p) {
         return "the folder " + a + " above " + p +
                " has mode 0777, which lets other users put another folder in its place; only its owner may write "
                "it (chmod go-w " + a + ", or chmod +t " + a + " for a shared one)";
     }},
    {"another_users", true,
     [](const std::string& a, const TempDir&) {
         fs::create_directory(a);
         EXPECT_EQ(::chown(a.c_str(), kOtherUser, kOtherUser), 0);
     },
     [](const std::string& a, const std::string& p) {
         return "the folder " + a + " above " + p +
                " belongs to user 65534, neither this user (0) nor root, who could put another folder in its "
                "place; use a folder whose parents belong to this user or root";
     }},
    {"another_users_link", true,
     [](const std::string& a, const TempDir& d) {
         fs::create_directory(d.file("real"));
         fs::create_directory_symlink(d.file("real"), a);
         EXPECT_EQ(::lchown(a.c_str(), kOtherUser, kOtherUser), 0);
     },
     [](const std::string& a, const std::string& p) {
         return a + " on the way to " + p +
                " is a symbolic link of user 65534, neither this user (0) nor root, who could point it elsewhere; "
                "use a path without it";
     }},
};

}  // namespace

// The state and backup folders are refused when a folder above them is one
// another user may change, even though they are this user's own: nothing
// is written, and nothing is read from them.
TEST(Kvx9306StateFolder, AFolderAboveThatAnotherUserMayChangeIsRefused) {
    for (const Above& a : kAbove) {
        SCOPED_TRACE(a.name);
        if (a.needs_root && ::geteuid() != 0) continue;
        Rig rig;
        const std::string above = rig.dir.file("above");
        a.make(above, rig.dir);
        const std::string state = above + "/state";
        ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);

        const std::string line = a.line(above, state);
        RunResult r = rig.run({"--state-dir", state, "--json", "update", "new.bin", "--yes", "--no-backup"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("the journal could not be written (" + line + "); not written"), std::string::npos)
            << r.out;
        EXPECT_TRUE(rig.dir.read("a.rom") == rig.old_rom);
        EXPECT_TRUE(fs::is_empty(state));

        RunResult resumed = rig.run({"--state-dir", state, "resume", "--yes"});
        EXPECT_EQ(resumed.status, 2) << resumed.out << resumed.err;
        EXPECT_EQ(resumed.err, "kvx9306: " + line + "; no journal entry is read from it, nothing written\n");

        const std::string backups = above + "/backups";
        RunResult backed = rig.run({"update", "new.bin", "--yes", "--backup-dir", backups});
        EXPECT_EQ(backed.status, 2) << backed.out << backed.err;
        EXPECT_NE(backed.err.find("--backup-dir: " + a.line(above, backups)), std::string::npos) << backed.err;
        EXPECT_TRUE(rig.dir.read("a.rom") == rig.old_rom);
        EXPECT_FALSE(fs::exists(backups));
    }
}
