// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306img cab: the cabinet is judged by the real peers (gcab lists it,
// appstream-util validate-relax accepts its metainfo, fwupdtool get-details
// reads it), and info shows what it holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fw_images.h"
#include "tests/support/run.h"

namespace {

using testsupport::run;
using testsupport::RunResult;
using testsupport::TempDir;

std::string image607() {
    testsupport::ImageRecipe s;
    s.family = 0;
    s.code_size = 0x2000;
    auto b = testsupport::make_image(s);
    return std::string(b.begin(), b.end());
}

std::string fwupdtool() {
    for (const char* p : {"/usr/bin/fwupdtool", "/usr/libexec/fwupd/fwupdtool"})
        if (std::filesystem::exists(p)) return p;
    return "";
}

TEST(Kvx9306imgCab, PeersAcceptTheCabinet) {
    TempDir dir;
    dir.write("fw.bin", image607());
    dir.write("notes.txt", "Fixes the link training.\nFaster resume.\n");
    RunResult c = run("kvx9306img",
                      {"cab", "fw.bin", "-o", "fw.cab", "--vendor", "Example Boards & Co", "--urgency", "high",
                       "--release-notes", "notes.txt", "--requires-version", ">= 190101_00_00_00", "--subsys",
                       "1d6a:1234", "--date", "2026-12-01"},
                      dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "wrote fw.cab (" + std::to_string(std::filesystem::file_size(dir.file("fw.cab"))) +
                         " bytes; firmware 190218_01_02_03 for the 607 family, 3 GUIDs)\n");

    if (testsupport::which("gcab").empty()) GTEST_SKIP() << "gcab is not installed";
    RunResult l = run(testsupport::which("gcab"), {"-l", "fw.cab"}, dir.path());
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.out.rfind("firmware.bin " + std::to_string(image607().size()) + " ", 0), 0u) << l.out;
    EXPECT_NE(l.out.find("\nfirmware.metainfo.xml "), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\nfirmware.jcat "), std::string::npos) << l.out;
    std::filesystem::create_directory(dir.file("x"));
    ASSERT_EQ(run(testsupport::which("gcab"), {"-x", "-C", "x", "fw.cab"}, dir.path()).status, 0);
    EXPECT_EQ(dir.read("x/firmware.bin"), dir.read("fw.bin"));
    const std::string xml = dir.read("x/firmware.metainfo.xml");
    // The SUBSYS GUIDs of the board asked for, for each 607 device ID
    // (Python's uuid.uuid5(uuid.NAMESPACE_DNS, "PCI\\VEN_1E4C&DEV_6070&SUBSYS_1D6A1234") first).
    EXPECT_NE(xml.find("<firmware type=\"flashed\">cc362b1c-c5b1-5443-b5c4-131a8f03cad7</firmware>"), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<developer_name>Example Boards &amp; Co</developer_name>"), std::string::npos);
    EXPECT_NE(xml.find("<firmware compare=\"ge\" version=\"190101_00_00_00\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<release urgency=\"high\" version=\"190218_01_02_03\" date=\"2026-12-01\">"), std::string::npos);
    EXPECT_NE(xml.find("<size type=\"installed\">" + std::to_string(image607().size()) + "</size>"), std::string::npos);
    EXPECT_NE(xml.find("<p>Faster resume.</p>"), std::string::npos);

    if (!testsupport::which("appstream-util").empty()) {
        RunResult v = run(testsupport::which("appstream-util"), {"validate-relax", "x/firmware.metainfo.xml"}, dir.path());
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
    if (!fwupdtool().empty()) {
        // Without a daemon; a machine where it cannot start at all says so and is skipped.
        RunResult g = run(fwupdtool(), {"get-details", "fw.cab"}, dir.path(), {{"NO_COLOR", "1"}});
        if (g.status == 0) {
            EXPECT_NE(g.out.find("190218_01_02_03"), std::string::npos) << g.out;
            EXPECT_NE(g.out.find("cc362b1c-c5b1-5443-b5c4-131a8f03cad7"), std::string::npos) << g.out;
        } else {
            EXPECT_EQ(g.out.find("Failed to"), std::string::npos) << g.out << g.err;
        }
    }

    RunResult i = run("kvx9306img", {"info", "fw.cab"}, dir.path());
    EXPECT_EQ(i.status, 0) << i.out << i.err;
    for (const char* want : {"metainfo: firmware.metainfo.xml\n", "provides: cc362b1c-c5b1-5443-b5c4-131a8f03cad7\n",
                             "requires: firmware ge 190101_00_00_00\n", "release: 190218_01_02_03\n", "urgency: high\n",
                             "jcat: firmware.jcat, SHA-256 matches\n", "family: 607\n", "valid: yes\n"})
        EXPECT_NE(i.out.find(want), std::string::npos) << want << "\n" << i.out;
}

// The same image and options, a moment later: the same bytes (an unsigned
// cabinet carries no time but the release's date).
TEST(Kvx9306imgCab, SameReleaseSameArchive) {
    TempDir dir;
    dir.write("fw.bin", image607());
    ASSERT_EQ(run("kvx9306img", {"cab", "fw.bin", "-o", "a.cab", "--date", "2026-12-01"}, dir.path()).status, 0);
    ::usleep(1100 * 1000);
    ASSERT_EQ(run("kvx9306img", {"cab", "fw.bin", "-o", "b.cab", "--date", "2026-12-01"}, dir.path()).status, 0);
    EXPECT_TRUE(dir.read("a.cab") == dir.read("b.cab"));
}

TEST(Kvx9306imgCab, BadOptionsWriteNothing) {
    TempDir dir;
    dir.write("fw.bin", image607());
    dir.write("bad.bin", "not an image");
    struct Bad {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Bad> cases = {
        {{"cab", "bad.bin", "-o", "out.cab"}, 1, "bad.bin: not a valid firmware image"},
        {{"cab", "fw.bin", "-o", "out.cab", "--urgency", "soon"}, 2, "--urgency soon"},
        {{"cab", "fw.bin", "-o", "out.cab", "--requires-version", "about 1"}, 2, "--requires-version 'about 1'"},
        {{"cab", "fw.bin", "-o", "out.cab", "--subsys", "1d6a"}, 2, "--subsys 1d6a"},
        {{"cab", "fw.bin", "-o", "out.cab", "--sign-cert", "c.pem"}, 2, "--sign-cert and --sign-key go together"},
        {{"cab", "fw.bin"}, 2, "cab needs one IMAGE and -o FILE.cab"},
        {{"cab", "fw.bin", "-o", "out.cab", "--homepage", "example.com"}, 2,
         "kvx9306img: --homepage example.com: give an http:// or https:// URL\nTry 'kvx9306img --help'"},
        {{"cab", "fw.bin", "-o", "out.cab", "--homepage", "https://"}, 2, "--homepage https://: give"},
        {{"cab", "fw.bin", "-o", "out.cab", "--homepage", "https://example.com/a b"}, 2, "--homepage https://"},
        {{"cab", "fw.bin", "-o", "out.cab", "--update-contact", "nobody"}, 2,
         "kvx9306img: --update-contact nobody: give an e-mail address\nTry 'kvx9306img --help'"},
        {{"cab", "fw.bin", "-o", "out.cab", "--update-contact", "@example.com"}, 2, "--update-contact @example.com"},
        {{"cab", "fw.bin", "-o", "out.cab", "--update-contact="}, 2, "--update-contact: 1 required EMAIL missing"},
        {{"cab", "fw.bin", "-o", "out.cab", "--homepage"}, 2, "--homepage: 1 required URL missing"},
        {{"cab", "missing.bin", "-o", "out.cab"}, 2, "kvx9306img: missing.bin: No such file or directory\n"},
    };
    for (const Bad& b : cases) {
        RunResult r = run("kvx9306img", b.args, dir.path());
        EXPECT_EQ(r.status, b.status) << b.err;
        EXPECT_NE(r.err.find(b.err), std::string::npos) << r.err;
        EXPECT_FALSE(dir.exists("out.cab"));
    }
}

// With a homepage and an update contact the metainfo passes appstream-util's
// validate, not only validate-relax; without them validate asks for the URL.
TEST(Kvx9306imgCab, HomepageAndContactPassAppstreamValidate) {
    TempDir dir;
    dir.write("fw.bin", image607());
    RunResult c = run("kvx9306img",
                      {"cab", "fw.bin", "-o", "x.cab", "--homepage", "https://example.com/kvx9306?board=1&rev=2",
                       "--update-contact", "firmware@example.com", "--date", "2026-12-01"},
                      dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    ASSERT_EQ(run("kvx9306img", {"cab", "fw.bin", "-o", "plain.cab", "--date", "2026-12-01"}, dir.path()).status, 0);
    if (testsupport::which("gcab").empty()) GTEST_SKIP() << "gcab is not installed";
    for (const char* folder : {"x", "plain"}) {
        std::filesystem::create_directory(dir.file(folder));
        ASSERT_EQ(run(testsupport::which("gcab"), {"-x", "-C", folder, std::string(folder) + ".cab"}, dir.path()).status,
                  0);
    }
    const std::string xml = dir.read("x/firmware.metainfo.xml");
    EXPECT_NE(xml.find("<url type=\"homepage\">https://example.com/kvx9306?board=1&amp;rev=2</url>"), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<update_contact>firmware@example.com</update_contact>"), std::string::npos) << xml;
    EXPECT_EQ(dir.read("plain/firmware.metainfo.xml").find("<update_contact>"), std::string::npos);

    if (testsupport::which("appstream-util").empty())
        GTEST_SKIP() << "appstream-util is not installed (Debian package appstream-util)";
    // --nonet: the URL is judged by its form, not fetched.
    RunResult v = run(testsupport::which("appstream-util"), {"validate", "--nonet", "x/firmware.metainfo.xml"}, dir.path());
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    RunResult p = run(testsupport::which("appstream-util"), {"validate", "--nonet", "plain/firmware.metainfo.xml"},
                      dir.path());
    EXPECT_NE(p.status, 0) << p.out << p.err;
    EXPECT_NE((p.out + p.err).find("<url>"), std::string::npos) << p.out << p.err;
}

}  // namespace
