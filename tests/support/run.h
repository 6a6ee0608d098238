// SPDX-License-Identifier: GPL-2.0-or-later
// Running the real programs in end-to-end tests, and temporary folders.
#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// No environment holds a NUL byte: this value means "not set at all".
inline const std::string kUnset(1, '\0');

struct RunResult {
    std::string out;   // stdout bytes
    std::string err;   // stderr bytes
    int status = -1;   // exit status, or 128 + signal
    int signal = 0;    // the signal that killed it, 0 when it exited
};

// Runs `program` (a name under the build's bin folder, or a path) with
// `args` in `cwd`. The environment is the test's own minus KVX_* and
// NO_COLOR, plus KVX_LOCK_FILE=own_lock_file(), KVX_RUN_DIR=own_run_dir()
// and (without KVX_SIM) KVX_STATE_DIR=own_state_dir() unless `env` names
// them, plus `env`; a variable of `env` whose value is kUnset is left out.
RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::map<std::string, std::string>& env = {}, const std::string& stdin_text = "");

// As run(); `started` gets the program's process ID as soon as it runs
// (while run_watched waits for its end), so another thread can signal it.
RunResult run_watched(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::map<std::string, std::string>& env, const std::function<void(pid_t)>& started);

// A process's first child, 0 while it has none (a program run under strace).
pid_t child_of(pid_t pid);

// This test program's own lock file for the real back ends' runs, so that
// test programs running at once do not take each other's lock.
const std::string& own_lock_file();
// ... and its own folder for the records of interrupted work (KVX_RUN_DIR,
// made by the first run that needs it).
const std::string& own_run_dir();
// ... and its own state folder for kvx9306's runs on the real back ends.
const std::string& own_state_dir();

// The optional parts of the build (tests/CMakeLists.txt names them).
enum class Part { companion, twin, cab };
bool built(Part part);             // whether this build holds it
const char* part_name(Part part);  // "kvx9306", "kvx9306sim", "the cabinet support"

std::string bin(const std::string& name);   // path of a built program
std::string which(const char* tool);        // full path of a tool on PATH, "" when missing
// What `sh -c CMD` prints on stdout and stderr; its exit status in `status` (-1: ended by a signal).
std::string shell(const std::string& cmd, int* status = nullptr);
std::string source_path(const std::string& rel);  // path inside the source tree

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    std::vector<std::string> list() const;  // file names, sorted

private:
    std::string path_;
};

}  // namespace testsupport

// Skips the case when this build left `part` out.
#define KVX_SKIP_UNLESS_BUILT(part)                                                                       \
    do {                                                                                                  \
        if (!testsupport::built(part)) GTEST_SKIP() << testsupport::part_name(part) << " is not built"; \
    } while (0)
