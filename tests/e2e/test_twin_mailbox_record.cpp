// SPDX-License-Identifier: GPL-2.0-or-later
// A run cut off between the two halves of a mailbox request, through the
// sysfs twin, whose controller keeps a taken first half across runs as real
// hardware does: without a record the next run is out of step; with one it
// completes the old request first; a record that cannot be decided makes
// the run refuse the controller until a power cycle (a new twin). Signals
// never leave a half behind; SIGKILL at any point never leads to a wrong
// answer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "lib/interctl/mailbox_record.h"
#include "tests/e2e/twin_case.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::Twin;

const std::string kMachine =
    "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\nsubsystem_vendor = 0x1e4c\nsubsystem = 0x9306\n"
    "fw_version = 19 02 18 01 02 03\nflash_size = 64K\nflash_id = c2 20 10\n";

constexpr uint32_t kReadVersionHalf1 = 0x40 | 8u << 8 | 6u << 16;  // READ_MEMORY, space 8, 6 bytes

class TwinRecord : public testing::Test {
protected:
    TempDir dir;
    Twin twin;
    std::string run_dir = dir.file("run");

    bool mount() {
        const std::string& why = testsupport::twin_unavailable();
        if (!why.empty()) return false;
        dir.write("machine.ini", kMachine);
        std::string error;
        EXPECT_TRUE(twin.start(dir.file("machine.ini"), dir.file("sys"), {}, error)) << error;
        return true;
    }
    std::string config() const { return fs::canonical(dir.file("sys/devices/0000:03:00.0/config")).string(); }
    RunResult run(const std::string& program, const std::vector<std::string>& args) const {
        return testsupport::run(program, args, dir.path(),
                                {{"KVX_SYSFS_PATH", dir.file("sys")}, {"KVX_RUN_DIR", run_dir}});
    }
    // What a run killed after handing over the first half of a version read leaves in the controller.
    void leave_first_half() const {
        int fd = ::open(config().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        uint32_t half[2] = {kReadVersionHalf1, 0x80};
        uint8_t go = 0x02;
        ASSERT_EQ(::pwrite(fd, half, 8, 0xF8), 8);
        ASSERT_EQ(::pwrite(fd, &go, 1, 0xE0), 1);
        ::close(fd);
    }
    // ... and what it left in its record.
    void leave_record(MboxPhase phase) const {
        ::setenv("KVX_RUN_DIR", run_dir.c_str(), 1);
        MboxRecord* r = mbox_record_open_file(config(), nullptr);
        ::unsetenv("KVX_RUN_DIR");
        ASSERT_NE(r, nullptr);
        MboxTransaction t;
        t.phase = phase;
        t.half1[0] = kReadVersionHalf1;
        t.half1[1] = 0x80;
        t.replies = 2;
        mbox_record_set(r, t);
        mbox_records_forget();
    }
    std::vector<std::string> records() const {
        std::vector<std::string> names;
        if (fs::exists(run_dir))
            for (const auto& e : fs::directory_iterator(run_dir)) names.push_back(e.path().filename().string());
        return names;
    }
    void TearDown() override { twin.stop(); }
};

TEST_F(TwinRecord, HeldHalfWithoutARecordPutsTheNextRunOutOfStep) {
    if (!mount()) GTEST_SKIP() << "sysfs twin unavailable: " << testsupport::twin_unavailable();
    const RunResult clean = run("KVX9306FWDL", {"/D"});
    ASSERT_EQ(clean.status, 0) << clean.err;
    leave_first_half();
    const RunResult broken = run("KVX9306FWDL", {"/D"});
    EXPECT_TRUE(broken.out != clean.out || broken.status != 0) << broken.out;
}

TEST_F(TwinRecord, RecordOfAHeldHalfIsCompletedFirst) {
    if (!mount()) GTEST_SKIP() << "sysfs twin unavailable: " << testsupport::twin_unavailable();
    const RunResult clean = run("KVX9306FWDL", {"/D"});
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_TRUE(records().empty());  // nothing unfinished: no file left
    leave_first_half();
    leave_record(MboxPhase::HALF1_GIVEN);
    const RunResult cured = run("KVX9306FWDL", {"/D"});
    EXPECT_EQ(cured.status, 0);
    EXPECT_EQ(cured.out, clean.out);
    EXPECT_EQ(cured.err,
              "KVX9306FWDL: 03:00.0: completed the mailbox request (READ_MEMORY) that an earlier run left unfinished\n");
    EXPECT_TRUE(records().empty());
    // kvx9306 finds nothing left to complete either.
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    const RunResult again = run("kvx9306", {"list"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
}

TEST_F(TwinRecord, UndecidableRecordRefusesUntilAPowerCycle) {
    if (!mount()) GTEST_SKIP() << "sysfs twin unavailable: " << testsupport::twin_unavailable();
    const RunResult clean = run("KVX9306FWDL", {"/D"});
    ASSERT_EQ(clean.status, 0) << clean.err;
    leave_first_half();
    leave_record(MboxPhase::HALF1_ABOUT);
    const std::string refusal =
        "KVX9306FWDL: 03:00.0: an earlier run was cut off while handing a request half (READ_MEMORY) to this "
        "controller, and whether it took it cannot be known; nothing is sent to it: power-cycle the machine first "
        "(its own reset is itself a mailbox request)\n";
    for (int i = 0; i < 2; ++i) {  // refused every time, not guessed once
        const RunResult r = run("KVX9306FWDL", {"/D"});
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err, refusal);
    }
    EXPECT_EQ(records().size(), 1u);
    // A power cycle: the machine served anew. The old record no longer counts.
    twin.stop();
    std::string error;
    ASSERT_TRUE(twin.start(dir.file("machine.ini"), dir.file("sys"), {}, error)) << error;
    const RunResult after = run("KVX9306FWDL", {"/D"});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, clean.out);
    EXPECT_EQ(after.err, "");
    EXPECT_TRUE(records().empty());
}

struct Interrupt {
    std::string program;
    std::vector<std::string> args;
};

// Signals at random points of reading commands: the controller is always
// left in step, and nothing is left to complete.
TEST_F(TwinRecord, SignalsNeverLeaveAHalfBehind) {
    if (!mount()) GTEST_SKIP() << "sysfs twin unavailable: " << testsupport::twin_unavailable();
    const RunResult clean = run("KVX9306FWDL", {"/D"});
    ASSERT_EQ(clean.status, 0) << clean.err;
    std::mt19937 rng(20261230);
    dir.write("fw.bin", twincase::image(0, 0x3000, 0x4000));
    std::vector<Interrupt> commands = {{"kvx9306", {"backup", "-o", dir.path()}},
                                       {"KVX9306FWDL", {"/A"}},
                                       {"KVX9306FWDL", {"/C", "fw.bin"}},
                                       {"kvx9306", {"verify", "fw.bin"}}};
    if (!testsupport::built(testsupport::Part::companion))  // KVX9306FWDL's commands alone
        std::erase_if(commands, [](const Interrupt& c) { return c.program == "kvx9306"; });
    const int signals[] = {SIGINT, SIGTERM, SIGUSR1, SIGALRM, SIGHUP, SIGQUIT};
    for (int i = 0; i < 24; ++i) {
        const Interrupt& c = commands[static_cast<size_t>(i) % commands.size()];
        const int signo = signals[static_cast<size_t>(i) % 6];
        SCOPED_TRACE(c.program + " " + c.args[0] + " " + std::to_string(signo));
        const int delay_us = std::uniform_int_distribution<int>(2000, 60000)(rng);
        RunResult r = testsupport::run_watched(c.program, c.args, dir.path(),
                                               {{"KVX_SYSFS_PATH", dir.file("sys")}, {"KVX_RUN_DIR", run_dir}},
                                               [&](pid_t p) {
                                                   std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                                                   ::kill(p, signo);
                                               });
        const RunResult next = run("KVX9306FWDL", {"/D"});
        EXPECT_EQ(next.out, clean.out);
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.err, "");
    }
}

// SIGKILL at random points: the next run answers exactly as a fresh one, or
// refuses the controller and says it needs a power cycle; never a wrong answer.
TEST_F(TwinRecord, KillAtAnyPointNeverGivesAWrongAnswer) {
    if (!mount()) GTEST_SKIP() << "sysfs twin unavailable: " << testsupport::twin_unavailable();
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    const RunResult clean = run("KVX9306FWDL", {"/D"});
    ASSERT_EQ(clean.status, 0) << clean.err;
    std::mt19937 rng(1302);
    int completed = 0, refused = 0;
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const int delay_us = std::uniform_int_distribution<int>(2000, 60000)(rng);
        testsupport::run_watched("kvx9306", {"backup", "-o", dir.path()}, dir.path(),
                                 {{"KVX_SYSFS_PATH", dir.file("sys")}, {"KVX_RUN_DIR", run_dir}}, [&](pid_t p) {
                                     std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                                     ::kill(p, SIGKILL);
                                 });
        const RunResult next = run("KVX9306FWDL", {"/D"});
        if (next.err.find("power-cycle the machine") != std::string::npos) {
            ++refused;
            EXPECT_NE(next.status, 0);
            twin.stop();
            std::string error;
            ASSERT_TRUE(twin.start(dir.file("machine.ini"), dir.file("sys"), {}, error)) << error;
            continue;
        }
        if (!next.err.empty()) {
            ++completed;
            EXPECT_NE(next.err.find("that an earlier run left unfinished\n"), std::string::npos) << next.err;
        }
        EXPECT_EQ(next.out, clean.out);
        EXPECT_EQ(next.status, 0);
    }
    std::printf("12 kills: %d completed by the next run, %d refused for a power cycle\n", completed, refused);
}

}  // namespace
