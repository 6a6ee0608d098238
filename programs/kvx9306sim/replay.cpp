// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306sim/replay.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/replay.h"
#include "programs/kvx9306sim/twin_fs.h"

namespace twin {

namespace {

const char* kProgram = "kvx9306sim";

// A program named without a folder: the one beside kvx9306sim, else PATH's.
std::string program_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir = dir.substr(0, dir.find_last_of('/') + 1);
        if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
    }
    return name;
}

int run_on(const std::string& record, const std::vector<std::string>& command) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "%s: replay: fork: %s\n", kProgram, std::strerror(errno));
        return 2;
    }
    if (pid == 0) {
        ::setenv("KVX_SIM", record.c_str(), 1);
        ::unsetenv("KVX_RECORD");
        std::vector<char*> argv;
        const std::string path = program_path(command[0]);
        for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(path.c_str(), argv.data());
        std::fprintf(stderr, "%s: replay: cannot run %s: %s\n", kProgram, command[0].c_str(), std::strerror(errno));
        std::_Exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int replay_main(const std::string& path, const std::string& mount_dir, bool cut,
                const std::vector<std::string>& command) {
    Record record;
    std::string error;
    if (!record_read(path, record, error, cut)) {
        std::fprintf(stderr, "%s: replay: %s\n", kProgram, error.c_str());
        return 2;
    }
    if (!mount_dir.empty()) return replay_mount_main(std::move(record), path, mount_dir);
    std::vector<std::string> cmd = command;
    if (cmd.empty()) {
        cmd.push_back(record.program);
        cmd.insert(cmd.end(), record.arguments.begin(), record.arguments.end());
    }
    if (record.ended) return run_on(path, cmd);
    // Cut short: the run reads a mended copy, removed at the end.
    char tmpl[] = "/tmp/kvx9306sim-replay-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) {
        std::fprintf(stderr, "%s: replay: cannot make a temporary file: %s\n", kProgram, std::strerror(errno));
        return 2;
    }
    ::close(fd);
    int status = 2;
    if (record_write(record, tmpl, error)) status = run_on(tmpl, cmd);
    else std::fprintf(stderr, "%s: replay: %s\n", kProgram, error.c_str());
    ::unlink(tmpl);
    return status;
}

}  // namespace twin
