// SPDX-License-Identifier: GPL-2.0-or-later
// make demo's script on this build folder: a line before the build, one after it, then
// the tour at once; the full build log in a file; exit 0; the checkout and
// the demo machine file untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/run.h"

using testsupport::run;
using testsupport::RunResult;
using testsupport::source_path;

namespace fs = std::filesystem;

namespace {

std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(Demo, OneLineAboutTheBuildThenTheTour) {
    const std::string build = fs::path(KVX_BIN_DIR).parent_path().string();
    const std::string machine = read(source_path("demo/machine.ini"));
    RunResult r = run("/bin/sh", {source_path("demo/run-demo.sh"), "--build", build, "--jobs", "2"}, "/");
    // Without CLI11 (a normal user cannot install it) there is no kvx9306img
    // to build the tour's images: one line says so.
    if (!fs::exists(std::string(KVX_BIN_DIR) + "/kvx9306img")) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kvx9306img was not built (libcli11-dev missing; make deps installs it): the tour needs its "
                         "images\n");
        GTEST_SKIP() << "kvx9306img is not built (CLI11): the tour needs its images";
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The first line says the build is under way and where its log goes,
    // before anything slow starts.
    const std::string building = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(building, "building the programs in " + build + " (full log: " + build + "/build.log)");
    r.out.erase(0, building.size() + 1);
    // As root on a machine that lacks a package, the one line saying what was
    // installed comes next.
    if (r.out.rfind("installed:", 0) == 0) r.out.erase(0, r.out.find('\n') + 1);
    const std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(first.rfind("built KVX9306FWDL pcimatch kvx9306img", 0), 0u) << first;
    EXPECT_NE(first.find("(full log: " + build + "/build.log)"), std::string::npos) << first;
    // The tour follows at once: the empty line and the first step's heading.
    EXPECT_EQ(r.out.substr(first.size(), 8), "\n\n===== ") << r.out.substr(0, 300);
    EXPECT_TRUE(fs::exists(build + "/build.log"));
    EXPECT_NE(read(build + "/build.log").find("Built target"), std::string::npos);

    // Every step ran and the tour ended with the blanked ROMs failing /C.
    EXPECT_NE(r.out.find("PASS!!"), std::string::npos);
    EXPECT_NE(r.out.find("Verify Finished!!!"), std::string::npos);
    EXPECT_NE(r.out.find("$ '" + std::string(KVX_BIN_DIR) + "/KVX9306FWDL' /C\n"), std::string::npos);
    // kvx9306's tour: list, backup, a dry run, the update, verify, --json.
    const bool companion = testsupport::built(testsupport::Part::companion);
    if (companion) {
        for (const char* step : {"kvx9306' list 2>&1\n", "kvx9306' backup --output backups", "--dry-run 2>&1\n",
                                 "kvx9306' verify fw607.bin", "kvx9306' --json -d 03:00.0 list | "})
            EXPECT_NE(r.out.find(step), std::string::npos) << step;
        EXPECT_NE(r.out.find("0000:01:00.0: updated, 190218_01_02_03 -> 190218_01_02_04\n"), std::string::npos);
        EXPECT_NE(r.out.find("0000:02:00.0: equal, running 190218_01_02_04"), std::string::npos);
        EXPECT_NE(r.out.find("\"command\": \"list\""), std::string::npos);
        // From a remote's metadata: the 708 host takes the release it fits, not
        // the newer one it fails; a stale JCat is refused.
        if (testsupport::built(testsupport::Part::cab)) {
            EXPECT_NE(r.out.find("0000:03:00.0: updated, 210708_70_01_00 -> 210708_70_02_00\n"), std::string::npos);
            EXPECT_NE(r.out.find("passed over 210708_70_03_00 (fw708-next.cab): the cabinet requires firmware >= "
                                 "210708_70_02_05"),
                      std::string::npos);
            EXPECT_NE(r.out.find("is not that file's (a mirror not fully synced?)\n[exit status 2]"), std::string::npos);
        }
    }
    // The twin: through the kernel, lspci sees the driver the machine file names;
    // or one line says why the twin is skipped.
    const bool twin = r.out.find("Kernel driver in use: xhci_hcd\n") != std::string::npos;
    const bool skipped = r.out.find("\n===== the sysfs twin is skipped: ") != std::string::npos;
    EXPECT_TRUE(twin != skipped) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    if (twin && companion) {  // kvx9306's list through the twin
        EXPECT_NE(r.out.find("    driver xhci_hcd\n"), std::string::npos);
    }
    // One closing line ends it.
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_EQ(last.rfind("That was the tour of KVX9306FWDL, pcimatch, kvx9306img, kvx9306 and kvx9306sim;", 0), 0u)
        << last;
    // It ran in a folder of its own: no ROM, image or dump beside the demo machine.
    EXPECT_EQ(read(source_path("demo/machine.ini")), machine);
    for (const auto& e : fs::directory_iterator(source_path("demo")))
        EXPECT_TRUE(e.path().filename() == "machine.ini" || e.path().filename() == "run-demo.sh") << e.path();
}

}  // namespace
