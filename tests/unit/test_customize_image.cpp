// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "lib/image/config_file.h"
#include "lib/image/crc.h"
#include "lib/image/customize.h"
#include "lib/image/fw_image.h"
#include "tests/support/fw_images.h"
#include "tests/support/run.h"

using testsupport::ImageRecipe;
using testsupport::layout_of;
using testsupport::make_image;

namespace {

// The chip-type byte as /U hands it in.
struct ChipRead {
    int calls = 0;
    kvx_status status = KVXT_SUCCESS;
    uint8_t byte = 0x5A;
} g_chip;

kvx_status fake_read(uint8_t* out) {
    ++g_chip.calls;
    if (g_chip.status == KVXT_SUCCESS) *out = g_chip.byte;
    return g_chip.status;
}

class Customize : public testing::Test {
protected:
    void SetUp() override {
        cfg_reset();
        g_chip = ChipRead{};
    }
    void TearDown() override {
        cfg_reset();
        g_tool_log.log_level = 0;
    }
    void set_ids(bool svid, uint32_t sv, bool ssid, uint32_t ss) {
        g_cfg.cfg_id_entries[0].set = svid, g_cfg.cfg_id_entries[0].value = sv;
        g_cfg.cfg_id_entries[1].set = ssid, g_cfg.cfg_id_entries[1].value = ss;
    }
    // Runs the customisation; `out` gets what it printed.
    uint8_t* run(std::vector<uint8_t>& src, const std::string& output, std::string* out = nullptr,
                 uint32_t size = 0) {
        testing::internal::CaptureStdout();
        uint8_t* r =
            cfg_customize_image(src.data(), size ? size : static_cast<uint32_t>(src.size()), output.c_str(), fake_read);
        std::fflush(stdout);
        std::string o = testing::internal::GetCapturedStdout();
        if (out) *out = o;
        return r;
    }
    testsupport::TempDir dir;
};

ImageRecipe base_recipe() {
    ImageRecipe s;
    s.entries = {{0xCC, 0x02, 0x00, 0xF0, 0x11, 0x22, 0x33, 0x44}};
    s.pad_to = 0x10000;
    return s;
}

TEST_F(Customize, NoIdsRebuildsWithTheSameSumsAndZeroPadding) {
    ImageRecipe s = base_recipe();
    auto src = make_image(s);
    auto l = layout_of(s);
    for (size_t i = l.end; i < src.size(); ++i) src[i] = 0xA7;
    std::string out;
    uint8_t* img = run(src, dir.file("9306fw.new"), &out);
    ASSERT_NE(img, src.data());
    EXPECT_EQ(out, "");
    EXPECT_EQ(0, std::memcmp(img, src.data(), l.end));  // L' = L: the significant bytes are the source's
    for (uint32_t i = l.end; i < CUSTOM_IMAGE_SIZE; ++i) ASSERT_EQ(img[i], 0) << i;
    EXPECT_FALSE(dir.exists("9306fw.new"));
    EXPECT_EQ(g_chip.calls, 1);
    delete[] img;
}

TEST_F(Customize, EntriesInRowOrder) {
    struct Case {
        const char* name;
        std::string cfg;
        std::vector<std::vector<uint8_t>> entries;
    };
    const std::vector<Case> cases = {
        {"SVID alone", "[Cust]\nSVID = 0x1E4C\n", {{0xCC, 0x02, 0x60, 0xE2, 0x4C, 0x1E, 0x00, 0x00}}},
        {"SSID alone, all 32 bits", "[Cust]\nSSID = 0x12345678\n", {{0xCC, 0x02, 0x62, 0xE2, 0x78, 0x56, 0x34, 0x12}}},
        {"both, SSID first in the file",
         "[Cust]\nSSID = 0x12345678\nSVID = 1E4C\n",
         {{0xCC, 0x02, 0x60, 0xE2, 0x4C, 0x1E, 0x00, 0x00}, {0xCC, 0x02, 0x62, 0xE2, 0x78, 0x56, 0x34, 0x12}}},
        {"SVID = 0 still adds an entry", "[Cust]\nSVID = 0\n", {{0xCC, 0x02, 0x60, 0xE2, 0, 0, 0, 0}}},
    };
    const ImageRecipe s = base_recipe();
    const auto l = layout_of(s);
    for (const auto& c : cases) {
        cfg_reset();
        dir.write("9306FW.CFG", c.cfg);
        ASSERT_EQ(cfg_load_file(dir.file("9306FW.CFG").c_str()), 1);
        auto src = make_image(s);
        uint8_t* img = run(src, dir.file("9306fw.new"));
        ASSERT_NE(img, src.data()) << c.name;
        const uint32_t Lp = l.cfg_len + 8 * static_cast<uint32_t>(c.entries.size());
        EXPECT_EQ(img[4] | (img[5] << 8), static_cast<int>(Lp)) << c.name;
        EXPECT_EQ(0, std::memcmp(img + 6, src.data() + 6, l.cfg_len - 6)) << c.name;
        for (size_t e = 0; e < c.entries.size(); ++e) {
            EXPECT_EQ(std::vector<uint8_t>(img + l.cfg_len + 8 * e, img + l.cfg_len + 8 * e + 8), c.entries[e])
                << c.name << " entry " << e;
        }
        uint8_t type = 0x55, version[6] = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(interctl_get_version_from_file(img, CUSTOM_IMAGE_SIZE, version, &type), KVXT_SUCCESS) << c.name;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(type, DEVICE_TYPE_607);
        EXPECT_EQ(0, std::memcmp(version, s.version.data(), 6)) << c.name;
        // Same code block, moved by 8 per entry.
        EXPECT_EQ(0, std::memcmp(img + Lp + 5, src.data() + l.code_len_at, l.code_len + 15)) << c.name;
        EXPECT_EQ(img[Lp + 20 + l.code_len], 0) << c.name;
        delete[] img;
    }
}

TEST_F(Customize, NewfileWritesTheWholeBuffer) {
    auto src = make_image(base_recipe());
    set_ids(true, 0x1E4C, false, 0);
    g_cfg.cfg_keys[2].value = 1;  // NEWFILE
    uint8_t* img = run(src, dir.file("9306fw.new"));
    ASSERT_NE(img, src.data());
    std::string file = dir.read("9306fw.new");
    ASSERT_EQ(file.size(), CUSTOM_IMAGE_SIZE);
    EXPECT_EQ(0, std::memcmp(file.data(), img, CUSTOM_IMAGE_SIZE));
    delete[] img;

    // An output that cannot be opened: no file, nothing printed, the image is still used.
    std::string out;
    img = run(src, dir.file("no/such/folder/9306fw.new"), &out);
    EXPECT_NE(img, src.data());
    EXPECT_EQ(out, "");
    delete[] img;
}

TEST_F(Customize, ChipTypeReadFailing) {
    auto src = make_image(base_recipe());
    auto before = src;
    set_ids(true, 1, true, 2);
    g_cfg.cfg_keys[2].value = 1;
    g_chip.status = KVXT_TIMEOUT;
    std::string out;
    uint8_t* img = run(src, dir.file("9306fw.new"), &out);
    EXPECT_EQ(img, src.data());
    EXPECT_EQ(out, "Fail read chip type -9\n");
    EXPECT_EQ(src, before);
    EXPECT_FALSE(dir.exists("9306fw.new"));
}

TEST_F(Customize, VerboseLines) {
    ImageRecipe s = base_recipe();
    auto src = make_image(s);
    auto l = layout_of(s);
    set_ids(true, 0x1E4C, false, 0);
    g_tool_log.log_level = 1;
    g_chip.byte = 0xA3;
    std::string out;
    uint8_t* img = run(src, dir.file("9306fw.new"), &out);
    const uint32_t Lp = l.cfg_len + 8;
    char want[512];
    std::snprintf(want, sizeof want,
                  "cfg table checksum %x CRC %x\n chip type [0xA3]\nmodify chip A signature , data = a3\n"
                  "code body checksum %x CRC %x\n",
                  testsupport::ref_sum8(img, Lp), testsupport::ref_crc32(img, Lp),
                  testsupport::ref_sum8(&src[l.body_at], l.code_len),
                  testsupport::ref_crc32(&src[l.body_at], l.code_len));
    EXPECT_EQ(out, want);
    delete[] img;
}

// The 64 KB buffer holds L' + N + 20 bytes at most; a source that does not
// fit, or whose lengths point past what was loaded, is used as loaded.
TEST_F(Customize, SourcesThatCannotBeRebuilt) {
    ImageRecipe s;
    s.entries = {};
    const uint32_t L = 16;
    set_ids(true, 1, true, 2);  // L' = L + 16
    g_cfg.cfg_keys[2].value = 1;
    struct Case {
        const char* name;
        uint32_t code_size;
        int size_cut;  // bytes removed from the end of what the caller holds
        std::string out;
    };
    const uint32_t fits = CUSTOM_IMAGE_SIZE - (L + 16) - 20;
    const std::vector<Case> cases = {
        {"exactly full", fits, 0, ""},
        {"one byte too many", fits + 1, 0, "Image too large to customize, using it as loaded\n"},
        {"largest code_len", 0xFFFF, 0, "Image too large to customize, using it as loaded\n"},
        {"code body past the end", 0x200, static_cast<int>(0x200 / 2 + 13), "Image incomplete, not customized, using it as loaded\n"},
    };
    for (const auto& c : cases) {
        s.code_size = c.code_size;
        auto src = make_image(s);
        auto before = src;
        g_chip.calls = 0;
        std::string out;
        uint8_t* img = run(src, dir.file("9306fw.new"), &out, static_cast<uint32_t>(src.size() - c.size_cut));
        EXPECT_EQ(out, c.out) << c.name;
        if (c.out.empty()) {
            EXPECT_NE(img, src.data()) << c.name;
            uint8_t type;
            EXPECT_EQ(interctl_check_fw_image(img, CUSTOM_IMAGE_SIZE, &type), KVXT_SUCCESS) << c.name;
            delete[] img;
            EXPECT_TRUE(dir.exists("9306fw.new"));
            std::remove(dir.file("9306fw.new").c_str());
        } else {
            EXPECT_EQ(img, src.data()) << c.name;
            EXPECT_EQ(src, before) << c.name;
            EXPECT_EQ(g_chip.calls, 0) << c.name;
            EXPECT_FALSE(dir.exists("9306fw.new")) << c.name;
        }
    }
}

}  // namespace
