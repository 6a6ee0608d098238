// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306sim mount says on stderr what it serves where and how to stop it,
// and SIGINT stops it also when it was started with SIGINT ignored, as a
// background job of a shell script is (`kvx9306sim mount m.ini twin &`).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>

#include "tests/support/run.h"
#include "tests/support/twin.h"

namespace {

using testsupport::TempDir;

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Starts the twin with `sig` ignored (as a shell leaves a background job)
// and its stderr in `err_file`; returns its pid once `dir` is mounted, or -1.
pid_t start_ignoring(int sig, const std::string& machine, const std::string& dir, const std::string& err_file) {
    const std::string prog = testsupport::bin("kvx9306sim");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(sig, SIG_IGN);
        int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, 2);
        ::execl(prog.c_str(), prog.c_str(), "mount", machine.c_str(), dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
        if (testsupport::is_mounted(dir)) return pid;
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) return -1;
        sleep_ms(25);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// The exit status within 10 s, or -1 (then it is killed).
int wait_end(pid_t pid) {
    for (int i = 0; i < 400; ++i) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        sleep_ms(25);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST(TwinMount, SaysWhatItServesAndStopsOnSignalsEvenIfIgnoredAtStart) {
    const std::string& why = testsupport::twin_unavailable();
    if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
    for (int sig : {SIGINT, SIGTERM}) {
        TempDir dir;
        dir.write("machine.ini", "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\n");
        const std::string twin = dir.file("twin");
        ::mkdir(twin.c_str(), 0755);
        const pid_t pid = start_ignoring(sig, dir.file("machine.ini"), twin, dir.file("err"));
        ASSERT_GT(pid, 0) << dir.read("err");
        ::kill(pid, sig);
        EXPECT_EQ(wait_end(pid), 0) << "signal " << sig;
        EXPECT_FALSE(testsupport::is_mounted(twin)) << "signal " << sig;
        if (testsupport::is_mounted(twin)) std::system(("fusermount3 -u -z '" + twin + "'").c_str());
        EXPECT_EQ(dir.read("err"),
                  "kvx9306sim: serving " + dir.file("machine.ini") + " as a sysfs PCI folder at " + twin +
                      " (KVX_SYSFS_PATH=" + twin + ", or lspci -A linux-sysfs -O sysfs.path=" + twin +
                      "); stop it with Ctrl-C or kill -INT " + std::to_string(pid) + "\n");
    }
}

}  // namespace
