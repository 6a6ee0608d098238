// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "lib/image/crc.h"
#include "lib/image/fw_image.h"
#include "tests/support/fw_images.h"

using testsupport::ImageRecipe;
using testsupport::layout_of;
using testsupport::make_image;

namespace {

// The image's bytes placed right before an inaccessible page, so that any
// read past the end crashes the test.
class GuardedBuffer {
public:
    explicit GuardedBuffer(const std::vector<uint8_t>& bytes, size_t size) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = ((size + page_ - 1) / page_ + 1) * page_;
        base_ = static_cast<uint8_t*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + span_ - page_, page_, PROT_NONE);
        data_ = base_ + span_ - page_ - size;
        std::memcpy(data_, bytes.data(), size);
    }
    ~GuardedBuffer() { munmap(base_, span_); }
    const uint8_t* data() const { return data_; }

private:
    size_t page_, span_;
    uint8_t* base_;
    uint8_t* data_;
};

struct Result {
    kvx_status status;
    uint8_t fw_type;
    std::string out;
};

Result check(const std::vector<uint8_t>& img, int level = 0, size_t size = SIZE_MAX) {
    if (size == SIZE_MAX) size = img.size();
    GuardedBuffer buf(img, size);
    g_tool_log.log_level = level;
    Result r{};
    r.fw_type = 0x55;
    testing::internal::CaptureStdout();
    r.status = interctl_check_fw_image(buf.data(), static_cast<uint32_t>(size), &r.fw_type);
    std::fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    g_tool_log.log_level = 0;
    return r;
}

std::string fmt(const char* f, unsigned a, unsigned b) {
    char s[128];
    std::snprintf(s, sizeof s, f, a, b);
    return s;
}

ImageRecipe recipe607() {
    ImageRecipe s;
    s.entries = {{0xCC, 0x02, 0x10, 0xF0, 1, 2, 3, 4}};
    return s;
}

ImageRecipe recipe708() {
    ImageRecipe s;
    s.family = 1;
    s.code_size = 0x12345;  // wider than 16 bits
    return s;
}

TEST(CheckFwImage, ValidImagesOfBothFamilies) {
    for (const ImageRecipe& s : {recipe607(), recipe708()}) {
        auto img = make_image(s);
        Result r = check(img);
        EXPECT_EQ(r.status, KVXT_SUCCESS);
        EXPECT_EQ(r.fw_type, s.family);
        EXPECT_EQ(r.out, "");

        uint8_t version[6] = {};
        uint8_t type = 0x55;
        testing::internal::CaptureStdout();
        EXPECT_EQ(interctl_get_version_from_file(img.data(), static_cast<uint32_t>(img.size()), version, &type),
                  KVXT_SUCCESS);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(type, s.family);
        auto l = layout_of(s);
        EXPECT_EQ(l.body_at, l.cfg_len + (s.family ? 9u : 7u));
        EXPECT_EQ(0, std::memcmp(version, &img[l.body_at + 0x80], 6));
        EXPECT_EQ(0, std::memcmp(version, s.version.data(), 6));
    }
}

TEST(CheckFwImage, BytesAfterCodeCrcAreIgnored) {
    ImageRecipe s = recipe607();
    s.pad_to = 0x10000;
    auto img = make_image(s);
    for (size_t i = layout_of(s).end; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(check(img).status, KVXT_SUCCESS);
}

TEST(CheckFwImage, EachFailingCheck) {
    const ImageRecipe s = recipe607();
    const auto l = layout_of(s);
    const auto good = make_image(s);
    const uint8_t stored_sum = good[l.cfg_len];
    uint32_t stored_crc = 0;
    std::memcpy(&stored_crc, &good[l.cfg_len + 1], 4);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
        uint8_t fw_type;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"header byte", [](auto& i) { i[1] ^= 0x01; }, 0,
         fmt("\n checksum failed %x %x\n", static_cast<uint8_t>(stored_sum + 0xA4 - 0xA5), stored_sum)},
        {"neither config signature", [](auto& i) { i[6] = '3'; }, DEVICE_TYPE_UNSUPPORTED, "\n config signature invalid"},
        {"config signature in lower case", [](auto& i) { i[11] = 'a'; }, DEVICE_TYPE_UNSUPPORTED,
         "\n config signature invalid"},
        {"cfg_crc", [&](auto& i) { i[l.cfg_len + 4] ^= 0x80; }, 0,
         fmt("\n check crc failed %08x %08x\n", stored_crc, stored_crc ^ 0x80000000u)},
        {"708 firmware signature in a 607 image", [&](auto& i) { std::memcpy(&i[l.fw_sig_at], "2708A_FW", 8); }, 0,
         "\n  firmware signature [2708A_FW] invalid \n"},
        {"firmware signature with control bytes",
         [&](auto& i) { std::memcpy(&i[l.fw_sig_at], "\x1b[2J\x07" "F\x80W", 8); }, 0,
         "\n  firmware signature [.[2J.F.W] invalid \n"},
        {"code_sum", [&](auto& i) { i[l.fw_sig_at + 8] ^= 0xFF; }, 0, ""},
        {"code_crc", [&](auto& i) { i[l.fw_sig_at + 12] ^= 0x01; }, 0, ""},
        {"code body byte", [&](auto& i) { i[l.body_at + 3] ^= 0x10; }, 0, ""},
    };
    for (const auto& c : cases) {
        auto img = good;
        c.mutate(img);
        Result r = check(img);
        EXPECT_EQ(r.status, KVXT_UNMATCH) << c.name;
        EXPECT_EQ(r.fw_type, c.fw_type) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

TEST(CheckFwImage, WrongCfgSumSkipsTheCrcEvenVerbose) {
    auto img = make_image(recipe607());
    img[2] ^= 0x04;
    Result r = check(img, 1);
    EXPECT_EQ(r.status, KVXT_UNMATCH);
    EXPECT_EQ(r.out.find("tcrc"), std::string::npos);
    EXPECT_NE(r.out.find("\n checksum failed "), std::string::npos);
}

TEST(CheckFwImage, VerboseLinesOfValidImages) {
    for (const ImageRecipe& s : {recipe607(), recipe708()}) {
        auto img = make_image(s);
        auto l = layout_of(s);
        uint32_t cfg_crc = testsupport::ref_crc32(img.data(), l.cfg_len);
        uint32_t code_crc = testsupport::ref_crc32(&img[l.body_at], l.code_len);
        unsigned code_sum = testsupport::ref_sum8(&img[l.body_at], l.code_len);
        std::string want = s.family == 0 ? "\n config signature [2607A_] invalid, CFG_SIGNATURE_OFFSET=6 \n"
                                         : "\n config signature [2708A_] invalid, CFG_SIGNATURE_OFFSET=6 \n";
        want += fmt("tcrc %08x %08x\n", cfg_crc, cfg_crc);
        want += fmt(s.family ? "\n  firmware signature [2708A_FW] , length = %d \n%.0u"
                             : "\n  firmware signature [2607A_FW] , length = %d \n%.0u",
                    l.cfg_len + 7 + l.code_len, 0);
        want += fmt("ccs %x %x\n", code_sum, code_sum);
        want += fmt("ccrc %08x %08x\n", code_crc, code_crc);
        Result r = check(img, 1);
        EXPECT_EQ(r.status, KVXT_SUCCESS);
        EXPECT_EQ(r.out, want);
    }
}

TEST(CheckFwImage, VerboseLinesOfFailures) {
    auto img = make_image(recipe607());
    auto l = layout_of(recipe607());
    std::memcpy(&img[6], "\x1b]0;XXRCFG", 10);
    Result r = check(img, 2);
    EXPECT_EQ(r.out,
              "\n config signature [.]0;XX] invalid, CFG_SIGNATURE_OFFSET=6 \n"
              "\n config signature [.]0;XX] invalid, CFG_SIGNATURE_OFFSET=6 \n"
              "\n config signature invalid");
    EXPECT_EQ(r.fw_type, DEVICE_TYPE_UNSUPPORTED);

    img = make_image(recipe607());
    img[l.fw_sig_at + 12] ^= 0x01;
    r = check(img, 1);
    EXPECT_EQ(r.status, KVXT_UNMATCH);
    EXPECT_NE(r.out.find("ccs "), std::string::npos);
    ASSERT_NE(r.out.find("ccrc "), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 1), "\n");  // the ccrc line is the last one
    EXPECT_EQ(r.out.rfind("\n", r.out.size() - 2), r.out.find("ccrc ") - 1);
}

// Every size short of the significant end: no read past it, UNMATCH, and one
// line naming the fault.
TEST(CheckFwImage, TruncatedAtEveryBoundary) {
    for (ImageRecipe s : {recipe607(), recipe708()}) {
        s.code_size = 0x90;
        auto img = make_image(s);
        auto l = layout_of(s);
        std::vector<uint32_t> sizes = {0, 1, 5, 6, 15, 16, l.cfg_len, l.cfg_len + 1, l.cfg_len + 4, l.cfg_len + 5,
                                       l.body_at - 1, l.body_at, l.fw_sig_at, l.fw_sig_at + 7, l.fw_sig_at + 8,
                                       l.fw_sig_at + 9, l.fw_sig_at + 12};
        for (uint32_t n = 0; n < l.end; ++n) sizes.push_back(n);
        for (uint32_t n : sizes) {
            Result r = check(img, 0, n);
            EXPECT_EQ(r.status, KVXT_UNMATCH) << n;
            if (n < 16) {
                EXPECT_EQ(r.fw_type, DEVICE_TYPE_UNSUPPORTED) << n;
                EXPECT_EQ(r.out, "\n config signature invalid") << n;
            } else {
                EXPECT_EQ(r.fw_type, s.family) << n;
                EXPECT_EQ(r.out, "\n image truncated\n") << n;
            }
            Result v = check(img, 1, n);  // verbose reads no more either
            EXPECT_EQ(v.status, KVXT_UNMATCH) << n;
        }
        EXPECT_EQ(check(img, 0, l.end).status, KVXT_SUCCESS);
    }
}

TEST(CheckFwImage, LengthsPointingFarPastTheEnd) {
    auto img = make_image(recipe607());
    img[4] = 0xFF, img[5] = 0xFF;
    EXPECT_EQ(check(img).out, "\n image truncated\n");

    ImageRecipe s = recipe708();
    s.code_size = 0x100;
    img = make_image(s);
    auto l = layout_of(s);
    for (int i = 0; i < 4; ++i) img[l.code_len_at + i] = 0xFF;  // 32-bit code_len near the top
    Result r = check(img);
    EXPECT_EQ(r.status, KVXT_UNMATCH);
    EXPECT_EQ(r.out, "\n image truncated\n");
}

TEST(GetVersionFromFile, FailureLeavesTheOutputAlone) {
    auto img = make_image(recipe607());
    img[layout_of(recipe607()).fw_sig_at] = 'X';
    uint8_t version[6] = {1, 2, 3, 4, 5, 6};
    uint8_t type = 0x55;
    testing::internal::CaptureStdout();
    EXPECT_EQ(interctl_get_version_from_file(img.data(), static_cast<uint32_t>(img.size()), version, &type),
              KVXT_UNMATCH);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n  firmware signature [X607A_FW] invalid \n");
    EXPECT_EQ(type, DEVICE_TYPE_607);
    const uint8_t same[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(0, std::memcmp(version, same, 6));
}

}  // namespace
