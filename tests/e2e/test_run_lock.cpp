// SPDX-License-Identifier: GPL-2.0-or-later
// One KVX9306FWDL at a time per machine: a run that finds the lock taken
// ends with 2 at once, before any output and without touching a device.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "tests/e2e/fw_machine.h"
#include "base/run_lock.h"
#include "tests/support/run.h"

using fwmachine::Bench;
using fwmachine::Ctl;
using testsupport::run;
using testsupport::RunResult;

namespace {

// Another run's lock, held by the test itself.
class Holder {
public:
    explicit Holder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644)) {
        ok_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~Holder() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

// Whether some process holds an exclusive flock on `path`.
bool locked_by_someone(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
}

std::string held_line(const std::string& path) {
    return "KVX9306FWDL: another run holds the lock on " + path + "; one run at a time drives the controllers\n";
}

// A fake sysfs folder with one controller that must not be touched.
struct Folder {
    testsupport::TempDir dir;
    std::string config = std::string(256, '\0');
    Folder() {
        config[0] = 0x4c, config[1] = 0x1e, config[2] = 0x70, config[3] = 0x60;
        std::filesystem::create_directories(dir.file("pci/devices/0000:03:00.0"));
        dir.write("pci/devices/0000:03:00.0/config", config);
    }
};

TEST(RunLock, HeldLockEndsTheRunWithTwoBeforeAnything) {
    Bench sim({Ctl{}});
    std::remove(sim.dir.file(fwmachine::rom_name(sim.ctls[0])).c_str());  // a run would create it
    Folder folder;
    const std::string lock = folder.dir.file("my.lock");
    struct Case {
        std::string held;  // the file another run locks
        std::map<std::string, std::string> env;
        std::string cwd;
    };
    const Case cases[] = {
        // The simulated machine locks its machine file, whatever KVX_LOCK_FILE says.
        {sim.dir.file("machine.ini"), {{"KVX_SIM", sim.dir.file("machine.ini")}, {"KVX_LOCK_FILE", lock}},
         sim.dir.path()},
        // The real back ends lock KVX_LOCK_FILE.
        {lock, {{"KVX_SYSFS_PATH", folder.dir.file("pci")}, {"KVX_LOCK_FILE", lock}}, folder.dir.path()},
        {lock, {{"KVX_PCI_ACCESS", "intel-conf1"}, {"KVX_LOCK_FILE", lock}}, folder.dir.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        for (const char* cmd : {"/F", "/D", "/U"}) {
            Holder other(c.held);
            ASSERT_TRUE(other.ok());
            RunResult r = run("KVX9306FWDL", {cmd, "fw.bin"}, c.cwd, c.env);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, held_line(c.held));
        }
    }
    EXPECT_FALSE(sim.dir.exists(fwmachine::rom_name(sim.ctls[0])));
    EXPECT_EQ(folder.dir.read("pci/devices/0000:03:00.0/config"), folder.config);

    // Once the other run has ended, the same run goes ahead.
    RunResult free_run = sim.run({"/D"});
    EXPECT_EQ(free_run.status, 0) << free_run.err;
    EXPECT_EQ(free_run.err, "");
}

// Two real runs on one machine file: the first waits in the open of a FIFO
// given to /U, holding the lock; the second ends with 2 at once.
TEST(RunLock, SecondRunOnOneMachineFileEndsAtOnce) {
    Bench bench({Ctl{}});
    const std::string fifo = bench.dir.file("fw.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    RunResult first;
    std::thread runner([&] { first = bench.run({"/U", "fw.fifo"}); });
    const std::string machine = bench.dir.file("machine.ini");
    for (int i = 0; i < 2000 && !locked_by_someone(machine); ++i) ::usleep(5000);
    ASSERT_TRUE(locked_by_someone(machine));
    RunResult second = bench.run({"/D"});
    // Let the first run go on: an empty image.
    int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (w >= 0) ::close(w);
    runner.join();
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, held_line(machine));
    EXPECT_EQ(first.out.rfind(fwmachine::kTitle, 0), 0u) << first.out;
    EXPECT_EQ(first.err.find("holds the lock"), std::string::npos) << first.err;
    EXPECT_FALSE(locked_by_someone(machine));
}

// Without KVX_LOCK_FILE root's runs on the real back ends lock
// /run/kvx9306/lock, in a folder only root may enter.
TEST(RunLock, DefaultLockFile) {
    const std::string path = "/run/kvx9306/lock";
    if (::geteuid() != 0) GTEST_SKIP() << "the default lock is root's";
    if (::access("/run", W_OK) != 0) GTEST_SKIP() << "/run is missing or not writable here";
    Folder folder;
    std::map<std::string, std::string> env{{"KVX_SYSFS_PATH", folder.dir.file("pci")}, {"KVX_LOCK_FILE", testsupport::kUnset}};
    RunResult r = run("KVX9306FWDL", {"/L", "1"}, folder.dir.path(), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fwmachine::kTitle);
    struct stat dir {}, file {};
    ASSERT_EQ(::lstat("/run/kvx9306", &dir), 0);
    ASSERT_EQ(::lstat(path.c_str(), &file), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_EQ(dir.st_uid, 0u);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 0077, 0u);
    {
        Holder other(path);
        if (!other.ok()) GTEST_SKIP() << "another run on this machine holds " << path;
        RunResult held = run("KVX9306FWDL", {"/L", "1"}, folder.dir.path(), env);
        EXPECT_EQ(held.status, 2);
        EXPECT_EQ(held.out, "");
        EXPECT_EQ(held.err, held_line(path));
    }
}

// A user other than root takes no default lock: root holding it keeps no
// one else from listing, and no such user can hold it against root.
TEST(RunLock, UserOtherThanRootTakesNoDefaultLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    const std::string setpriv = testsupport::which("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
    Folder folder;
    ::chmod(folder.dir.file("pci/devices/0000:03:00.0/config").c_str(), 0644);
    std::map<std::string, std::string> env{{"KVX_SYSFS_PATH", folder.dir.file("pci")}, {"KVX_LOCK_FILE", testsupport::kUnset}};
    // Root's run holds the default lock meanwhile.
    RunLockResult mine = run_lock_take(run_lock_place_real());
    if (mine.status != RunLockStatus::TAKEN) GTEST_SKIP() << mine.message;
    RunResult r = run(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", testsupport::bin("KVX9306FWDL"), "/L", "1"},
                      folder.dir.path(), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fwmachine::kTitle);
    EXPECT_EQ(r.err, "");
}

// A lock file named by KVX_LOCK_FILE is opened without following a link and
// must be this user's regular file: a planted link creates nothing.
TEST(RunLock, LockFileThatIsNotPrivateIsRefused) {
    Folder folder;
    const std::string link = folder.dir.file("link.lock");
    std::filesystem::create_symlink(folder.dir.file("nologin"), link);
    const std::string fifo = folder.dir.file("fifo.lock");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string path, reason;
    };
    const Case cases[] = {
        {link, "a symbolic link, which is not followed here"},
        {fifo, "not a regular file"},
    };
    for (const Case& c : cases) {
        RunResult r = run("KVX9306FWDL", {"/D"}, folder.dir.path(),
                          {{"KVX_SYSFS_PATH", folder.dir.file("pci")}, {"KVX_LOCK_FILE", c.path}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "KVX9306FWDL: cannot open the lock file " + c.path + ": " + c.reason +
                             "; without it one run cannot keep others away\n");
    }
    EXPECT_FALSE(folder.dir.exists("nologin"));
}

TEST(RunLock, LockFileThatCannotBeOpenedEndsWithTwo) {
    Folder folder;
    const std::string path = folder.dir.file("no-such-folder/kvx.lock");
    RunResult r = run("KVX9306FWDL", {"/D"}, folder.dir.path(),
                      {{"KVX_SYSFS_PATH", folder.dir.file("pci")}, {"KVX_LOCK_FILE", path}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "KVX9306FWDL: cannot open the lock file " + path +
                         ": No such file or directory; without it one run cannot keep others away\n");
}

// pcimatch only reads: it takes no lock.
TEST(RunLock, PcimatchTakesNone) {
    Bench bench({Ctl{}});
    Holder other(bench.dir.file("machine.ini"));
    ASSERT_TRUE(other.ok());
    RunResult r = run("pcimatch", {"6070", "1e4c"}, bench.dir.path(), {{"KVX_SIM", bench.dir.file("machine.ini")}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

}  // namespace

// An empty KVX_LOCK_FILE or KVX_RUN_DIR is a script's mistake, not a wish
// for the machine's defaults: refused before anything is locked or touched.
TEST(RunLock, EmptyLockFileOrRunDirIsRefused) {
    Folder folder;
    Bench sim({Ctl{"03:00.0", 0x1E4C, 0x6070, "", 0, ""}});
    const std::string config = folder.dir.read("pci/devices/0000:03:00.0/config");
    const std::string rom = sim.rom(0);
    struct Program {
        std::string name;
        std::vector<std::string> args;
    };
    std::vector<Program> programs = {{"KVX9306FWDL", {"/D"}}, {"KVX9306FWDL", {"/U", "none.bin"}}};
    if (::access(testsupport::bin("kvx9306").c_str(), X_OK) == 0) programs.push_back({"kvx9306", {"list"}});
    const std::map<std::string, std::string> machines[] = {
        {{"KVX_SYSFS_PATH", folder.dir.file("pci")}},
        {{"KVX_SIM", sim.dir.file("machine.ini")}},
    };
    struct Var {
        std::string name, line;
    };
    const Var vars[] = {
        {"KVX_LOCK_FILE", "KVX_LOCK_FILE is set but empty: name a lock file, or unset it for the default"},
        {"KVX_RUN_DIR", "KVX_RUN_DIR is set but empty: name a folder, or unset it for the default"},
    };
    for (const Program& p : programs)
        for (const auto& machine : machines)
            for (const Var& v : vars) {
                SCOPED_TRACE(p.name + " " + p.args[0] + " " + machine.begin()->first + " " + v.name);
                std::map<std::string, std::string> env = machine;
                env[v.name] = "";
                const RunResult r = run(p.name, p.args, folder.dir.path(), env);
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, p.name + ": " + v.line + "\n");
            }
    EXPECT_EQ(folder.dir.read("pci/devices/0000:03:00.0/config"), config);
    EXPECT_EQ(sim.rom(0), rom);
}
