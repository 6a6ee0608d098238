// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration file is a few lines: one past its bound, a folder or a
// device is refused with its reason on stderr, where it used to be read
// without end while the run held the machine's lock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/fw_images.h"

namespace {

using fwmachine::Bench;
using fwmachine::Ctl;
using fwmachine::kTitle;

const std::string kCfg =
    "[Custom]\nFWVERSION1 = 190218\nFWVERSION2 = 10203\nCheckSVID = 1E4C\nCheckSSID = 0x1234\n";

Ctl host607() {
    Ctl c;
    c.bdf = "03:00.0";
    c.device = 0x6070;
    c.extra = "fw_version = 19 02 18 01 02 03\nsubsystem_vendor = 0x1E4C\nsubsystem = 0x1234\n";
    return c;
}

// The file padded with comment lines to `size` bytes.
std::string padded(size_t size) {
    std::string text = kCfg;
    const std::string comment = "// " + std::string(60, '-') + "\n";
    while (text.size() + comment.size() <= size) text += comment;
    text += std::string(size - text.size(), '\n');
    return text;
}

struct Refused {
    const char* what;
    std::function<void(const testsupport::TempDir&, const std::string&)> make;
    std::string reason;
};

std::vector<Refused> refused_cases() {
    return {
        {"a link to /dev/zero",
         [](const testsupport::TempDir& d, const std::string& name) {
             std::filesystem::create_symlink("/dev/zero", d.file(name));
         },
         "not a regular file or FIFO"},
        {"one byte past the bound",
         [](const testsupport::TempDir& d, const std::string& name) { d.write(name, padded(64 * 1024 + 1)); },
         "larger than 64 KB, the bound of a configuration file"},
        {"a folder",
         [](const testsupport::TempDir& d, const std::string& name) { ::mkdir(d.file(name).c_str(), 0700); },
         "a folder, not a configuration file"},
    };
}

}  // namespace

// /T fails as without the file (stdout and status unchanged), the reason on stderr.
TEST(ConfigBound, CheckRefusesWhatIsPastTheBoundOrNoFile) {
    {
        Bench bench({host607()});
        bench.dir.write("9306FW.CFG", padded(64 * 1024));
        const testsupport::RunResult r = bench.run({"/T"});
        EXPECT_EQ(r.status, 0) << "a file at the bound is read: " << r.out;
        EXPECT_EQ(r.err, "");
    }
    for (const Refused& c : refused_cases()) {
        SCOPED_TRACE(c.what);
        Bench bench({host607()});
        c.make(bench.dir, "9306FW.CFG");
        const testsupport::RunResult r = bench.run({"/T"});
        EXPECT_EQ(r.out, kTitle + "\n check failed, UNMATCH (-3)\n");
        EXPECT_EQ(r.status, 253);
        EXPECT_EQ(r.err, "KVX9306FWDL: 9306FW.CFG: " + c.reason + "\n");
    }
}

// /U writes the image as without the file, and says why on stderr.
TEST(ConfigBound, UpdateWritesTheImageAsWithoutTheFile) {
    testsupport::ImageRecipe s;
    s.pad_to = 64 * 1024;
    const std::vector<uint8_t> image = testsupport::make_image(s);
    Bench plain({host607()});
    plain.dir.write("fw.bin", std::string(image.begin(), image.end()));
    const testsupport::RunResult want = plain.run({"/U", "fw.bin"});
    ASSERT_EQ(want.status, 0) << want.out;

    Bench bench({host607()});
    bench.dir.write("fw.bin", std::string(image.begin(), image.end()));
    std::filesystem::create_symlink("/dev/zero", bench.dir.file("9306FW.CFG"));
    const testsupport::RunResult r = bench.run({"/U", "fw.bin"});
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "KVX9306FWDL: 9306FW.CFG: not a regular file or FIFO; the image is written without its settings\n");
    EXPECT_EQ(bench.rom(0), plain.rom(0));
}

// kvx9306's --config: status 2, the reason in its one error.
TEST(ConfigBound, CompanionRefusesTheConfigFile) {
    if (::access(testsupport::bin("kvx9306").c_str(), X_OK) != 0) GTEST_SKIP() << "kvx9306 is not built";
    testsupport::ImageRecipe s;
    const std::vector<uint8_t> image = testsupport::make_image(s);
    for (const Refused& c : refused_cases()) {
        SCOPED_TRACE(c.what);
        Bench bench({host607()});
        bench.dir.write("fw.bin", std::string(image.begin(), image.end()));
        c.make(bench.dir, "my.cfg");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"check", "--config", "my.cfg"},
              std::vector<std::string>{"verify", "fw.bin", "--config", "my.cfg"}}) {
            SCOPED_TRACE(args[0]);
            const testsupport::RunResult r = bench.run_program("kvx9306", args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "kvx9306: my.cfg: " + c.reason + "\n");
        }
    }
    // /dev/urandom named directly, as a user might.
    Bench bench({host607()});
    const testsupport::RunResult r = bench.run_program("kvx9306", {"check", "--config", "/dev/urandom"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kvx9306: /dev/urandom: not a regular file or FIFO\n");
}
