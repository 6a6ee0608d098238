// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "lib/image/config_file.h"
#include "tests/support/run.h"

namespace {

// The keys that occurred ("NAME=value") and the ID entries set ("+NAME=value").
std::string summary() {
    std::string s;
    char buf[64];
    for (const auto& k : g_cfg.cfg_keys) {
        if (!k.present) continue;
        std::snprintf(buf, sizeof buf, "%s%s=%x", s.empty() ? "" : " ", k.name, k.value);
        s += buf;
    }
    for (const auto& e : g_cfg.cfg_id_entries) {
        if (!e.set) continue;
        std::snprintf(buf, sizeof buf, "%s+%s=%x", s.empty() ? "" : " ", e.name, e.value);
        s += buf;
    }
    return s;
}

int load(const testsupport::TempDir& dir, const std::string& text, std::string* out = nullptr) {
    cfg_reset();
    dir.write("9306FW.CFG", text);
    testing::internal::CaptureStdout();
    int r = cfg_load_file(dir.file("9306FW.CFG").c_str());
    std::fflush(stdout);
    std::string o = testing::internal::GetCapturedStdout();
    if (out) *out = o;
    return r;
}

struct Case {
    const char* name;
    std::string text;
    std::string want;
};

TEST(ConfigFile, LineRules) {
    const std::string cut = "//" + std::string(253, '-');  // exactly 255 characters
    const std::vector<Case> cases = {
        {"0x prefix", "[Cust]\nSVID = 0x1E4C\n", "SVID=1e4c +SVID=1e4c"},
        {"lower-case digits", "[Cust]\nSVID=1e4c\n", "SVID=1e4c +SVID=1e4c"},
        {"blanks inside the value", "[Cust]\nSVID = 1E 4C\n", "SVID=1e4c +SVID=1e4c"},
        {"comment after the value", "[Cust]\nSVID = 0x1E4C // vendor\n", "SVID=1e4c +SVID=1e4c"},
        {"semicolon is a zero digit", "[Cust]\nSVID = 0x1E4C;\n", "SVID=1e4c0 +SVID=1e4c0"},
        {"single slash is a zero digit", "[Cust]\nSVID = 1/2\n", "SVID=102 +SVID=102"},
        {"x restarts the value", "[Cust]\nSVID = 12x34\n", "SVID=34 +SVID=34"},
        {"X restarts the value", "[Cust]\nSSID = 0X1f\n", "SSID=1f +SSID=1f"},
        {"last eight digits kept", "[Cust]\nSVID = 123456789\n", "SVID=23456789 +SVID=23456789"},
        {"keys are case-sensitive", "[Cust]\nsvid = 1E4C\n", ""},
        {"unknown key", "[Cust]\nVENDOR = 1\n", ""},
        {"no equals sign", "[Cust]\nSVID 5\n", ""},
        {"comment inside the key", "[Cust]\nSV//ID = 5\n", ""},
        {"blanks removed from the key", "[Cust]\nS VID\t= 5\n", "SVID=5 +SVID=5"},
        {"key before the first header", "SVID = 1\n[Cust]\n", ""},
        {"key on the header line", "[Cust] SVID = 1\n", ""},
        {"header behind a comment", "// [Cust]\nSVID = 1\n", ""},
        {"[Customer] opens the section", "[Customer]\nSSID = 2\n", "SSID=2 +SSID=2"},
        {"[cust] does not", "[cust]\nSSID = 2\n", ""},
        {"[Other] ends it, [Cust2] opens it again",
         "[Cust]\nSVID = 1\n[Other]\nSSID = 2\n[Cust2]\nNEWFILE = 1\n", "SVID=1 NEWFILE=1 +SVID=1"},
        {"bracket in the key ends the section", "[Cust]\nSVID [x] = 5\nSSID = 6\n", ""},
        {"bracket reopening at once", "[Cust]\nfoo[Cust]\nSSID = 6\n", "SSID=6 +SSID=6"},
        {"indented header: key at column 0 read as VID", "  [Cust]\nSVID = 1\n", ""},
        {"indented header: indented key", "  [Cust]\n  SVID = 1\n", "SVID=1 +SVID=1"},
        {"indented header: columns before it skipped", "ab [Cust]\nxyzSVID = 7\n", "SVID=7 +SVID=7"},
        {"line ending before the key column", "     [Cust]\nab\n     SVID = 3\n", "SVID=3 +SVID=3"},
        {"zero value still sets the entry", "[Cust]\nSVID = 0\nNEWFILE = 0\n", "SVID=0 NEWFILE=0 +SVID=0"},
        {"second occurrence wins", "[Cust]\nSSID = 1\nSSID = 2\n", "SSID=2 +SSID=2"},
        {"empty file", "", ""},
        {"no header", "SVID = 1\nSSID = 2\n", ""},
        {"CR LF line ends", "[Cust]\r\nSVID = 0x1E4C\r\nSSID = 2\r\n", "SVID=1e4c SSID=2 +SVID=1e4c +SSID=2"},
        {"lone CR is a zero digit", "[Cust]\nSVID = 1\r2\n", "SVID=102 +SVID=102"},
        {"no line end at the end", "[Cust]\nSVID = 12", "SVID=12 +SVID=12"},
        {"300-character line read as 255 + 45", "[Cust]\n" + cut + "SVID = 1E4C" + std::string(34, ' ') + "\n",
         "SVID=1e4c +SVID=1e4c"},
        {"CR LF counts as one character", "[Cust]\n" + cut.substr(0, 254) + "\r\nSVID = 5\n", "SVID=5 +SVID=5"},
        {"key longer than the collector", "[Cust]\n" + std::string(200, 'K') + " = 5\nSVID = 3\n", "SVID=3 +SVID=3"},
        {"long key, then a bracket", "[Cust]\n" + std::string(150, 'K') + "[x] = 5\nSVID = 3\n", ""},
        {"key of 127 characters", "[Cust]\n" + std::string(127, 'K') + " = 5\nSSID = 4\n", "SSID=4 +SSID=4"},
        {"all seven keys",
         "[Cust]\nSVID=1\nSSID=2\nNEWFILE=3\nFWVERSION1=190218\nFWVERSION2=010203\nCheckSVID=1E4C\nCheckSSID=9\n",
         "SVID=1 SSID=2 NEWFILE=3 FWVERSION1=190218 FWVERSION2=10203 CheckSVID=1e4c CheckSSID=9 +SVID=1 +SSID=2"},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(load(dir, c.text), 1) << c.name;
        EXPECT_EQ(summary(), c.want) << c.name;
    }
}

TEST(ConfigFile, SectionStateAfterABracketInAKey) {
    testsupport::TempDir dir;
    load(dir, "  [Cust]\n  SVID [x] = 5\n");
    EXPECT_FALSE(g_cfg.in_cust_section);
    load(dir, "  [Cust]\n  a[Cust]\n");
    EXPECT_TRUE(g_cfg.in_cust_section);
    EXPECT_EQ(g_cfg.key_column, 2);
}

TEST(ConfigFile, MissingFile) {
    testsupport::TempDir dir;
    cfg_reset();
    const std::string name = dir.file("absent.cfg");
    testing::internal::CaptureStdout();
    EXPECT_EQ(cfg_load_file(name.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    g_tool_log.log_level = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cfg_load_file(name.c_str()), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fail to open " + name + "\n");
    g_tool_log.log_level = 0;
    EXPECT_EQ(summary(), "");
    EXPECT_FALSE(cfg_newfile_enabled());
    uint8_t rec[10];
    std::fill(std::begin(rec), std::end(rec), 0xEE);
    cfg_get_expected_values(rec);
    for (uint8_t b : rec) EXPECT_EQ(b, 0);
}

TEST(ConfigFile, VerboseKeyLine) {
    testsupport::TempDir dir;
    g_tool_log.log_level = 1;
    std::string out;
    load(dir, "[Cust]\n  SVID = 5 // x\nFOO = 1\n", &out);
    g_tool_log.log_level = 0;
    EXPECT_EQ(out, "line =  SVID = 5 // x\n, offset = 7\n");
}

TEST(ConfigFile, ExpectedValuesAndNewfile) {
    testsupport::TempDir dir;
    load(dir, "[Cust]\nFWVERSION1 = 0xAB190218\nFWVERSION2 = 010203\nCheckSVID = 0x12341E4C\nCheckSSID = 5678\n");
    uint8_t rec[10];
    cfg_get_expected_values(rec);
    const uint8_t want[10] = {0x19, 0x02, 0x18, 0x01, 0x02, 0x03, 0x1E, 0x4C, 0x56, 0x78};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rec[i], want[i]) << i;
    EXPECT_FALSE(cfg_newfile_enabled());
    EXPECT_FALSE(g_cfg.cfg_id_entries[0].set);

    load(dir, "[Cust]\nNEWFILE = 0\n");
    EXPECT_FALSE(cfg_newfile_enabled());
    load(dir, "[Cust]\nNEWFILE = 10\n");
    EXPECT_TRUE(cfg_newfile_enabled());
}

TEST(ConfigFile, IdEntryRowsAndLookups) {
    testsupport::TempDir dir;
    load(dir, "[Cust]\nSSID = 12345678\nSVID = 1E4C\n");
    const auto& svid = g_cfg.cfg_id_entries[0];
    const auto& ssid = g_cfg.cfg_id_entries[1];
    EXPECT_STREQ(svid.name, "SVID");
    EXPECT_EQ(svid.address, 0xE260);
    EXPECT_EQ(svid.value, 0x1E4Cu);
    EXPECT_EQ(ssid.address, 0xE262);
    EXPECT_EQ(ssid.value, 0x12345678u);
    EXPECT_EQ(ssid.head[0], 0xCC);
    EXPECT_EQ(ssid.head[1], 0x02);
    EXPECT_EQ(cfg_find_id_entry("SSID"), &g_cfg.cfg_id_entries[1]);
    EXPECT_EQ(cfg_find_id_entry("ssid"), nullptr);
    EXPECT_EQ(cfg_find_key("CheckSSID"), &g_cfg.cfg_keys[6]);
    EXPECT_EQ(cfg_find_key("Check"), nullptr);
    cfg_reset();
    EXPECT_EQ(summary(), "");
    EXPECT_EQ(g_cfg.key_column, 0);
}

// The file may come from DOS with its name in another case.
TEST(ConfigFile, NameMatchedWithoutRegardToCase) {
    testsupport::TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    dir.write("9306fw.cfg", "[Cust]\nSVID = 1\n");
    cfg_reset();
    EXPECT_EQ(cfg_load_file(CFG_FILE_NAME), 1);
    EXPECT_EQ(summary(), "SVID=1 +SVID=1");

    dir.write("9306FW.CFG", "[Cust]\nSSID = 2\n");  // the exact name comes first
    cfg_reset();
    EXPECT_EQ(cfg_load_file(CFG_FILE_NAME), 1);
    EXPECT_EQ(summary(), "SSID=2 +SSID=2");
    EXPECT_EQ(cfg_load_file("other.cfg"), 0);
    ASSERT_EQ(chdir(old), 0);
}

}  // namespace
