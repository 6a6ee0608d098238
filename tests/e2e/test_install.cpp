// SPDX-License-Identifier: GPL-2.0-or-later
// make install and make uninstall, run through the Makefile into temporary
// DESTDIR folders: what lands where with PREFIX, BINDIR and MANDIR, that the
// installed programs and pages work, and that uninstall leaves the tree
// exactly as it found it. They install from this test's own build folder,
// which is built already (a build of its own would take most of a minute on
// a loaded machine); the folders it was configured with are put back after.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run.h"

using testsupport::bin;
using testsupport::run;
using testsupport::RunResult;
using testsupport::source_path;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kPrograms = {"KVX9306FWDL", "pcimatch", "kvx9306img", "kvx9306sim", "kvx9306"};
const std::map<std::string, std::string> kPages = {
    {"KVX9306FWDL", "man8/KVX9306FWDL.8"}, {"pcimatch", "man8/pcimatch.8"},   {"kvx9306img", "man1/kvx9306img.1"},
    {"kvx9306sim", "man1/kvx9306sim.1"},   {"kvx9306", "man8/kvx9306.8"},
};

// The programs the build folder's last configure builds, from the first
// line of its summary ("built: A B C; left out: ..."), so the test follows
// what make install installs: a program left out by a later configure may
// still lie in bin/, and a configure after this test was built (make demo
// as root installs missing libraries) may build more than it did.
std::vector<std::string> built_programs() {
    std::ifstream summary(fs::path(KVX_BIN_DIR).parent_path().string() + "/kvx-summary.txt");
    std::string line;
    std::getline(summary, line);
    line = line.substr(0, line.find(';'));
    std::istringstream words(line.rfind("built:", 0) == 0 ? line.substr(6) : std::string());
    std::vector<std::string> said;
    for (std::string w; words >> w;) said.push_back(w);
    std::vector<std::string> list;
    for (const auto& p : kPrograms)
        if (std::find(said.begin(), said.end(), p) != said.end()) list.push_back(p);
    return list;
}

// Every path under `root` (files, links and folders), relative, sorted.
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> list;
    if (!fs::exists(root)) return list;
    for (const auto& e : fs::recursive_directory_iterator(root))
        list.push_back(e.path().lexically_relative(root).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
    std::sort(list.begin(), list.end());
    return list;
}

RunResult make(const std::vector<std::string>& args) {
    std::vector<std::string> a{"-C", source_path(""), "--no-print-directory"};
    a.insert(a.end(), args.begin(), args.end());
    return run("/usr/bin/make", a, "/");
}

// The folders of every file in `files`, as tree() names them.
std::vector<std::string> with_folders(std::vector<std::string> files) {
    std::vector<std::string> all = files;
    for (const auto& f : files)
        for (fs::path p = fs::path(f).parent_path(); !p.empty(); p = p.parent_path()) all.push_back(p.string() + "/");
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

// A value of the build folder's CMake cache.
std::string cache_value(const std::string& build, const std::string& key) {
    std::ifstream cache(build + "/CMakeCache.txt");
    for (std::string line; std::getline(cache, line);) {
        if (line.rfind(key + ":", 0) != 0) continue;
        size_t eq = line.find('=');
        if (eq != std::string::npos) return line.substr(eq + 1);
    }
    return "";
}

class Install : public ::testing::Test {
protected:
    static inline const std::string build = fs::path(KVX_BIN_DIR).parent_path().string();
    static inline std::vector<std::string> configured;  // -D options that put the folders back
    // A real install's records, so that its make uninstall still works.
    static inline const std::vector<std::string> records = {"install_manifest.txt", "install_dirs.txt",
                                                            "install_done.txt"};
    static inline TempDir* saved = nullptr;
    static void SetUpTestSuite() {
        for (const char* key : {"CMAKE_INSTALL_PREFIX", "CMAKE_INSTALL_BINDIR", "CMAKE_INSTALL_MANDIR"})
            configured.push_back(std::string("-D") + key + "=" + cache_value(build, key));
        saved = new TempDir;
        for (const auto& r : records)
            if (fs::exists(build + "/" + r)) fs::rename(build + "/" + r, saved->file(r));
    }
    static void TearDownTestSuite() {
        std::vector<std::string> args{"-S", source_path(""), "-B", build};
        args.insert(args.end(), configured.begin(), configured.end());
        RunResult r = run("/usr/bin/cmake", args, "/");
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& rec : records) {
            fs::remove(build + "/" + rec);
            if (fs::exists(saved->file(rec))) fs::copy_file(saved->file(rec), build + "/" + rec);
        }
        delete saved;
    }
    TempDir dir;
    std::vector<std::string> programs = built_programs();
    void SetUp() override {
        if (!fs::exists("/usr/bin/make")) GTEST_SKIP() << "make is not installed";
        if (!fs::exists("/usr/bin/cmake")) GTEST_SKIP() << "cmake is not in /usr/bin";
    }
    // The files an install with these folders (relative to DESTDIR) holds.
    std::vector<std::string> expected(const std::string& bindir, const std::string& mandir,
                                      const std::string& datadir, const std::string& unitdir) const {
        std::vector<std::string> files;
        // The Ansible collection as the source tree has it, without its tests.
        const std::string collection = source_path("contrib/ansible");
        for (const auto& e : fs::recursive_directory_iterator(collection)) {
            const std::string rel = e.path().lexically_relative(collection).string();
            if (e.is_directory() || rel.rfind("tests", 0) == 0 || rel == ".ansible-lint" ||
                rel.find("__pycache__") != std::string::npos)
                continue;
            files.push_back(datadir + "/ansible/collections/ansible_collections/kvx/kvx9306/" + rel);
        }
        if (std::find(programs.begin(), programs.end(), "kvx9306") != programs.end()) {
            files.push_back(unitdir + "/kvx9306-metrics.service");
            files.push_back(unitdir + "/kvx9306-metrics.timer");
            files.push_back(unitdir + "/kvx9306-resume.service");
        }
        // kvx9306's cabinet plugin and kvx9306img-cabinet, in lib/kvx9306
        // beside the programs' folder (a build that left cabinets out may
        // still hold older ones).
        std::ifstream summary(build + "/kvx-summary.txt");
        const std::string said((std::istreambuf_iterator<char>(summary)), std::istreambuf_iterator<char>());
        const bool companion = std::find(programs.begin(), programs.end(), "kvx9306") != programs.end();
        if (companion && fs::exists(build + "/lib/kvx9306/cabinet.so") &&
            said.find("firmware cabinets") == std::string::npos)
            files.push_back((fs::path(bindir).parent_path() / "lib/kvx9306/cabinet.so").string());
        if (std::find(programs.begin(), programs.end(), "kvx9306img") != programs.end() &&
            fs::exists(build + "/lib/kvx9306/kvx9306img-cabinet") && said.find("firmware cabinets") == std::string::npos)
            files.push_back((fs::path(bindir).parent_path() / "lib/kvx9306/kvx9306img-cabinet").string());
        for (const auto& p : programs) {
            files.push_back(bindir + "/" + p);
            files.push_back(mandir + "/" + kPages.at(p));
            files.push_back(datadir + "/bash-completion/completions/" + p);
        }
        files.push_back(mandir + "/man5/9306FW.CFG.5");
        files.push_back(mandir + "/man5/kvx9306-machine.5");
        return with_folders(files);
    }
};

TEST_F(Install, PrefixUsrThenUninstallLeavesNothing) {
    const std::string dest = dir.file("dest");
    RunResult in = make({"install", "BUILD=" + build, "DESTDIR=" + dest, "PREFIX=/usr", "JOBS=4"});
    ASSERT_EQ(in.status, 0) << in.out << in.err;
    EXPECT_EQ(tree(dest), expected("usr/bin", "usr/share/man", "usr/share", "lib/systemd/system"));
    // Ansible finds the installed collection's modules by their full names.
    if (!testsupport::which("ansible-doc").empty()) {
        RunResult doc = run(testsupport::which("ansible-doc"), {"kvx.kvx9306.kvx9306_firmware"}, "/",
                            {{"ANSIBLE_COLLECTIONS_PATH", dest + "/usr/share/ansible/collections"},
                             {"ANSIBLE_HOME", dir.file("ansible-home")},
                             // It reads the installed tree: no __pycache__ left in it for uninstall to find.
                             {"PYTHONDONTWRITEBYTECODE", "1"}});
        EXPECT_EQ(doc.status, 0) << doc.err;
        EXPECT_NE(doc.out.find("> KVX.KVX9306.KVX9306_FIRMWARE"), std::string::npos) << doc.out;
    }
    // The service runs the installed program.
    if (std::find(programs.begin(), programs.end(), "kvx9306") != programs.end()) {
        EXPECT_NE(dir.read("dest/lib/systemd/system/kvx9306-metrics.service").find("ExecStart=/usr/bin/kvx9306 metrics"),
                  std::string::npos);
    }

    // The installed programs are the built ones, executable by everyone.
    for (const auto& p : programs) {
        struct stat st {};
        ASSERT_EQ(stat((dest + "/usr/bin/" + p).c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
    }
    // One completion file, under the first program's name; the others link to it.
    const std::string completions = dest + "/usr/share/bash-completion/completions/";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(completions + "KVX9306FWDL")));
    for (const auto& p : programs) {
        if (p == "KVX9306FWDL") continue;
        ASSERT_TRUE(fs::is_symlink(completions + p)) << p;
        EXPECT_EQ(fs::read_symlink(completions + p), "KVX9306FWDL") << p;
    }
    // The installed program runs (kvx9306img, where CLI11 let it be built).
    if (std::find(programs.begin(), programs.end(), "kvx9306img") != programs.end()) {
        RunResult v = run(dest + "/usr/bin/kvx9306img", {"--version"}, "/");
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.out, "kvx9306img " KVX_VERSION "\n");
    }
    // The installed page is the built one, flash parts and all.
    const std::string page = dir.read("dest/usr/share/man/man8/KVX9306FWDL.8");
    EXPECT_EQ(page.find("@VERSION@"), std::string::npos);
    EXPECT_EQ(page.find("@FLASH_PARTS@"), std::string::npos);
    EXPECT_NE(page.find("GD25Q10/D10B"), std::string::npos);

    RunResult out = make({"uninstall", "BUILD=" + build});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_FALSE(fs::exists(dest)) << "left behind:\n" << ::testing::PrintToString(tree(dest));
}

// A staged install, then a plain one that fails at its first file, then
// uninstall: it removes the staged files, the last install that succeeded,
// and nothing that the failed one found in place (another package's program).
TEST_F(Install, FailedInstallLeavesTheRecordOfTheLastGoodOne) {
    const std::string stage = dir.file("stage");
    const std::string prefix = dir.file("prefix");
    const std::vector<std::string> where{"PREFIX=" + prefix, "MANDIR=" + dir.file("man")};
    std::vector<std::string> args{"install", "BUILD=" + build, "DESTDIR=" + stage, "JOBS=4"};
    args.insert(args.end(), where.begin(), where.end());
    RunResult staged = make(args);
    ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
    ASSERT_FALSE(tree(stage).empty());
    // The plain install's tree: another package's program, and a file where
    // the pages' folder would go, so the install fails at its first file.
    fs::create_directories(prefix + "/bin");
    dir.write("prefix/bin/KVX9306FWDL", "the package's own\n");
    dir.write("man", "in the way\n");
    const std::vector<std::string> before = tree(prefix);
    args = {"install", "BUILD=" + build, "JOBS=4"};
    args.insert(args.end(), where.begin(), where.end());
    RunResult failed = make(args);
    ASSERT_NE(failed.status, 0) << failed.out << failed.err;
    ASSERT_EQ(tree(prefix), before);

    RunResult out = make({"uninstall", "BUILD=" + build});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(tree(prefix), before);
    EXPECT_EQ(dir.read("prefix/bin/KVX9306FWDL"), "the package's own\n");
    EXPECT_EQ(dir.read("man"), "in the way\n");
    EXPECT_FALSE(fs::exists(stage)) << "left behind:\n" << ::testing::PrintToString(tree(stage));
    // Nothing is left to uninstall.
    RunResult again = make({"uninstall", "BUILD=" + build});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out, "make uninstall: nothing to remove: no install from " + build +
                             " is recorded (or it was uninstalled)\n");
}

TEST_F(Install, BinDirAndManDirAndFoldersThatWereThere) {
    // An install tree that already holds other pages and completions.
    const std::string dest = dir.file("dest");
    fs::create_directories(dest + "/usr/local/share/bash-completion/completions");
    fs::create_directories(dest + "/opt/kvx/man/man8");
    dir.write("dest/opt/kvx/man/man8/other.8", ".TH OTHER 8\n");
    const std::vector<std::string> before = tree(dest);

    RunResult in = make({"install", "BUILD=" + build, "DESTDIR=" + dest, "BINDIR=/opt/kvx/bin",
                         "MANDIR=/opt/kvx/man", "JOBS=4"});
    ASSERT_EQ(in.status, 0) << in.out << in.err;
    std::vector<std::string> want = expected("opt/kvx/bin", "opt/kvx/man", "usr/local/share", "usr/local/lib/systemd/system");
    want.insert(want.end(), before.begin(), before.end());
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(tree(dest), want);

    // Another DESTDIR than the install's is refused, and removes nothing.
    RunResult wrong = make({"uninstall", "BUILD=" + build, "DESTDIR=" + dir.file("elsewhere")});
    EXPECT_NE(wrong.status, 0);
    EXPECT_NE(wrong.err.find("DESTDIR"), std::string::npos) << wrong.err;
    EXPECT_EQ(tree(dest), want);

    RunResult out = make({"uninstall", "BUILD=" + build, "DESTDIR=" + dest});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(tree(dest), before);
}

}  // namespace
