// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 for a person at a terminal: backup folders that do not exist yet
// are made (mode 0700, parents too), a path that cannot become a folder is
// refused before any device is touched, and a list without any supported
// controller says so on stderr.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fw_images.h"
#include "tests/support/run.h"

namespace {

using testsupport::run;
using testsupport::RunResult;
using testsupport::TempDir;

const char* kMachine =
    "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\nflash_id = c2 20 11\nflash_size = 128K\nrom = a.rom\n";

unsigned mode_of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
}

struct Sim {
    TempDir dir;
    std::map<std::string, std::string> env;
    Sim() {
        dir.write("machine.ini", kMachine);
        dir.write("a.rom", std::string(128 * 1024, '\xff'));
        testsupport::ImageRecipe s;
        s.code_size = 0x400;
        auto img = testsupport::make_image(s);
        dir.write("fw.bin", std::string(img.begin(), img.end()));
        env = {{"KVX_SIM", dir.file("machine.ini")}};
    }
};

TEST(Kvx9306Folders, MissingBackupFoldersAreMadePrivate) {
    struct Case {
        std::vector<std::string> args;
        std::string folder;  // relative to the run's folder
    };
    const std::vector<Case> cases = {
        {{"backup", "--output", "backups"}, "backups"},
        {{"backup", "-o", "var/backups/kvx/"}, "var/backups/kvx"},
        {{"update", "fw.bin", "--yes", "--backup-dir", "pre/update"}, "pre/update"},
    };
    for (const Case& c : cases) {
        Sim sim;
        RunResult r = run("kvx9306", c.args, sim.dir.path(), sim.env);
        EXPECT_EQ(r.status, 0) << c.folder << ": " << r.err;
        const std::string folder = sim.dir.file(c.folder);
        EXPECT_EQ(mode_of(folder), 0700u) << c.folder;
        // Every folder the run made is private, not only the last.
        const std::string top = sim.dir.file(c.folder.substr(0, c.folder.find('/')));
        EXPECT_EQ(mode_of(top), 0700u) << c.folder;
        auto files = files_in(folder);
        ASSERT_EQ(files.size(), 2u) << c.folder;  // the backup and its side file
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files[1], files[0] + ".json");
        EXPECT_EQ(files[0].rfind("kvx9306-0000_03_00.0-", 0), 0u) << files[0];
        EXPECT_EQ(sim.dir.read(c.folder + "/" + files[0]).size(), 128u * 1024) << c.folder;
        // The side file names the chip as flashrom knows it, for a recovery
        // with an external programmer.
        const std::string side = sim.dir.read(c.folder + "/" + files[1]);
        EXPECT_NE(side.find("\"flashrom_chip\": \"MX25L1005(C)/MX25L1006E\""), std::string::npos) << side;
        EXPECT_NE(side.find("\"flashrom_chip_size\": 131072"), std::string::npos) << side;
    }
}

TEST(Kvx9306Folders, AnExistingFolderKeepsItsMode) {
    Sim sim;
    std::filesystem::create_directory(sim.dir.file("shared"));
    ::chmod(sim.dir.file("shared").c_str(), 0755);
    RunResult r = run("kvx9306", {"backup", "-o", "shared"}, sim.dir.path(), sim.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(sim.dir.file("shared")), 0755u);
    EXPECT_EQ(files_in(sim.dir.file("shared")).size(), 2u);  // the backup and its side file
}

// A path through a file cannot become a folder: refused with status 2
// before the lock or any device, and the ROM file is as it was.
TEST(Kvx9306Folders, APathThroughAFileIsRefusedFirst) {
    Sim sim;
    sim.dir.write("plain", "x");
    const std::string rom = sim.dir.read("a.rom");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"backup", "-o", "plain/sub"},
          std::vector<std::string>{"update", "fw.bin", "--yes", "--backup-dir", "plain/sub"},
          std::vector<std::string>{"backup", "-o", "plain"}}) {
        RunResult r = run("kvx9306", args, sim.dir.path(), sim.env);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_NE(r.err.find("plain"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << args.back();
    }
    EXPECT_EQ(sim.dir.read("a.rom"), rom);
    EXPECT_EQ(sim.dir.read("plain"), "x");
}

TEST(Kvx9306Folders, AnEmptyListSaysSoOnStderr) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("sys/devices"));
    const std::map<std::string, std::string> env = {{"KVX_SYSFS_PATH", dir.file("sys")}};
    RunResult r = run("kvx9306", {"list"}, dir.path(), env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kvx9306: no supported controller found\n");
    r = run("kvx9306", {"--json", "list"}, dir.path(), env);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\"hosts\": []"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "kvx9306: no supported controller found\n");
}

}  // namespace
