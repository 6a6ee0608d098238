// SPDX-License-Identifier: GPL-2.0-or-later
// A run killed while it holds a controller's kernel driver unbound leaves a
// record; the next run, through the same sysfs twin, binds the driver again
// and says so. A record of another sysfs folder is left to its own runs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// A record names a driver to bind: one in a records folder that another
// user may write is not used (a planted one could pick the driver), and
// the run says so; in the mended folder the same record is acted on. A run
// that unbinds a driver there says that its unbinding is not recorded.
TEST(TwinDriverRecord, RecordsInAFolderOthersMayWriteAreNotUsed) {
    const std::string& why = testsupport::twin_unavailable();
    if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
    TempDir dir;
    dir.write("machine.ini", twincase::controller("03:00.0", "0x6070", twincase::k128K, "128K", "rom.bin",
                                                  "driver = xhci_hcd\n"));
    Twin twin;
    std::string error;
    ASSERT_TRUE(twin.start(dir.file("machine.ini"), dir.file("sys"), {}, error)) << error;
    const std::string link = dir.file("sys/devices/0000:03:00.0/driver");
    dir.write("sys/drivers/xhci_hcd/unbind", "0000:03:00.0");
    ASSERT_FALSE(fs::is_symlink(link));
    const std::string run_dir = dir.file("run");
    ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
    std::string boot;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
    dir.write("run/driver-0000000000000001",
              boot + "\n" + fs::canonical(dir.file("sys")).string() + "\n0000:03:00.0\nxhci_hcd\n");
    ::chmod(run_dir.c_str(), 0777);
    const std::map<std::string, std::string> env = {{"KVX_SYSFS_PATH", dir.file("sys")}, {"KVX_RUN_DIR", run_dir}};

    RunResult open = testsupport::run("kvx9306", {"list"}, dir.path(), env);
    EXPECT_NE(open.err.find("kvx9306: the folder " + run_dir +
                            " has mode 0777, which lets other users in; only its owner may use it (chmod 0700 " +
                            run_dir + "); the driver records in it are not used\n"),
              std::string::npos)
        << open.err;
    EXPECT_EQ(open.err.find("bound again"), std::string::npos) << open.err;
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_TRUE(dir.exists("run/driver-0000000000000001"));

    ::chmod(run_dir.c_str(), 0700);
    RunResult mended = testsupport::run("kvx9306", {"list"}, dir.path(), env);
    EXPECT_NE(mended.err.find("kvx9306: 03:00.0: kernel driver xhci_hcd bound again\n"), std::string::npos)
        << mended.err;
    EXPECT_TRUE(fs::is_symlink(link));

    // An unbinding under a folder open to others goes on, unrecorded, and says so.
    ::chmod(run_dir.c_str(), 0777);
    dir.write("fw.bin", twincase::image(0, 0x6000, 0x10000));
    RunResult update = testsupport::run("KVX9306FWDL", {"/U", "fw.bin"}, dir.path(), env);
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_NE(update.err.find("KVX9306FWDL: the folder " + run_dir +
                              " has mode 0777, which lets other users in; only its owner may use it (chmod 0700 " +
                              run_dir +
                              "); the driver unbinding is not recorded, so a run cut off leaves its driver unbound "
                              "for the next run\n"),
              std::string::npos)
        << update.err;
    EXPECT_TRUE(fs::is_symlink(link));
    twin.stop();
}

}  // namespace
