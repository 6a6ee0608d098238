// SPDX-License-Identifier: GPL-2.0-or-later
// Driver unbind/bind through a fake sysfs folder of plain files, and the
// signals held during a ROM change or ending the run with the drivers back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/drivers.h"
#include "platform/hw_backends.h"
#include "platform/platform.h"
#include "base/run_signals.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

class DriverFolder : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    // A function of `vendor`, bound to `driver` when it is not empty.
    void add(const std::string& name, const std::string& driver, bool with_unbind = true, uint16_t vendor = 0x1e4c) {
        fs::create_directories(dir.file("devices/" + name));
        std::string config(64, '\0');
        config[0] = static_cast<char>(vendor & 0xFF);
        config[1] = static_cast<char>(vendor >> 8);
        dir.write("devices/" + name + "/config", config);
        if (driver.empty()) return;
        fs::create_directories(dir.file("drivers/" + driver));
        if (with_unbind) dir.write("drivers/" + driver + "/unbind", "");
        dir.write("drivers/" + driver + "/bind", "");
        fs::create_symlink("../../drivers/" + driver, dir.file("devices/" + name + "/driver"));
    }
    void start() {
        const PlatformOps* ops = backend_sysfs_start_at("test", dir.file("devices").c_str());
        ASSERT_NE(ops, nullptr);
        platform_install(ops);
    }
    void TearDown() override {
        drivers_forget();
        sysfs_reset();
        platform_install(nullptr);
    }
    std::string p() const { return platform_program(); }
};

TEST_F(DriverFolder, UnbindThenBindAgainOnceWithALineEach) {
    add("0000:03:00.0", "xhci_hcd");
    add("0000:04:00.0", "xhci_hcd");
    start();
    testing::internal::CaptureStderr();
    EXPECT_EQ(driver_claim({3, 0, 0}), DriverClaimStatus::UNBOUND);
    EXPECT_EQ(dir.read("drivers/xhci_hcd/unbind"), "0000:03:00.0");
    EXPECT_EQ(dir.read("drivers/xhci_hcd/bind"), "");
    EXPECT_EQ(driver_claim({3, 0, 0}), DriverClaimStatus::UNBOUND);  // already unbound: nothing written again
    EXPECT_EQ(driver_claim({4, 0, 0}), DriverClaimStatus::UNBOUND);
    drivers_release_all();
    // Last unbound, first bound: the first one's name is written last.
    EXPECT_EQ(dir.read("drivers/xhci_hcd/bind"), "0000:03:00.0");
    dir.write("drivers/xhci_hcd/bind", "");
    drivers_release_all();
    EXPECT_EQ(dir.read("drivers/xhci_hcd/bind"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              p() + ": 03:00.0: kernel driver xhci_hcd unbound for this run; it is bound again when the run ends\n" +
                  p() + ": 04:00.0: kernel driver xhci_hcd unbound for this run; it is bound again when the run ends\n" +
                  p() + ": 04:00.0: kernel driver xhci_hcd bound again\n" + p() +
                  ": 03:00.0: kernel driver xhci_hcd bound again\n");
}

TEST_F(DriverFolder, NoDriverFailuresAndOtherBackEnds) {
    add("0000:03:00.0", "");
    add("0000:05:00.0", "stuck_drv", false);  // no unbind file to write
    add("0000:06:00.0", "e1000e", true, 0x8086);  // a typing mistake in /P: not ours
    start();
    testing::internal::CaptureStderr();
    EXPECT_EQ(driver_claim({3, 0, 0}), DriverClaimStatus::NO_DRIVER);
    EXPECT_EQ(driver_claim({6, 0, 0}), DriverClaimStatus::NO_DRIVER);
    EXPECT_EQ(dir.read("drivers/e1000e/unbind"), "");
    EXPECT_EQ(driver_claim({5, 0, 0}), DriverClaimStatus::FAILED);
    EXPECT_EQ(driver_claim({5, 0, 0}), DriverClaimStatus::FAILED);  // said once
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              p() + ": 05:00.0: kernel driver stuck_drv is bound and cannot be unbound (" + dir.path() +
                  "/drivers/stuck_drv/unbind: No such file or directory); this host is not touched\n");
    testing::internal::CaptureStderr();
    drivers_release_all();
    EXPECT_EQ(dir.read("drivers/stuck_drv/bind"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Only linux-sysfs binds drivers.
    platform_install(nullptr);
    EXPECT_EQ(driver_claim({5, 0, 0}), DriverClaimStatus::NO_DRIVER);
}

TEST_F(DriverFolder, BindThatFailsSaysHowToDoItByHand) {
    add("0000:03:00.0", "xhci_hcd");
    start();
    testing::internal::CaptureStderr();
    ASSERT_EQ(driver_claim({3, 0, 0}), DriverClaimStatus::UNBOUND);
    fs::remove(dir.file("drivers/xhci_hcd/bind"));
    drivers_release_all();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(p() + ": 03:00.0: kernel driver xhci_hcd could not be bound again (write 0000:03:00.0 to " +
                       dir.path() + "/drivers/xhci_hcd/bind by hand): No such file or directory\n"),
              std::string::npos)
        << err;
}

TEST(RunSignals, HeldDuringTheWindowThenPending) {
    run_signals_reset();
    run_signals_install();
    run_signals_hold();
    raise(SIGINT);
    raise(SIGTERM);  // the first one held counts
    EXPECT_EQ(run_signals_pending(), SIGINT);
    EXPECT_TRUE(run_signals_held_by_change());
    run_signals_unhold();
    EXPECT_EQ(run_signals_pending(), SIGINT);
    raise(SIGUSR1);  // after the change: the run is ending itself, nothing more is done
    EXPECT_EQ(run_signals_pending(), SIGINT);
    EXPECT_STREQ(run_signal_name(SIGINT), "SIGINT");
    EXPECT_STREQ(run_signal_name(SIGPIPE), "SIGPIPE");
    EXPECT_STREQ(run_signal_name(SIGXFSZ), "SIGXFSZ");
    run_signals_reset();
    for (int s : run_signals_list()) signal(s, SIG_DFL);
}

// Every caught signal: inside a mailbox transaction it waits for the
// transaction's end (the child is still running after the raise), then ends
// the process by that same signal, the ending hook first.
TEST(RunSignals, InsideATransactionWaitsForItsEnd) {
    const std::vector<int> all(run_signals_list().begin(), run_signals_list().end());
    ASSERT_EQ(all.size(), 12u);
    for (int signo : all) {
        SCOPED_TRACE(run_signal_name(signo));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            for (int s : all) signal(s, SIG_DFL);
            static int out_fd = fds[1];
            run_signals_reset();
            run_signals_install();
            run_signals_on_end([](int, bool in_handler) {
                if (write(out_fd, in_handler ? "H" : "E", 1) != 1) _exit(12);
            });
            run_signals_transaction_begin();
            run_signals_transaction_begin();  // nested: one transaction
            raise(signo);
            if (write(out_fd, "1", 1) != 1) _exit(10);
            run_signals_transaction_end();
            if (write(out_fd, "2", 1) != 1) _exit(10);
            run_signals_transaction_end();
            _exit(11);  // not reached
        }
        close(fds[1]);
        std::string seen;
        char c;
        while (read(fds[0], &c, 1) == 1) seen += c;
        close(fds[0]);
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == signo) << st;
        EXPECT_EQ(seen, "12E");
    }
}

// Outside a transaction and a ROM change a signal ends the process at once,
// in the handler, the hook told so.
TEST(RunSignals, OutsideEverythingEndsAtOnce) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        static int out_fd = fds[1];
        signal(SIGALRM, SIG_DFL);
        run_signals_reset();
        run_signals_install();
        run_signals_on_end([](int, bool in_handler) {
            if (write(out_fd, in_handler ? "H" : "E", 1) != 1) _exit(12);
        });
        raise(SIGALRM);
        _exit(10);
    }
    close(fds[1]);
    std::string seen;
    char c;
    while (read(fds[0], &c, 1) == 1) seen += c;
    close(fds[0]);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGALRM) << st;
    EXPECT_EQ(seen, "H");
}

// Outside the window a signal ends the process as usual, after the drivers
// are bound again; a signal ignored at start stays ignored.
TEST_F(DriverFolder, SignalOutsideTheWindowBindsThenEnds) {
    add("0000:03:00.0", "xhci_hcd");
    for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(signo);
        dir.write("drivers/xhci_hcd/bind", "");
        pid_t child = fork();
        if (child == 0) {
            signal(SIGHUP, SIG_IGN);
            run_signals_install();
            start();
            if (driver_claim({3, 0, 0}) != DriverClaimStatus::UNBOUND) _exit(10);
            run_signals_hold();
            raise(signo);
            run_signals_unhold();
            if (run_signals_pending() != signo && signo != SIGHUP) _exit(11);
            run_signals_end_run();  // the program ends itself by the held signal
            std::exit(0);  // atexit binds
        }
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        if (signo == SIGHUP) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
            EXPECT_EQ(dir.read("drivers/xhci_hcd/bind"), "0000:03:00.0");  // at exit
        } else {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == signo) << st;
            EXPECT_EQ(dir.read("drivers/xhci_hcd/bind"), "0000:03:00.0");
        }
    }
}

}  // namespace
