// SPDX-License-Identifier: GPL-2.0-or-later
// A FIFO named as an input or a log, with nothing at its other end: every
// program gives up after 10 seconds with the reason instead of hanging in
// open(); a FIFO that has its other end keeps working.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/run.h"

namespace {

using fwmachine::Bench;
using fwmachine::Ctl;
using testsupport::RunResult;

const std::string kReason = "a FIFO that nothing opened at its other end within 10 seconds";

TEST(FifoInputs, NoOtherEndEndsAfterTenSecondsWithTheReason) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string out;  // exact, or "*" for a JSON document that must hold `err`
        std::string err;
    };
    const Case cases[] = {
        {"KVX9306FWDL", {"/U", "fifo"}, 251, fwmachine::kTitle + "Can not find firmware file:fifo \n",
         "KVX9306FWDL: fifo: " + kReason + "\n"},
        {"kvx9306", {"--json", "verify", "fifo"}, 2, "*", "fifo: " + kReason},
        {"kvx9306", {"--json", "update", "--yes", "fw.bin", "--config", "fifo"}, 2, "*", "fifo: " + kReason},
        {"kvx9306", {"--json", "--log", "fifo", "list"}, 2, "*", "--log fifo: " + kReason},
        {"kvx9306", {"--json", "check", "--config", "fifo"}, 2, "*", "fifo: " + kReason},
        {"kvx9306img", {"info", "fifo"}, 2, "", "kvx9306img: fifo: " + kReason + "\n"},
    };
    auto image = testsupport::make_image({});
    // One machine and FIFO each, so that the runs, all at once, meet neither
    // each other's lock nor each other's FIFO.
    std::vector<std::unique_ptr<Bench>> benches;
    for (size_t i = 0; i < std::size(cases); ++i) {
        benches.push_back(std::make_unique<Bench>(std::vector<Ctl>{Ctl{}}));
        ASSERT_EQ(::mkfifo(benches[i]->dir.file("fifo").c_str(), 0600), 0);
        benches[i]->dir.write("fw.bin", std::string(image.begin(), image.end()));
    }
    std::vector<RunResult> results(std::size(cases));
    std::vector<std::thread> runs;
    for (size_t i = 0; i < std::size(cases); ++i)
        runs.emplace_back([&, i] { results[i] = benches[i]->run_program(cases[i].program, cases[i].args); });
    for (std::thread& t : runs) t.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const RunResult& r = results[i];
        SCOPED_TRACE(c.program + " " + c.args[1]);
        EXPECT_EQ(r.status, c.status) << r.err << r.out;
        if (c.out == "*") {
            EXPECT_NE(r.out.find(c.err), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_TRUE(benches[i]->rom(0) == std::string(benches[i]->ctls[0].flash_size, '\xff'));
    }
}

// The same FIFOs with a writer (or, for the log, a reader) work as before.
TEST(FifoInputs, WithTheOtherEndTheyWork) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Bench b({Ctl{}});
    ASSERT_EQ(::mkfifo(b.dir.file("fifo").c_str(), 0600), 0);
    auto image = testsupport::make_image({});
    const std::string bytes(image.begin(), image.end());
    b.dir.write("fw.bin", bytes);
    RunResult reference = b.run_program("kvx9306img", {"info", "fw.bin"});
    ASSERT_EQ(reference.status, 0);
    // The writer comes a second late, well within the wait.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int fd = ::open(b.dir.file("fifo").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, bytes.data(), bytes.size());
            ::close(fd);
        }
    });
    RunResult r = b.run_program("kvx9306img", {"info", "fifo"});
    writer.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, reference.out);

    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int fd = ::open(b.dir.file("fifo").c_str(), O_RDONLY | O_CLOEXEC);
        char buf[4096];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        if (fd >= 0) ::close(fd);
    });
    b.dir.write("my.cfg", "[Cust]\nFWVERSION1 = 000000\nFWVERSION2 = 000000\n");
    RunResult logged = b.run_program("kvx9306", {"--json", "--log", "fifo", "check", "--config", "my.cfg"});
    reader.join();
    EXPECT_EQ(logged.out.find("--log"), std::string::npos) << logged.out;
    EXPECT_NE(got, "");
}

}  // namespace
