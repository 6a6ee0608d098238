// SPDX-License-Identifier: GPL-2.0-or-later
// A run killed while it holds a controller's kernel driver unbound leaves a
// record; the next run, through the same sysfs twin, binds the driver again
// and says so. A record of another sysfs folder is left to its own runs.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/e2e/twin_case.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::Twin;

TEST(TwinDriverRecord, DriverLeftUnboundByAKilledRunIsBoundByTheNext) {
    const std::string& why = testsupport::twin_unavailable();
    if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
    TempDir dir;
    dir.write("machine.ini", twincase::controller("03:00.0", "0x6070", twincase::k128K, "128K", "rom.bin",
                                                  "driver = xhci_hcd\n"));
    dir.write("fw.bin", twincase::image(0, 0x6000, 0x10000));
    Twin twin;
    std::string error;
    ASSERT_TRUE(twin.start(dir.file("machine.ini"), dir.file("sys"), {}, error)) << error;
    const std::string run_dir = dir.file("run");
    const std::string link = dir.file("sys/devices/0000:03:00.0/driver");
    ASSERT_TRUE(fs::is_symlink(link));
    const std::map<std::string, std::string> env = {{"KVX_SYSFS_PATH", dir.file("sys")}, {"KVX_RUN_DIR", run_dir}};

    RunResult killed = testsupport::run_watched("KVX9306FWDL", {"/U", "fw.bin"}, dir.path(), env, [&](pid_t p) {
        // Until the driver is gone, then a little longer: inside the erase.
        for (int i = 0; i < 2000 && fs::is_symlink(link); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(p, SIGKILL);
    });
    ASSERT_EQ(killed.signal, SIGKILL);
    EXPECT_FALSE(fs::is_symlink(link));  // the fault: nobody bound it again

    // Another twin's run does not touch this folder's record.
    TempDir other;
    other.write("machine.ini", twincase::controller("03:00.0", "0x6070", twincase::k128K, "128K", "rom.bin"));
    Twin second;
    ASSERT_TRUE(second.start(other.file("machine.ini"), other.file("sys"), {}, error)) << error;
    RunResult elsewhere = testsupport::run("kvx9306", {"list"}, other.path(),
                                           {{"KVX_SYSFS_PATH", other.file("sys")}, {"KVX_RUN_DIR", run_dir}});
    EXPECT_EQ(elsewhere.err.find("bound again"), std::string::npos) << elsewhere.err;
    second.stop();
    EXPECT_FALSE(fs::is_symlink(link));

    RunResult next = testsupport::run("kvx9306", {"list"}, dir.path(), env);
    EXPECT_NE(next.err.find("kvx9306: 03:00.0: kernel driver xhci_hcd was left unbound by an earlier run that was cut "
                            "off; it is bound again when this run ends\n"),
              std::string::npos)
        << next.err;
    EXPECT_NE(next.err.find("kvx9306: 03:00.0: kernel driver xhci_hcd bound again\n"), std::string::npos) << next.err;
    EXPECT_TRUE(fs::is_symlink(link));
    bool driver_records = false;
    for (const auto& e : fs::directory_iterator(run_dir))
        driver_records |= e.path().filename().string().rfind("driver-", 0) == 0;
    EXPECT_FALSE(driver_records);
    RunResult quiet = testsupport::run("kvx9306", {"list"}, dir.path(), env);
    EXPECT_EQ(quiet.err.find("bound again"), std::string::npos) << quiet.err;
    twin.stop();
}

}  // namespace
