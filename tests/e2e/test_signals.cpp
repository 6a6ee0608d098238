// SPDX-License-Identifier: GPL-2.0-or-later
// Signals during /U on the simulated machine. The trace file is a FIFO the
// test reads with a small pipe buffer, so the test knows how far the run
// is (at most a few requests ahead of what it read) and signals it there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/run.h"
#include "tests/support/trace_watch.h"

using fwmachine::Bench;
using fwmachine::Ctl;
using testsupport::RunResult;
using testsupport::TraceWatch;

namespace {

std::string interrupted_line(const char* name) {
    return std::string("KVX9306FWDL: interrupted by ") + name +
           ": the ROM change under way was finished and no further host was started\n";
}

std::vector<Ctl> two_hosts() {
    Ctl a, b;
    a.bdf = "03:00.0";
    b.bdf = "04:00.0";
    return {a, b};
}

std::string image_bytes() {
    auto image = testsupport::make_image({});
    return std::string(image.begin(), image.end());
}

// What one uninterrupted /U leaves in the first host's ROM.
std::string rom_after_update() {
    Bench one({Ctl{}});
    one.dir.write("fw.bin", image_bytes());
    RunResult r = one.run({"/U", "fw.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return one.rom(0);
}

// The test process may have been started with some of these ignored (a
// background job); the runs must get them.
void default_signals() {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                  SIGXFSZ})
        ::signal(s, SIG_DFL);
}

struct HeldCase {
    int signo;
    const char* name;
};

class HeldSignal : public ::testing::TestWithParam<HeldCase> {};

// A signal during the first host's erase: its lines complete with PASS!!,
// its ROM holds exactly the update, the second host is not started.
TEST_P(HeldSignal, FirstHostFinishesNoSecondHost) {
    const HeldCase& c = GetParam();
    default_signals();
    const std::string expected_rom = rom_after_update();
    Bench bench(two_hosts());
    bench.dir.write("fw.bin", image_bytes());
    std::atomic<pid_t> pid{0};
    TraceWatch watch(bench.dir.file("trace.fifo"), "ERASE_SPI_SECTOR", [&] {
        while (pid.load() == 0) ::usleep(100);
        ::kill(pid.load(), c.signo);
    });
    watch.start();
    RunResult r = testsupport::run_watched("KVX9306FWDL", {"/U", "fw.bin"}, bench.dir.path(),
                                           {{"KVX_SIM", bench.dir.file("machine.ini")},
                                            {"KVX_SIM_TRACE", bench.dir.file("trace.fifo")}},
                                           [&](pid_t p) { pid = p; });
    watch.finish();
    ASSERT_TRUE(watch.acted());
    EXPECT_EQ(r.signal, c.signo);  // after the host's work, by the signal itself
    EXPECT_EQ(r.err, interrupted_line(c.name));
    EXPECT_EQ(r.out, fwmachine::kTitle + fwmachine::host_line(1, 3, '\t') +
                         "SPI ROM,  Device[MX25x4006E]\nCurrent   : 000000_00_00_00\tUpdate to : 190218_01_02_03\n"
                         "update host[1] firmware.....PASS!!\n\n");
    EXPECT_TRUE(bench.rom(0) == expected_rom);
    EXPECT_TRUE(bench.rom(1) == std::string(bench.ctls[1].flash_size, '\xff'));
    EXPECT_EQ(watch.trace().find("04:00.0 "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldSignal,
                         testing::Values(HeldCase{SIGINT, "SIGINT"}, HeldCase{SIGTERM, "SIGTERM"},
                                         HeldCase{SIGHUP, "SIGHUP"}, HeldCase{SIGQUIT, "SIGQUIT"},
                                         HeldCase{SIGUSR1, "SIGUSR1"}, HeldCase{SIGUSR2, "SIGUSR2"},
                                         HeldCase{SIGALRM, "SIGALRM"}, HeldCase{SIGVTALRM, "SIGVTALRM"},
                                         HeldCase{SIGPROF, "SIGPROF"}, HeldCase{SIGXCPU, "SIGXCPU"},
                                         HeldCase{SIGXFSZ, "SIGXFSZ"}),
                         [](const testing::TestParamInfo<HeldCase>& i) { return std::string(i.param.name); });

// /F holds a signal from the first host's ROM preparation to its closing
// reset: the first host is blanked, protected and reset, the second is not
// started.
TEST(HeldSignalBlank, FirstHostBlankedAndResetNoSecondHost) {
    default_signals();
    Bench bench(two_hosts(), 0x00);
    std::atomic<pid_t> pid{0};
    TraceWatch watch(bench.dir.file("trace.fifo"), "ERASE_SPI_SECTOR", [&] {
        while (pid.load() == 0) ::usleep(100);
        ::kill(pid.load(), SIGTERM);
    });
    watch.start();
    RunResult r = testsupport::run_watched("KVX9306FWDL", {"/F"}, bench.dir.path(),
                                           {{"KVX_SIM", bench.dir.file("machine.ini")},
                                            {"KVX_SIM_TRACE", bench.dir.file("trace.fifo")}},
                                           [&](pid_t p) { pid = p; });
    watch.finish();
    ASSERT_TRUE(watch.acted());
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.err, interrupted_line("SIGTERM"));
    EXPECT_EQ(r.out, fwmachine::kTitle + fwmachine::host_line(1, 3, '\n') +
                         "Start Blanking SPI-ROM Section 1 .....PASS\nStart Blanking SPI-ROM Section 2 .....PASS\n\n"
                         "Blanking Finished!!!\n");
    EXPECT_TRUE(bench.rom(0) == std::string(bench.ctls[0].flash_size, '\xff'));
    EXPECT_TRUE(bench.rom(1) == std::string(bench.ctls[1].flash_size, '\0'));
    EXPECT_NE(watch.trace().find("03:00.0 WRITE_MEMORY space=0x04 len=1 addr=0x0000f342"), std::string::npos);
    EXPECT_EQ(watch.trace().find("04:00.0 "), std::string::npos);
}

// Before the first host's ROM change (the run waits in its first trace
// line, inside the chip-type read) a signal ends the run as soon as that
// read's transaction is over, by that signal, before any erase.
TEST(OutsideTheWindow, SignalEndsTheRunAtOnce) {
    default_signals();
    Bench bench(two_hosts());
    bench.dir.write("fw.bin", image_bytes());
    std::atomic<pid_t> pid{0};
    TraceWatch watch(
        bench.dir.file("trace.fifo"), "",
        [&] {
            while (pid.load() == 0) ::usleep(100);
            ::usleep(20000);  // let it reach the blocked trace write
            ::kill(pid.load(), SIGINT);
        },
        true);
    watch.start();
    RunResult r = testsupport::run_watched("KVX9306FWDL", {"/U", "fw.bin"}, bench.dir.path(),
                                           {{"KVX_SIM", bench.dir.file("machine.ini")},
                                            {"KVX_SIM_TRACE", bench.dir.file("trace.fifo")}},
                                           [&](pid_t p) { pid = p; });
    watch.finish();
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(watch.trace().find("ERASE_SPI_SECTOR"), std::string::npos);
    EXPECT_TRUE(bench.rom(0) == std::string(bench.ctls[0].flash_size, '\xff'));
    EXPECT_TRUE(bench.rom(1) == std::string(bench.ctls[1].flash_size, '\xff'));
}

// A reader of stdout that goes away in the middle of the first host's ROM
// change: the ROM change is finished, not cut off by SIGPIPE.
TEST(HeldSignalPipe, ClosedStdoutDoesNotStopAnUpdate) {
    default_signals();
    const std::string expected_rom = rom_after_update();
    Bench bench(two_hosts());
    bench.dir.write("fw.bin", image_bytes());
    const std::string out_fifo = bench.dir.file("out.fifo");
    ASSERT_EQ(::mkfifo(out_fifo.c_str(), 0644), 0);
    int out_fd = ::open(out_fifo.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(out_fd, 0);
    std::string seen;
    TraceWatch watch(bench.dir.file("trace.fifo"), "ERASE_SPI_SECTOR", [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(out_fd, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
        ::close(out_fd);  // the only reader: the next write to stdout raises SIGPIPE
    });
    watch.start();
    RunResult r = testsupport::run("/bin/sh", {"-c", "exec \"$0\" /U fw.bin >out.fifo", testsupport::bin("KVX9306FWDL")},
                                   bench.dir.path(),
                                   {{"KVX_SIM", bench.dir.file("machine.ini")},
                                    {"KVX_SIM_TRACE", bench.dir.file("trace.fifo")}});
    watch.finish();
    ASSERT_TRUE(watch.acted());
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, interrupted_line("SIGPIPE"));
    EXPECT_EQ(seen, fwmachine::kTitle + fwmachine::host_line(1, 3, '\t') +
                        "SPI ROM,  Device[MX25x4006E]\nCurrent   : 000000_00_00_00\tUpdate to : 190218_01_02_03\n"
                        "update host[1] firmware.....");
    EXPECT_TRUE(bench.rom(0) == expected_rom);
    EXPECT_TRUE(bench.rom(1) == std::string(bench.ctls[1].flash_size, '\xff'));
}

}  // namespace
