// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

std::string bin(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    return std::string(KVX_BIN_DIR) + "/" + name;
}

pid_t child_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    in >> child;
    return child;
}

std::string which(const char* tool) {
    std::string path;
    FILE* p = popen((std::string("command -v ") + tool + " 2>/dev/null").c_str(), "r");
    if (!p) return path;
    char line[512];
    if (std::fgets(line, sizeof line, p)) path = line;
    pclose(p);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    return path.find('/') == std::string::npos ? "" : path;
}

std::string shell(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

bool built(Part part) {
    switch (part) {
    case Part::companion: return KVX_BUILT_COMPANION != 0;
    case Part::twin: return KVX_BUILT_TWIN != 0;
    case Part::cab: return KVX_BUILT_CAB != 0;
    }
    return false;
}

const char* part_name(Part part) {
    switch (part) {
    case Part::companion: return "kvx9306";
    case Part::twin: return "kvx9306sim";
    case Part::cab: return "the cabinet support";
    }
    return "";
}

std::string source_path(const std::string& rel) { return std::string(KVX_SOURCE_DIR) + "/" + rel; }

namespace {

// Test programs run side by side: each takes its runs' lock on a file of
// its own instead of the machine-wide one (readable by every user, for the
// unprivileged runs).
struct OwnLockFile {
    TempDir dir;
    std::string path = dir.file("kvx9306fwdl.lock");
    OwnLockFile() {
        dir.write("kvx9306fwdl.lock", "");
        chmod(path.c_str(), 0666);
    }
};

}  // namespace

const std::string& own_lock_file() {
    static OwnLockFile lock;
    return lock.path;
}

// The records of interrupted work (mailbox, drivers) likewise; the test
// program's own in-process runs keep theirs there too.
const std::string& own_run_dir() {
    static TempDir dir;
    static const std::string path = dir.file("run");
    return path;
}

// ... and what kvx9306 keeps between runs (journal, last updates) when the
// run is on a real back end, whose default is the machine's own folder: a
// test cut off mid-update must not leave a journal entry another test finds.
const std::string& own_state_dir() {
    static TempDir dir;
    static const std::string path = dir.file("state");
    return path;
}

namespace {

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::map<std::string, std::string>& env, const std::string& stdin_text,
                      const std::function<void(pid_t)>& started) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        if (kv.rfind("KVX_", 0) == 0 || kv.rfind("NO_COLOR=", 0) == 0) continue;
        // A variable the caller names replaces the inherited one.
        if (env.count(kv.substr(0, kv.find('='))) != 0) continue;
        envs.push_back(kv);
    }
    if (env.count("KVX_LOCK_FILE") == 0) envs.push_back("KVX_LOCK_FILE=" + own_lock_file());
    if (env.count("KVX_RUN_DIR") == 0) envs.push_back("KVX_RUN_DIR=" + own_run_dir());
    // On the simulated machine the default state folder is beside the machine file.
    if (env.count("KVX_STATE_DIR") == 0 && env.count("KVX_SIM") == 0)
        envs.push_back("KVX_STATE_DIR=" + own_state_dir());
    for (const auto& [k, v] : env)
        if (v != kUnset) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = bin(program);
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2], in_pipe[2];
    // Close-on-exec, so a program started at the same time by another thread
    // does not hold this run's pipes open (dup2 clears the flag on 0, 1 and 2).
    if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(in_pipe[0]), close(in_pipe[1]), close(out_pipe[0]), close(out_pipe[1]);
        close(err_pipe[0]), close(err_pipe[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (started) started(pid);
    if (!stdin_text.empty()) {
        ssize_t w = write(in_pipe[1], stdin_text.data(), stdin_text.size());
        (void)w;
    }
    close(in_pipe[1]);
    RunResult r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    return r;
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::map<std::string, std::string>& env, const std::string& stdin_text) {
    return run_program(program, args, cwd, env, stdin_text, nullptr);
}

RunResult run_watched(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::map<std::string, std::string>& env, const std::function<void(pid_t)>& started) {
    return run_program(program, args, cwd, env, "", started);
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvxtest.XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (!mkdtemp(b.data())) throw std::runtime_error("mkdtemp");
    path_ = b.data();
    // Every user may make files here (runs as another user), and, as in
    // /tmp, only their owner may rename or remove them: a folder below it is
    // one no other user can swap.
    chmod(path_.c_str(), 01777);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
    std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream f(file(name), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool TempDir::exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }

std::vector<std::string> TempDir::list() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testsupport
