// SPDX-License-Identifier: GPL-2.0-or-later
// Test images (kvx9306img build) carry a mark and reach a real controller
// only when the user says so: KVX9306FWDL ends as for an image that fails
// validation, kvx9306 with status 2, each with the reason on stderr. The
// simulated machine takes them; customising keeps the mark of a test image
// and never marks a real one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fw_images.h"
#include "tests/support/run.h"
#include "tests/support/twin.h"

namespace {

using json = nlohmann::json;
using testsupport::run;
using testsupport::RunResult;
using testsupport::TempDir;

// Runs kvx9306img, KVX9306FWDL and kvx9306 as child processes on marked and unmarked images and
// checks exit status, output and ROM content. Each test makes its own Images folder, then chooses
// the back end through the environment: KVX_SYSFS_PATH, KVX_PCI_ACCESS or KVX_SIM. On a bus
// without controllers, refused and accepted differ by how far the program gets: a refusal ends at
// the image, an accepted image ends at the search for a host. The last two tests have a controller
// and compare the start of its ROM file with the image.
const std::string kTitle = "\nKVX9306Firmware Update Tool V1.2.3.3\n\n";
// One controller with its ROM in a.rom in the test folder; flash_size must match the 128 * 1024
// bytes the tests write there.
const char* kMachine =
    "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\nflash_id = c2 20 11\nflash_size = 128K\nrom = a.rom\n";

// Made by the test helper and not by kvx9306img build, so it has no mark; info must report it as
// test_image: no.
std::string plain_image() {
    testsupport::ImageRecipe s;
    s.code_size = 0x400;
    std::vector<uint8_t> v = testsupport::make_image(s);
    return std::string(v.begin(), v.end());
}

// A folder with a marked image (test.bin), a real one (real.bin), both
// customised, and an empty sysfs PCI folder: the linux-sysfs back end on a
// bus without controllers.
struct Images {
    TempDir dir;
    Images() {
        dir.write("real.bin", plain_image());
        RunResult r = run("kvx9306img",
                          {"build", "--family", "607", "--version", "190218010204", "--code-size", "0x400", "-o",
                           "test.bin"},
                          dir.path());
        // ASSERT_ macros return from the function and do not compile in a constructor, so a failed
        // build is recorded here and the set-up goes on.
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* name : {"test", "real"}) {
            r = run("kvx9306img", {"customize", std::string(name) + ".bin", "--svid", "1e4c", "-o",
                                   std::string(name) + "-custom.bin"},
                    dir.path());
            EXPECT_EQ(r.status, 0) << r.err;
        }
        // The folder exists but holds no functions, so a scan of the bus finds nothing.
        std::filesystem::create_directories(dir.file("sys/devices"));
    }
};

TEST(TestImage, InfoShowsTheMarkAndCustomiseKeepsIt) {
    Images im;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"test.bin", "test_image: yes\n"},
        {"test-custom.bin", "test_image: yes\n"},
        {"real.bin", "test_image: no\n"},
        {"real-custom.bin", "test_image: no\n"},
    };
    for (const auto& [file, line] : cases) {
        RunResult r = run("kvx9306img", {"info", file}, im.dir.path());
        EXPECT_EQ(r.status, 0) << file;
        // Searched as one string, so valid: yes must come directly after the mark line; a
        // customised image must still be valid too.
        EXPECT_NE(r.out.find(line + "valid: yes\n"), std::string::npos) << file << "\n" << r.out;
    }
}

// On the linux-sysfs back end (an empty bus): a refused image ends before
// any host is looked for, an accepted one goes on to "no controller".
TEST(TestImage, KVX9306FWDLRefusesOnARealBackEnd) {
    Images im;
    // Both texts open with the title; the refusal is the one for an image that fails validation,
    // so stdout alone does not tell a test image from a broken one.
    const std::string refused = kTitle + "interctl_get_version_from_file Failed\n";
    const std::string accepted = kTitle + "Can not find KVXT Hosts\n";
    struct Case {
        const char* file;
        std::map<std::string, std::string> env;
        bool refuse;
    };
    // Of the values tried, just 1 lifts the refusal: 0 and yes are as good as unset. Real images
    // pass without the variable, customised or not.
    const std::vector<Case> cases = {
        {"test.bin", {}, true},
        {"test-custom.bin", {}, true},
        {"test.bin", {{"KVX_ALLOW_TEST_IMAGE", "0"}}, true},
        {"test.bin", {{"KVX_ALLOW_TEST_IMAGE", "yes"}}, true},
        {"test.bin", {{"KVX_ALLOW_TEST_IMAGE", "1"}}, false},
        {"real.bin", {}, false},
        {"real-custom.bin", {}, false},
    };
    for (const Case& c : cases) {
        auto env = c.env;
        // Added to the copy and not to the table, so c.env holds at most the one variable that the
        // label below prints, as in test.bin yes.
        env["KVX_SYSFS_PATH"] = im.dir.file("sys");
        RunResult r = run("KVX9306FWDL", {"/U", c.file}, im.dir.path(), env);
        const std::string what = std::string(c.file) + (c.env.empty() ? "" : " " + c.env.begin()->second);
        if (c.refuse) {
            EXPECT_EQ(r.out, refused) << what;
            EXPECT_EQ(r.status, 253) << what;
            EXPECT_EQ(r.err, std::string("KVX9306FWDL: ") + c.file +
                                 " is a test image (made by kvx9306img build, it holds no working firmware): not "
                                 "written to a real controller (linux-sysfs) without KVX_ALLOW_TEST_IMAGE=1\n")
                << what;
        } else {
            EXPECT_EQ(r.out, accepted) << what;
            EXPECT_EQ(r.status, 252) << what;
            EXPECT_EQ(r.err, "") << what;
        }
    }
}

TEST(TestImage, KVX9306FWDLRefusesOnIntelConf1) {
    Images im;
    RunResult r = run("KVX9306FWDL", {"/U", "test.bin"}, im.dir.path(), {{"KVX_PCI_ACCESS", "intel-conf1"}});
    // A refused image ends with 253, so status 2 is taken as the back end failing to start, for
    // example without the rights to reach the ports.
    if (r.status == 2) GTEST_SKIP() << "intel-conf1 cannot start here: " << r.err;
    EXPECT_EQ(r.out, kTitle + "interctl_get_version_from_file Failed\n");
    EXPECT_EQ(r.status, 253);
    EXPECT_NE(r.err.find("not written to a real controller (intel-conf1) without KVX_ALLOW_TEST_IMAGE=1\n"),
              std::string::npos)
        << r.err;
}

TEST(TestImage, Kvx9306RefusesOnARealBackEnd) {
    Images im;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;  // 2 refused; 3 accepted, then no supported controller
    };
    // --dry-run does not lift the refusal, and a --config file does not make a real image count as
    // a test one. The flag and the variable each suffice alone; the variable must again be 1, so
    // true is refused.
    const std::vector<Case> cases = {
        {{"update", "test.bin", "--dry-run"}, {}, 2},
        {{"update", "test.bin", "--yes"}, {}, 2},
        {{"update", "real.bin", "--config", "cfg", "--dry-run"}, {}, 3},
        {{"update", "test.bin", "--dry-run", "--allow-test-image"}, {}, 3},
        {{"update", "test.bin", "--dry-run"}, {{"KVX_ALLOW_TEST_IMAGE", "1"}}, 3},
        {{"update", "test.bin", "--dry-run"}, {{"KVX_ALLOW_TEST_IMAGE", "true"}}, 2},
        {{"verify", "test.bin"}, {}, 3},  // reads only
        {{"update", "real.bin", "--dry-run"}, {}, 3},
    };
    im.dir.write("cfg", "[SubSystemID]\nSVID = 0x1E4C\n");
    for (const Case& c : cases) {
        auto env = c.env;
        env["KVX_SYSFS_PATH"] = im.dir.file("sys");
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run("kvx9306", args, im.dir.path(), env);
        std::string what;
        for (const auto& a : c.args) what += a + " ";
        EXPECT_EQ(r.status, c.status) << what << r.err;
        json d = json::parse(r.out);
        // Has to stop the test: errors[0] is read next, and a missing element would turn into null
        // and throw on conversion to a string.
        ASSERT_EQ(d["errors"].size(), 1u) << what << r.out;
        const std::string message = d["errors"][0]["message"];
        if (c.status == 2) {
            EXPECT_EQ(message, "test.bin is a test image (made by kvx9306img build, it holds no working firmware): "
                               "not written to a real controller (linux-sysfs) without --allow-test-image or "
                               "KVX_ALLOW_TEST_IMAGE=1")
                << what;
            EXPECT_EQ(d["hosts"].size(), 0u) << what;
        } else {
            EXPECT_EQ(message.find("test image"), std::string::npos) << what << message;
        }
    }
}

// The simulated machine takes a test image from both programs.
TEST(TestImage, TheSimulatedMachineTakesIt) {
    Images im;
    im.dir.write("machine.ini", kMachine);
    im.dir.write("a.rom", std::string(128 * 1024, '\xff'));
    const std::map<std::string, std::string> env = {{"KVX_SIM", im.dir.file("machine.ini")}};
    RunResult r = run("KVX9306FWDL", {"/U", "test.bin"}, im.dir.path(), env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string img = im.dir.read("test.bin");
    // The ROM is 128K and the image is shorter, so just the first img.size() bytes are compared.
    EXPECT_EQ(im.dir.read("a.rom").substr(0, img.size()), img);

    // Blank again, or the match below could come from the write of the first program.
    im.dir.write("a.rom", std::string(128 * 1024, '\xff'));
    r = run("kvx9306", {"update", "test.bin", "--yes", "--no-backup"}, im.dir.path(), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(im.dir.read("a.rom").substr(0, img.size()), img);
}

// Through the sysfs twin (the linux-sysfs back end driving a simulated
// controller through the kernel): refused, the ROM is untouched; allowed, it
// is written.
TEST(TestImage, TwinRefusesUntilAllowed) {
    const std::string& why = testsupport::twin_unavailable();
    if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
    Images im;
    im.dir.write("machine.ini", kMachine);
    const std::string blank(128 * 1024, '\xff');
    im.dir.write("a.rom", blank);
    testsupport::Twin twin;
    std::string error;
    ASSERT_TRUE(twin.start(im.dir.file("machine.ini"), im.dir.file("twin"), {}, error)) << error;
    std::map<std::string, std::string> env = {{"KVX_SYSFS_PATH", im.dir.file("twin")}};

    RunResult r = run("KVX9306FWDL", {"/U", "test.bin"}, im.dir.path(), env);
    EXPECT_EQ(r.out, kTitle + "interctl_get_version_from_file Failed\n");
    EXPECT_EQ(r.status, 253);
    r = run("kvx9306", {"update", "test.bin", "--yes", "--no-backup"}, im.dir.path(), env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(im.dir.read("a.rom"), blank);

    const std::string img = im.dir.read("test.bin");
    r = run("kvx9306", {"update", "test.bin", "--yes", "--no-backup", "--allow-test-image"}, im.dir.path(), env);
    EXPECT_EQ(r.status, 0) << r.err;
    // Read while the twin still runs, so the change must reach the file by the time the update
    // ends.
    EXPECT_EQ(im.dir.read("a.rom").substr(0, img.size()), img);
    // Set after the kvx9306 run, which therefore had to rely on its flag alone.
    env["KVX_ALLOW_TEST_IMAGE"] = "1";
    r = run("KVX9306FWDL", {"/U", "test.bin"}, im.dir.path(), env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The ROM already holds this image from the run before, so the bytes cannot prove this write;
    // PASS!! has to.
    EXPECT_NE(r.out.find("PASS!!"), std::string::npos) << r.out;
    twin.stop();
    EXPECT_EQ(im.dir.read("a.rom").substr(0, img.size()), img);
}

}  // namespace
