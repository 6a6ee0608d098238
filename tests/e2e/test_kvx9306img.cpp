// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <filesystem>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fw_images.h"
#include "tests/support/run.h"

using testsupport::ImageRecipe;
using testsupport::layout_of;
using testsupport::make_image;
using testsupport::run;
using testsupport::TempDir;

namespace {

const char* const kTool = "kvx9306img";

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string hex_version(const std::array<uint8_t, 6>& v) {
    char s[32];
    std::snprintf(s, sizeof s, "%02x%02x%02x%02x%02x%02x", v[0], v[1], v[2], v[3], v[4], v[5]);
    return s;
}

// The info lines of a valid image, from the reference sums.
std::string info_of(const ImageRecipe& s, const std::vector<uint8_t>& img) {
    auto l = layout_of(s);
    char buf[256];
    std::string out;
    std::snprintf(buf, sizeof buf, "size: %zu bytes\ncfg_signature: %s\nfamily: %s\ncfg_len: %u\n", img.size(),
                  s.family ? "2708A_RCFG" : "2607A_RCFG", s.family ? "708" : "607", l.cfg_len);
    out += buf;
    for (size_t e = 0; e < s.entries.size(); ++e) {
        std::snprintf(buf, sizeof buf, "entry 0x%04zx:", 16 + 8 * e);
        out += buf;
        for (uint8_t b : s.entries[e]) {
            std::snprintf(buf, sizeof buf, " %02x", b);
            out += buf;
        }
        out += "\n";
    }
    const unsigned cs = testsupport::ref_sum8(img.data(), l.cfg_len);
    const unsigned cc = testsupport::ref_crc32(img.data(), l.cfg_len);
    const unsigned bs = testsupport::ref_sum8(&img[l.body_at], l.code_len);
    const unsigned bc = testsupport::ref_crc32(&img[l.body_at], l.code_len);
    std::snprintf(buf, sizeof buf,
                  "cfg_sum: stored 0x%02x computed 0x%02x\ncfg_crc: stored 0x%08x computed 0x%08x\ncode_len: %u\n"
                  "fw_signature: %s\ncode_sum: stored 0x%02x computed 0x%02x\n"
                  "code_crc: stored 0x%08x computed 0x%08x\n",
                  cs, cs, cc, cc, l.code_len, s.family ? "2708A_FW" : "2607A_FW", bs, bs, bc, bc);
    out += buf;
    const auto& v = s.version;
    std::snprintf(buf, sizeof buf, "version: %02x%02x%02x_%02x_%02x_%02x\ntest_image: %s\nvalid: yes\n", v[0], v[1],
                  v[2], v[3], v[4], v[5], s.test_mark ? "yes" : "no");
    return out + buf;
}

ImageRecipe recipe607() {
    ImageRecipe s;
    s.entries = {{0xCC, 0x02, 0x10, 0xF0, 0x01, 0x02, 0x03, 0x04}, {0xCC, 0x02, 0x60, 0xE2, 0x4C, 0x1E, 0x00, 0x00}};
    s.pad_to = 0x10000;
    return s;
}

ImageRecipe recipe708() {
    ImageRecipe s;
    s.family = 1;
    s.version = {0x19, 0x02, 0x18, 0x70, 0x02, 0x03};
    s.code_size = 0x11000;
    s.seed = 3;
    return s;
}

// build with the code body of a reference image gives that image, marked
// as a test image, byte for byte.
TEST(Kvx9306img, BuildMatchesTheReferenceImage) {
    for (ImageRecipe s : {recipe607(), recipe708()}) {
        TempDir dir;
        const auto l = layout_of(s);
        const auto plain = make_image(s);
        s.test_mark = true;
        const auto want = make_image(s);
        dir.write("body.bin", bytes(std::vector<uint8_t>(plain.begin() + l.body_at, plain.begin() + l.fw_sig_at)));
        std::vector<std::string> args = {"build", "--family", s.family ? "708" : "607", "--version",
                                         hex_version(s.version), "--code", "body.bin", "-o", "fw.bin"};
        for (const auto& e : s.entries) {
            char a[64];
            std::snprintf(a, sizeof a, "%02X%02X=0x%02x%02x%02x%02x", e[3], e[2], e[7], e[6], e[5], e[4]);
            args.insert(args.end(), {"--entry", a});
        }
        if (s.pad_to) args.insert(args.end(), {"--pad=" + std::to_string(s.pad_to)});
        auto r = run(kTool, args, dir.path());
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "wrote fw.bin (" + std::to_string(want.size()) + " bytes)\n");
        EXPECT_EQ(dir.read("fw.bin"), bytes(want));
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"body.bin", "fw.bin"}));

        r = run(kTool, {"info", "fw.bin"}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, info_of(s, want));
        EXPECT_EQ(r.err, "");
    }
}

TEST(Kvx9306img, BuildWithGeneratedCode) {
    TempDir dir;
    auto r = run(kTool, {"build", "--family", "607", "--version", "19021801aBcD", "--code-size", "0x86", "-o", "g.bin"},
                 dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "wrote g.bin (170 bytes)\n");  // 16 + 7 + 0x86 + 13
    std::string img = dir.read("g.bin");
    ASSERT_EQ(img.size(), 170u);
    EXPECT_EQ(img.substr(23 + 0x80, 6), std::string("\x19\x02\x18\x01\xab\xcd", 6));
    EXPECT_EQ(img.substr(23, 32), testsupport::kTestImageMark);
    r = run(kTool, {"info", "g.bin"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("version: 190218_01_ab_cd\ntest_image: yes\nvalid: yes\n"), std::string::npos);
}

TEST(Kvx9306img, InfoNamesTheFirstFailingCheck) {
    const ImageRecipe s = recipe607();
    const auto l = layout_of(s);
    struct Case {
        const char* name;
        size_t at;       // byte flipped, or npos
        size_t keep;     // bytes kept of the file, or npos
        std::string last;
    };
    const size_t npos = std::string::npos;
    const std::vector<Case> cases = {
        {"header", 0, npos, "valid: no, cfg_sum mismatch\n"},
        {"cfg_crc", l.cfg_len + 1, npos, "valid: no, cfg_crc mismatch\n"},
        {"signature", 6, npos, "valid: no, no configuration signature\n"},
        {"fw_signature", l.fw_sig_at, npos, "valid: no, fw_signature mismatch\n"},
        {"code_sum", l.fw_sig_at + 8, npos, "valid: no, code_sum mismatch\n"},
        {"code body", l.body_at, npos, "valid: no, code_sum mismatch\n"},
        {"code_crc", l.fw_sig_at + 9, npos, "valid: no, code_crc mismatch\n"},
        {"cut inside code_crc", npos, l.end - 1, "valid: no, code_crc past the end of the file\n"},
        {"cut inside the body", npos, l.body_at + 10, "valid: no, fw_signature past the end of the file\n"},
        {"cut inside the signature", npos, 12, "valid: no, cfg_signature past the end of the file\n"},
        {"empty file", npos, 0, "valid: no, cfg_signature past the end of the file\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto img = make_image(s);
        if (c.at != npos) img[c.at] ^= 0x01;
        if (c.keep != npos) img.resize(c.keep);
        dir.write("bad.bin", bytes(img));
        auto r = run(kTool, {"info", "bad.bin"}, dir.path());
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        ASSERT_GE(r.out.size(), c.last.size()) << c.name;
        EXPECT_EQ(r.out.substr(r.out.size() - c.last.size()), c.last) << c.name;
        EXPECT_EQ(dir.list(), std::vector<std::string>{"bad.bin"}) << c.name;
    }
}

TEST(Kvx9306img, InfoOfACorruptImageExactly) {
    TempDir dir;
    ImageRecipe s;
    s.code_size = 0x100;
    auto img = make_image(s);
    auto l = layout_of(s);
    img[l.cfg_len + 4] ^= 0xFF;  // top byte of cfg_crc
    std::memcpy(&img[l.fw_sig_at], "\x1b[31mXYZ", 8);
    dir.write("c.bin", bytes(img));
    auto r = run(kTool, {"info", "c.bin"}, dir.path());
    const unsigned cc = testsupport::ref_crc32(img.data(), l.cfg_len);
    const unsigned cs = testsupport::ref_sum8(img.data(), l.cfg_len);
    const unsigned bs = testsupport::ref_sum8(&img[l.body_at], l.code_len);
    const unsigned bc = testsupport::ref_crc32(&img[l.body_at], l.code_len);
    char want[1024];
    std::snprintf(want, sizeof want,
                  "size: %u bytes\ncfg_signature: 2607A_RCFG\nfamily: 607\ncfg_len: 16\n"
                  "cfg_sum: stored 0x%02x computed 0x%02x\ncfg_crc: stored 0x%08x computed 0x%08x\n"
                  "code_len: 256\nfw_signature: .[31mXYZ\ncode_sum: stored 0x%02x computed 0x%02x\n"
                  "code_crc: stored 0x%08x computed 0x%08x\nversion: 190218_01_02_03\n"
                  "valid: no, cfg_crc mismatch\n",
                  l.end, cs, cs, cc ^ 0xFF000000u, cc, bs, bs, bc, bc);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 1);
}

// The customised image is a 607 image with the ID entries appended, padded
// to 64 KB: the same as a reference image built with those entries.
TEST(Kvx9306img, CustomizeAddsTheIdEntries) {
    struct Case {
        std::vector<std::string> ids;
        std::vector<std::array<uint8_t, 8>> added;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"--svid", "1E4C"}, {{0xCC, 0x02, 0x60, 0xE2, 0x4C, 0x1E, 0x00, 0x00}}},
        {{"--ssid", "0x12345678", "--svid", "1e4c"},
         {{0xCC, 0x02, 0x60, 0xE2, 0x4C, 0x1E, 0x00, 0x00}, {0xCC, 0x02, 0x62, 0xE2, 0x78, 0x56, 0x34, 0x12}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ImageRecipe s = recipe607();
        s.pad_to = 0x12000;  // bytes past code_crc are not carried over
        auto src = make_image(s);
        for (size_t i = layout_of(s).end; i < src.size(); ++i) src[i] = 0xEE;
        dir.write("fw.bin", bytes(src));
        std::vector<std::string> args = {"customize", "fw.bin"};
        args.insert(args.end(), c.ids.begin(), c.ids.end());
        auto r = run(kTool, args, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "wrote 9306fw.new (65536 bytes)\n");
        ImageRecipe want = s;
        want.entries.insert(want.entries.end(), c.added.begin(), c.added.end());
        want.pad_to = 0x10000;
        EXPECT_EQ(dir.read("9306fw.new"), bytes(make_image(want)));
        EXPECT_EQ(dir.read("fw.bin"), bytes(src));
    }
    TempDir dir;
    dir.write("fw.bin", bytes(make_image(recipe607())));
    auto r = run(kTool, {"customize", "--svid=5", "fw.bin", "-o", "out.bin"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "wrote out.bin (65536 bytes)\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"fw.bin", "out.bin"}));
}

TEST(Kvx9306img, CustomizeRefusals) {
    ImageRecipe too_large;
    too_large.code_size = 0x10000 - 16 - 20 - 8 + 1;  // one byte more than fits with one entry
    ImageRecipe bad = recipe607();
    struct Case {
        const char* name;
        std::vector<uint8_t> img;
        std::string err;
    };
    auto corrupt = make_image(bad);
    corrupt[layout_of(bad).fw_sig_at + 9] ^= 1;
    const std::vector<Case> cases = {
        {"708 family", make_image(recipe708()), "kvx9306img: fw.bin: only 607-family images are customized\n"},
        {"invalid", corrupt, "kvx9306img: fw.bin: not a valid firmware image (code_crc mismatch)\n"},
        {"too large", make_image(too_large), "kvx9306img: fw.bin: image too large to customize\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("fw.bin", bytes(c.img));
        auto r = run(kTool, {"customize", "fw.bin", "--svid", "1"}, dir.path());
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(dir.list(), std::vector<std::string>{"fw.bin"}) << c.name;
    }
}

TEST(Kvx9306img, BadArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"info"},
        {"info", "a.bin", "b.bin"},
        {"info", "missing.bin"},
        {"info", "--bogus", "fw.bin"},
        {"build", "--version", "190218010203", "-o", "out.bin"},
        {"build", "--family", "609", "--version", "190218010203", "-o", "out.bin"},
        {"build", "--family", "607", "--version", "1902180102", "-o", "out.bin"},
        {"build", "--family", "607", "--version", "19021801020g", "-o", "out.bin"},
        {"build", "--family", "607", "--version", "0x1902180102", "-o", "out.bin"},
        {"build", "--family", "607", "--version", "190218010203"},
        {"build", "--family", "607", "--version", "190218010203", "-o"},
        {"build", "--family", "607", "--version", "190218010203", "--code-size", "0x85", "-o", "out.bin"},
        {"build", "--family", "607", "--version", "190218010203", "--code-size", "65536", "-o", "out.bin"},
        {"build", "--family", "607", "--version", "190218010203", "--code-size", "12z", "-o", "out.bin"},
        {"build", "--family", "607", "--version", "190218010203", "--code", "fw.bin", "--code-size", "200", "-o",
         "out.bin"},
        {"build", "--family", "607", "--version", "190218010203", "--code", "missing.bin", "-o", "out.bin"},
        {"build", "--family", "607", "--version", "190218010203", "--entry", "E260", "-o", "out.bin"},
        {"build", "--family", "607", "--version", "190218010203", "--entry", "10000=1", "-o", "out.bin"},
        {"build", "--family", "607", "--version", "190218010203", "--pad", "100", "-o", "out.bin"},
        {"build", "--family", "607", "--version", "190218010203", "-o", "no/such/dir/out.bin"},
        {"customize", "fw.bin", "--svid", "123456789"},
        {"customize", "fw.bin", "--ssid"},
        {"customize", "missing.bin"},
        {"customize", "fw.bin", "-o", "no/such/dir/out.bin"},
    };
    for (const auto& args : cases) {
        TempDir dir;
        dir.write("fw.bin", bytes(make_image(recipe607())));
        auto r = run(kTool, args, dir.path());
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err.rfind("kvx9306img: ", 0), 0u) << shown << r.err;
        EXPECT_EQ(dir.list(), std::vector<std::string>{"fw.bin"}) << shown;
    }
}

TEST(Kvx9306img, ErrorTexts) {
    TempDir dir;
    auto r = run(kTool, {"build", "--family", "607", "--version", "190218010203", "--pad", "100", "-o", "o.bin"},
                 dir.path());
    EXPECT_EQ(r.err, "kvx9306img: --pad 100 is smaller than the image (4132 bytes)\nTry 'kvx9306img --help' for more information.\n");
    r = run(kTool, {"info", "nope.bin"}, dir.path());
    EXPECT_EQ(r.err, "kvx9306img: nope.bin: No such file or directory\n");
    r = run(kTool, {"wat"}, dir.path());
    EXPECT_EQ(r.err, "kvx9306img: unknown command 'wat'\nTry 'kvx9306img --help' for more information.\n");
}

// Inputs are read no further than the largest ROM holds: an endless one is
// refused within a 1 GB address-space limit; a directory is named as one.
TEST(Kvx9306img, BoundedInputs) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("images"));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"info", "/dev/zero"}, "kvx9306img: /dev/zero: longer than 1044480 bytes, more than any ROM holds\n"},
        {{"info", "images"}, "kvx9306img: images: Is a directory\n"},
        {{"customize", "/dev/zero", "--svid", "1", "--ssid", "2", "-o", "out.bin"},
         "kvx9306img: /dev/zero: longer than 1044480 bytes, more than any ROM holds\n"},
        {{"build", "--family", "607", "--version", "190218010203", "--code", "/dev/zero", "-o", "out.bin"},
         "kvx9306img: /dev/zero: longer than 1044480 bytes, more than any ROM holds\n"},
    };
    for (const Case& c : cases) {
#ifdef __SANITIZE_ADDRESS__
        std::string line = "exec \"$0\"";  // the sanitizer's shadow memory needs more than the limit
#else
        std::string line = "ulimit -v 1048576; exec \"$0\"";
#endif
        for (size_t i = 0; i < c.args.size(); ++i) line += " \"$" + std::to_string(i + 1) + "\"";
        std::vector<std::string> a{"-c", line, testsupport::bin(kTool)};
        a.insert(a.end(), c.args.begin(), c.args.end());
        auto r = run("/bin/sh", a, dir.path());
        EXPECT_EQ(r.status, 2) << c.args[1];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(dir.list(), std::vector<std::string>{"images"});
    }
}

// A failed build leaves an existing output as it was.
TEST(Kvx9306img, FailureKeepsTheExistingOutput) {
    TempDir dir;
    dir.write("out.bin", "old");
    auto r = run(kTool, {"build", "--family", "708", "--version", "190218010203", "--pad", "10", "-o", "out.bin"},
                 dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(dir.read("out.bin"), "old");
    r = run(kTool, {"build", "--family", "708", "--version", "190218010203", "-o", "out.bin"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(dir.read("out.bin").size(), 16u + 9 + 4096 + 13);
}

TEST(Kvx9306img, Help) {
    TempDir dir;
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}}) {
        auto r = run(kTool, args, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Usage: kvx9306img info FILE\n", 0), 0u);
        EXPECT_NE(r.out.find("valid: yes | valid: no, REASON"), std::string::npos);
        EXPECT_NE(r.out.find("[--homepage URL] [--update-contact EMAIL]"), std::string::npos);
    }
    EXPECT_TRUE(dir.list().empty());
}

// Each command's own help: its usage, every option it takes, its section of
// the whole help; status 0 whatever else the line holds, nothing written.
TEST(Kvx9306img, EachCommandHasItsOwnHelp) {
    struct Case {
        std::string command;
        std::string usage;
        std::vector<std::string> shows;
    };
    const std::vector<Case> cases = {
        {"info", "info [OPTIONS] FILE", {"valid: yes | valid: no, REASON", "Exit status 0 for a valid image"}},
        {"build",
         "build [OPTIONS]",
         {"--family 607|708", "--version HEX12", "--code FILE", "--code-size N", "--entry ADDR=VALUE", "--pad SIZE",
          "-o FILE", "Prints \"wrote FILE (BYTES bytes)\"."}},
        {"customize", "customize [OPTIONS] FILE", {"--svid X", "--ssid Y", "-o FILE", "default 9306fw.new"}},
        {"cab",
         "cab [OPTIONS] IMAGE",
         {"-o FILE.cab", "--id ID", "--name TEXT", "--summary TEXT", "--version V", "--urgency low|medium|high|critical",
          "--release-notes FILE", "--vendor TEXT", "--license SPDX", "--requires-version 'OP V'",
          "--subsys SVID:SSID", "--date YYYY-MM-DD", "--homepage URL", "--update-contact EMAIL", "--sign-cert PEM",
          "--sign-key PEM", "firmware.metainfo.xml"}},
    };
    TempDir dir;
    dir.write("fw.bin", bytes(make_image(recipe607())));
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{c.command, "--help"}, {c.command, "-h"},
                                                   {c.command, "fw.bin", "--bogus", "-o", "x.bin", "--help"}}) {
            SCOPED_TRACE(args.back() + " " + args.front() + " " + std::to_string(args.size()));
            auto r = run(kTool, args, dir.path());
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find("\nUsage: kvx9306img " + c.usage + "\n"), std::string::npos) << r.out;
            for (const std::string& s : c.shows) EXPECT_NE(r.out.find(s), std::string::npos) << s;
            // Its own section only.
            for (const char* other : {"info FILE\n", "build\n", "customize FILE\n", "cab IMAGE\n"}) {
                if (std::string(other).rfind(c.command, 0) != 0) {
                    EXPECT_EQ(r.out.find(std::string("\n") + other), std::string::npos) << other;
                }
            }
        }
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{"fw.bin"});
}

// A mistake on the command line, whatever the command: one line naming it,
// then where the help is; status 2, nothing on stdout, nothing written. A
// file that cannot be read is no usage error: its line alone.
TEST(Kvx9306img, UsageErrorsHaveOneShape) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "no command given"},
        {{"wat"}, "unknown command 'wat'"},
        {{"info"}, "FILE is required"},
        {{"info", "fw.bin", "--bogus"}, "The following argument was not expected: --bogus"},
        {{"info", "a.bin", "b.bin"}, "The following argument was not expected: b.bin"},
        {{"info", "fw.bin", "--version"}, "The following argument was not expected: --version"},
        {{"build", "--family", "607", "--version", "190218010203"}, "build needs -o FILE"},
        {{"build", "--version", "190218010203", "-o", "out.bin"}, "build needs --family"},
        {{"build", "--family", "607", "-o", "out.bin"}, "build needs --version"},
        {{"build", "--family", "609", "--version", "190218010203", "-o", "out.bin"}, "--family must be 607 or 708"},
        {{"build", "--family", "607", "--version", "0x1902180102", "-o", "out.bin"}, "--version must be 12 hex digits"},
        {{"build", "--family", "607", "--version", "190218010203", "-o"}, "-o: 1 required FILE missing"},
        {{"build", "--family", "607", "--version", "190218010203", "--code-size", "12z", "-o", "out.bin"},
         "--code-size: not a number: '12z'"},
        {{"build", "--family", "607", "--version", "190218010203", "--entry=E260", "-o", "out.bin"},
         "--entry must be ADDR=VALUE in hex (16-bit address, 32-bit value)"},
        {{"build", "--family", "607", "--version", "190218010203", "--pad", "100", "-o", "out.bin"},
         "--pad 100 is smaller than the image (4132 bytes)"},
        {{"build", "extra", "--family", "607", "--version", "190218010203", "-o", "out.bin"},
         "The following argument was not expected: extra"},
        {{"customize"}, "FILE is required"},
        {{"customize", "fw.bin", "--svid", "123456789"}, "--svid must be a hex number of at most 32 bits"},
        {{"customize", "fw.bin", "--ssid"}, "--ssid: 1 required Y missing"},
        {{"customize", "fw.bin", "--sign-key", "k.pem"}, "The following arguments were not expected: k.pem --sign-key"},
        {{"cab"}, "IMAGE is required"},
    };
    TempDir dir;
    dir.write("fw.bin", bytes(make_image(recipe607())));
    for (const Case& c : cases) {
        auto r = run(kTool, c.args, dir.path());
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err, "kvx9306img: " + c.message + "\nTry 'kvx9306img --help' for more information.\n");
        EXPECT_EQ(dir.list(), std::vector<std::string>{"fw.bin"}) << c.message;
    }
    auto r = run(kTool, {"customize", "missing.bin", "--svid", "1"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kvx9306img: missing.bin: No such file or directory\n");
}

}  // namespace
