// SPDX-License-Identifier: GPL-2.0-or-later
// Every example of README.md, run exactly as it is written: the blocks
// fenced as ```sh run in order, in one bash, from the top of a copy of the
// checkout, as a user following the README in one terminal would run them
// after building. Each command must succeed (an example that shows a
// failure says so itself, `... || echo "exit status $?"`), and afterwards
// the checkout must hold exactly the files it held before.
//
// Blocks that cannot run on the demo machine (building, installing, real
// hardware) are fenced as ```shell, and synopses as ```text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/twin.h"

using testsupport::run;
using testsupport::RunResult;
using testsupport::source_path;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

struct Block {
    int line;  // of the opening fence
    std::string text;
};

std::vector<Block> sh_blocks(const std::string& readme) {
    std::vector<Block> blocks;
    std::istringstream in(readme);
    std::string line;
    int n = 0;
    Block* open = nullptr;
    bool in_other = false;
    while (std::getline(in, line)) {
        ++n;
        if (line.rfind("```", 0) == 0) {
            if (open) {
                open = nullptr;
            } else if (in_other) {
                in_other = false;
            } else if (line == "```sh") {
                blocks.push_back({n, ""});
                open = &blocks.back();
            } else {
                in_other = true;
            }
            continue;
        }
        if (open) open->text += line + "\n";
    }
    return blocks;
}

// Every file under `root` with its bytes, except what the build made.
std::vector<std::string> snapshot(const std::string& root) {
    std::vector<std::string> list;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (rel == "build/bin" || rel == "build/man") {
            it.disable_recursion_pending();
            continue;
        }
        std::string entry = rel;
        if (it->is_regular_file() && !it->is_symlink()) {
            std::ifstream f(it->path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << f.rdbuf();
            entry += " " + std::to_string(std::hash<std::string>{}(bytes.str()));
        }
        list.push_back(entry);
    }
    std::sort(list.begin(), list.end());
    return list;
}

// A copy of the checkout's files (no build folders, no version control)
// whose build/bin and build/man are the real ones.
void copy_checkout(const std::string& to) {
    const fs::path top = source_path("");
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(top)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("build", 0) == 0 || name == ".git" || name.rfind("obj-", 0) == 0) continue;
        fs::copy(e.path(), fs::path(to) / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    const fs::path bin = fs::path(KVX_BIN_DIR);
    fs::create_directories(fs::path(to) / "build");
    fs::create_directory_symlink(bin, fs::path(to) / "build/bin");
    fs::create_directory_symlink(bin.parent_path() / "man", fs::path(to) / "build/man");
}

TEST(Readme, EveryExampleRunsAsShownAndLeavesNothingInTheCheckout) {
    // The examples use every program; a build that left one out cannot run them.
    for (testsupport::Part p : {testsupport::Part::companion, testsupport::Part::twin})
        if (!testsupport::built(p))
            GTEST_SKIP() << "the README's examples use " << testsupport::part_name(p) << ", which this build left out";
    std::ifstream f(source_path("README.md"));
    std::ostringstream readme;
    readme << f.rdbuf();
    const std::vector<Block> blocks = sh_blocks(readme.str());
    ASSERT_FALSE(blocks.empty());

    TempDir dir;
    const std::string checkout = dir.file("checkout");
    copy_checkout(checkout);
    fs::create_directory(dir.file("home"));
    fs::create_directory(dir.file("tmp"));
    const std::vector<std::string> before = snapshot(checkout);

    // One script: each block announces itself, a failing command names its
    // block and line.
    std::string script = "set -eE -o pipefail\n";
    for (const Block& b : blocks) {
        script += "readme_block=" + std::to_string(b.line) + "\n";
        script += "trap 'echo \"README.md block at line $readme_block: $BASH_COMMAND: exit status $?\" >&2' ERR\n";
        script += b.text;
    }
    RunResult r = run("/bin/bash", {"--norc", "--noprofile", "-c", script}, checkout,
                      {{"HOME", dir.file("home")}, {"TMPDIR", dir.file("tmp")}});
    EXPECT_EQ(r.status, 0) << r.err << "\n--- stdout:\n" << r.out
                           << "\n(blocks fenced as sh are run on the demo machine; fence a block that cannot run "
                              "there as shell)";

    EXPECT_EQ(snapshot(checkout), before) << "the README's examples changed the checkout";
}


// The twin block, pasted into a script, ends the server it started: nothing
// stays mounted and no kvx9306sim is left serving once the script is done.
TEST(Readme, TwinBlockEndsItsServerInAScript) {
    if (!testsupport::twin_unavailable().empty()) GTEST_SKIP() << testsupport::twin_unavailable();
    for (const char* peer : {"/usr/bin/lspci", "/usr/bin/setpci"})
        if (::access(peer, X_OK) != 0) GTEST_SKIP() << peer << " is not installed (Debian: pciutils)";
    std::ifstream f(source_path("README.md"));
    std::ostringstream readme;
    readme << f.rdbuf();
    const std::string text = readme.str();
    const size_t from = text.find("```shell\nmkdir twin\n");
    ASSERT_NE(from, std::string::npos) << "the README's twin block starts with mkdir twin";
    const size_t start = text.find('\n', from) + 1;
    const std::string block = text.substr(start, text.find("```", start) - start);

    TempDir dir;
    fs::copy(source_path("demo/machine.ini"), dir.file("machine.ini"));
    const std::string path = std::string(KVX_BIN_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    // Its output goes to files: a server left running would hold a pipe open.
    RunResult r = run("/bin/bash", {"--norc", "--noprofile", "-e", "-c", "{\n" + block + "} >out.txt 2>err.txt"},
                      dir.path(), {{"PATH", path}, {"KVX_SIM", ""}});
    EXPECT_EQ(r.status, 0) << dir.read("err.txt");
    EXPECT_NE(dir.read("out.txt").find("0c03"), std::string::npos) << dir.read("out.txt");
    std::ifstream mounts("/proc/self/mounts");
    std::ostringstream m;
    m << mounts.rdbuf();
    const bool left = m.str().find(dir.file("twin")) != std::string::npos;
    EXPECT_FALSE(left) << "the twin at " << dir.file("twin") << " is still mounted";
    if (left) run("/bin/fusermount3", {"-u", dir.file("twin")}, dir.path());
}

}  // namespace
