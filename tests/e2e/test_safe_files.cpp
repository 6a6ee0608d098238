// SPDX-License-Identifier: GPL-2.0-or-later
// Files around /U: images from a FIFO or standard input, images that are
// too long to be any ROM's, directories and unopenable files; 9306fw.new
// written through a temporary file renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/run.h"

using fwmachine::Bench;
using fwmachine::Ctl;
using testsupport::RunResult;

namespace {

std::string image_bytes() {
    auto image = testsupport::make_image({});
    return std::string(image.begin(), image.end());
}

const std::string kPass = fwmachine::kTitle + fwmachine::host_line(1, 3, '\t') +
                          "SPI ROM,  Device[MX25x4006E]\nCurrent   : 000000_00_00_00\tUpdate to : 190218_01_02_03\n"
                          "update host[1] firmware.....PASS!!\n\n";

// The same update from a regular file, as the reference.
struct Reference {
    RunResult run;
    std::string rom;
};
Reference from_regular_file() {
    Bench b({Ctl{}});
    b.dir.write("fw.bin", image_bytes());
    Reference r{b.run({"/U", "fw.bin"}), ""};
    r.rom = b.rom(0);
    return r;
}

TEST(ImageInput, FifoAndStandardInputReadToTheirEnd) {
    const Reference ref = from_regular_file();
    ASSERT_EQ(ref.run.out, kPass);
    // A FIFO, written by another process as the run reads it.
    {
        Bench b({Ctl{}});
        const std::string fifo = b.dir.file("fw.fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        std::thread writer([&] {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            std::string bytes = image_bytes();
            for (size_t at = 0; fd >= 0 && at < bytes.size();) {  // in small pieces
                ssize_t n = ::write(fd, bytes.data() + at, std::min<size_t>(100, bytes.size() - at));
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            if (fd >= 0) ::close(fd);
        });
        RunResult r = b.run({"/U", "fw.fifo"});
        writer.join();
        EXPECT_EQ(r.out, ref.run.out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(b.rom(0) == ref.rom);
    }
    // /dev/stdin on a pipe.
    {
        Bench b({Ctl{}});
        RunResult r = testsupport::run("KVX9306FWDL", {"/U", "/dev/stdin"}, b.dir.path(),
                                       {{"KVX_SIM", b.dir.file("machine.ini")}}, image_bytes());
        EXPECT_EQ(r.out, ref.run.out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(b.rom(0) == ref.rom);
    }
}

// Inputs /U cannot use: what stdout and the status say, why on stderr, and
// the ROM untouched.
TEST(ImageInput, RefusedInputs) {
    Bench b({Ctl{}});
    std::filesystem::create_directories(b.dir.file("images"));
    const std::string erased(b.ctls[0].flash_size, '\xff');
    struct Case {
        std::string arg;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        // Endless and not seekable: refused after the largest ROM's size, as an image no buffer is had for.
        {"/dev/zero", 248, fwmachine::kTitle,
         "KVX9306FWDL: /dev/zero: longer than 1044480 bytes, more than any ROM holds\n"},
        {"images", 251, fwmachine::kTitle + "Can not find firmware file:images \n",
         "KVX9306FWDL: images: Is a directory\n"},
        {"no-such.bin", 251, fwmachine::kTitle + "Can not find firmware file:no-such.bin \n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        RunResult r = b.run({"/U", c.arg});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(b.rom(0) == erased);
    }
}

// A file that exists but that this user may not open.
TEST(ImageInput, UnopenableFileNamesTheReason) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
    std::string setpriv = testsupport::which("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
    Bench b({Ctl{}});
    b.dir.write("fw.bin", image_bytes());
    ::chmod(b.dir.file("fw.bin").c_str(), 0600);  // root's
    ::chmod(b.dir.file(fwmachine::rom_name(b.ctls[0])).c_str(), 0666);
    RunResult r = testsupport::run(setpriv,
                                   {"--reuid=65534", "--regid=65534", "--clear-groups",
                                    testsupport::bin("KVX9306FWDL"), "/U", "fw.bin"},
                                   b.dir.path(), {{"KVX_SIM", b.dir.file("machine.ini")}});
    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(r.out, fwmachine::kTitle + "Can not find firmware file:fw.bin \n");
    EXPECT_EQ(r.err, "KVX9306FWDL: fw.bin: Permission denied\n");
}

const char* kCfg = "[Cust]\nSVID = 1e4c\nSSID = 0042\nNEWFILE = 1\n";

// 9306fw.new is replaced, never written through: a symbolic link of that
// name keeps its target, another link to the same file keeps the old bytes.
TEST(NewImageFile, ReplacedNotWrittenThrough) {
    Bench plain({Ctl{}});
    plain.dir.write("fw.bin", image_bytes());
    plain.dir.write("9306FW.CFG", kCfg);
    RunResult ref = plain.run({"/U", "fw.bin"});
    ASSERT_EQ(ref.status, 0) << ref.out;
    const std::string saved = plain.dir.read("9306fw.new");
    ASSERT_EQ(saved.size(), 65536u);

    for (bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
        Bench b({Ctl{}});
        b.dir.write("fw.bin", image_bytes());
        b.dir.write("9306FW.CFG", kCfg);
        b.dir.write("victim.bin", "keep me");
        if (symbolic)
            std::filesystem::create_symlink("victim.bin", b.dir.file("9306fw.new"));
        else
            std::filesystem::create_hard_link(b.dir.file("victim.bin"), b.dir.file("9306fw.new"));
        RunResult r = b.run({"/U", "fw.bin"});
        EXPECT_EQ(r.out, ref.out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(b.dir.read("victim.bin"), "keep me");
        EXPECT_FALSE(std::filesystem::is_symlink(b.dir.file("9306fw.new")));
        EXPECT_TRUE(b.dir.read("9306fw.new") == saved);
        EXPECT_TRUE(b.rom(0) == plain.rom(0));
        // Nothing else was left behind.
        EXPECT_EQ(b.dir.list(), (std::vector<std::string>{"03-00-0.rom", "9306FW.CFG", "9306fw.new", "fw.bin",
                                                          "machine.ini", "victim.bin"}));
    }
}

// A 9306fw.new that cannot be replaced: said on stderr, the update and its
// verdict as without the file.
TEST(NewImageFile, FailedSaveIsSaidAndTheUpdateGoesOn) {
    Bench plain({Ctl{}});
    plain.dir.write("fw.bin", image_bytes());
    plain.dir.write("9306FW.CFG", kCfg);
    RunResult ref = plain.run({"/U", "fw.bin"});

    Bench b({Ctl{}});
    b.dir.write("fw.bin", image_bytes());
    b.dir.write("9306FW.CFG", kCfg);
    std::filesystem::create_directories(b.dir.file("9306fw.new/inside"));
    RunResult r = b.run({"/U", "fw.bin"});
    EXPECT_EQ(r.out, ref.out);
    EXPECT_EQ(r.status, ref.status);
    EXPECT_EQ(r.err, "KVX9306FWDL: the customised image was not saved: 9306fw.new: Is a directory\n");
    EXPECT_TRUE(b.rom(0) == plain.rom(0));
    EXPECT_TRUE(std::filesystem::is_directory(b.dir.file("9306fw.new/inside")));
    for (const std::string& n : b.dir.list()) EXPECT_EQ(n.find("tmp"), std::string::npos) << n;
}

}  // namespace
