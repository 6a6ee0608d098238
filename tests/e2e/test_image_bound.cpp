// SPDX-License-Identifier: GPL-2.0-or-later
// One bound on image files for every program: a file of the largest ROM's
// size is read by all of them, one byte-block more is refused by all of
// them with the same reason, from a regular file and from a pipe alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/rom_layout.h"
#include "tests/e2e/fw_machine.h"
#include "tests/support/run.h"

using fwmachine::Bench;
using fwmachine::Ctl;
using testsupport::RunResult;

namespace {

std::string padded_image(uint32_t size) {
    testsupport::ImageRecipe recipe;
    recipe.pad_to = size;
    return fwmachine::bytes(testsupport::make_image(recipe));
}

const std::string kTooLong = "big.bin: longer than 1044480 bytes, more than any ROM holds\n";

// 1,046,000 bytes: more than any part of the table holds, refused before
// any device is asked, with one reason in every program.
TEST(ImageBound, OneAnswerEverywhere) {
    ASSERT_EQ(IMAGE_FILE_MAX, 1044480u);
    Bench b({Ctl{}});
    const std::string erased = b.rom(0);
    b.dir.write("big.bin", padded_image(1046000));
    const std::map<std::string, std::string> env = {{"KVX_SIM", b.dir.file("machine.ini")}};

    RunResult fwdl = b.run({"/U", "big.bin"});
    EXPECT_EQ(fwdl.status, 248);
    EXPECT_EQ(fwdl.out, fwmachine::kTitle);
    EXPECT_EQ(fwdl.err, "KVX9306FWDL: " + kTooLong);

    RunResult img = testsupport::run("kvx9306img", {"info", "big.bin"}, b.dir.path());
    EXPECT_EQ(img.status, 2);
    EXPECT_EQ(img.err, "kvx9306img: " + kTooLong);

    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    for (const char* command : {"update", "verify"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, "big.bin"};
        if (std::string(command) == "update") args.insert(args.end(), {"--yes", "--no-backup"});
        RunResult companion = testsupport::run("kvx9306", args, b.dir.path(), env);
        EXPECT_EQ(companion.status, 2);
        EXPECT_EQ(companion.out, "");
        EXPECT_EQ(companion.err, "kvx9306: " + kTooLong);
    }
    // The same bytes on standard input get the same answer.
    RunResult piped = testsupport::run("KVX9306FWDL", {"/U", "/dev/stdin"}, b.dir.path(), env, padded_image(1046000));
    EXPECT_EQ(piped.status, 248);
    EXPECT_EQ(piped.err, "KVX9306FWDL: /dev/stdin: longer than 1044480 bytes, more than any ROM holds\n");
    EXPECT_EQ(b.rom(0), erased);
}

// Exactly the bound is an image every program reads; it then fits no part
// smaller than the largest, which each program says in its own way.
TEST(ImageBound, TheBoundItselfIsRead) {
    Bench b({Ctl{}});
    const std::string erased = b.rom(0);
    b.dir.write("big.bin", padded_image(static_cast<uint32_t>(IMAGE_FILE_MAX)));
    const std::map<std::string, std::string> env = {{"KVX_SIM", b.dir.file("machine.ini")}};

    RunResult img = testsupport::run("kvx9306img", {"info", "big.bin"}, b.dir.path());
    EXPECT_EQ(img.status, 0) << img.err;
    EXPECT_EQ(img.err, "");

    RunResult fwdl = b.run({"/U", "big.bin"});
    EXPECT_EQ(fwdl.err, "");
    EXPECT_NE(fwdl.out.find("Too small"), std::string::npos) << fwdl.out;
    EXPECT_EQ(b.rom(0), erased);

    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    RunResult companion = testsupport::run("kvx9306", {"verify", "big.bin"}, b.dir.path(), env);
    EXPECT_EQ(companion.status, 1) << companion.err;
    EXPECT_NE(companion.out.find("the image is larger than the flash part"), std::string::npos) << companion.out;
}

}  // namespace
