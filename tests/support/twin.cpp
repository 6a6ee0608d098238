// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/twin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/run.h"

extern char** environ;

namespace testsupport {

namespace {

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string parent_of(const std::string& dir) {
    size_t slash = dir.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
}

void unmount(const std::string& dir) {
    if (!is_mounted(dir)) return;
    std::string cmd = "fusermount3 -u -z '" + dir + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        cmd = "umount -l '" + dir + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
}

}  // namespace

bool is_mounted(const std::string& dir) {
    struct stat a {}, b {};
    if (::stat(dir.c_str(), &a) != 0) return errno == ENOTCONN;  // a twin that died
    if (::stat(parent_of(dir).c_str(), &b) != 0) return false;
    return a.st_dev != b.st_dev;
}

const std::string& twin_unavailable() {
    static const std::string reason = [] {
        if (::access(bin("kvx9306sim").c_str(), X_OK) != 0)
            return std::string("kvx9306sim was not built (libfuse3-dev missing?)");
        int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        ::close(fd);
        if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0)
            return std::string("fusermount3 is not installed (Debian package fuse3)");
        // A trial mount: a container may allow /dev/fuse but not mount(2).
        TempDir probe;
        probe.write("machine.ini", "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\n");
        Twin t;
        std::string error;
        if (!t.start(probe.file("machine.ini"), probe.file("mnt"), {}, error))
            return "a twin cannot be mounted here: " + error;
        t.stop();
        return std::string();
    }();
    return reason;
}

Twin::~Twin() { stop(); }

bool Twin::start_replay(const std::string& record, const std::string& dir, std::string& error) {
    replay_ = true;
    return start(record, dir, {}, error);
}

bool Twin::start(const std::string& machine, const std::string& dir, const std::map<std::string, std::string>& env,
                 std::string& error) {
    dir_ = dir;
    ::mkdir(dir.c_str(), 0755);
    err_file_ = dir + ".twin-stderr";
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        if (kv.rfind("KVX_", 0) != 0) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = bin("kvx9306sim");
    std::vector<std::string> argv_s{path, "mount", machine, dir};
    if (replay_) argv_s = {path, "replay", machine, "--mount", dir};
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    // One CPU for the test, its programs and the twin (see twin.h).
    if (!pinned_ && sched_getaffinity(0, sizeof saved_cpus_, &saved_cpus_) == 0) {
        int cpu = sched_getcpu();
        cpu_set_t one;
        CPU_ZERO(&one);
        if (cpu >= 0) CPU_SET(cpu, &one);
        pinned_ = cpu >= 0 && sched_setaffinity(0, sizeof one, &one) == 0;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // A test that dies (a crash, the time limit) takes its twin with it:
        // SIGTERM unmounts, so no mount outlives the test.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int e = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = ::open("/dev/null", O_RDWR);
        if (e >= 0) dup2(e, 2);
        if (n >= 0) dup2(n, 0), dup2(n, 1);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (pid_ < 0) {
        unpin();
        error = "fork failed";
        return false;
    }
    // Up to 10 s for the mount to appear (it takes milliseconds).
    for (int i = 0; i < 1000; ++i) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            unpin();
            error = slurp(err_file_);
            if (error.empty()) error = "kvx9306sim ended before it mounted";
            return false;
        }
        if (is_mounted(dir)) return true;
        sleep_ms(10);
    }
    error = "kvx9306sim did not mount within 10 s: " + slurp(err_file_);
    stop();
    return false;
}

int Twin::stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait();
}

int Twin::wait() {
    int status = -1;
    if (pid_ > 0) {
        int st = 0;
        // Up to 10 s for a clean end, then no more waiting.
        bool ended = false;
        for (int i = 0; i < 1000 && !ended; ++i) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) ended = true;
            else sleep_ms(10);
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
    }
    if (!dir_.empty()) unmount(dir_);
    unpin();
    return status;
}

void Twin::unpin() {
    if (pinned_) sched_setaffinity(0, sizeof saved_cpus_, &saved_cpus_);
    pinned_ = false;
}

std::string Twin::err() const { return err_file_.empty() ? std::string() : slurp(err_file_); }

}  // namespace testsupport
