// SPDX-License-Identifier: GPL-2.0-or-later
// make demo's script on this build folder: one line about the build, then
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
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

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
    EXPECT_EQ(r.out.substr(r.out.rfind("[exit status")), "[exit status 255]\n");
    // It ran in a folder of its own: no ROM, image or dump beside the demo machine.
    EXPECT_EQ(read(source_path("demo/machine.ini")), machine);
    for (const auto& e : fs::directory_iterator(source_path("demo")))
        EXPECT_TRUE(e.path().filename() == "machine.ini" || e.path().filename() == "run-demo.sh") << e.path();
}

}  // namespace
