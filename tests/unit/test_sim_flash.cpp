// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated SPI engine and NOR flash part behind a controller.
#include <gtest/gtest.h>

#include <set>

#include "tests/support/fw_images.h"
#include "tests/unit/sim_rig.h"

using simtest::BUSY;
using simtest::controller_ini;
using simtest::CTRL;
using simtest::Rig;
using Bytes = std::vector<uint8_t>;

namespace {

// A 64 KB part whose ROM file holds the byte pattern i & 0xFF ^ 0x5A.
struct FlashRig : Rig {
    static constexpr uint32_t kSize = 0x10000;
    explicit FlashRig(const std::string& extra = "") {
        std::string rom(kSize, '\0');
        for (uint32_t i = 0; i < kSize; ++i) rom[i] = static_cast<char>((i & 0xFF) ^ 0x5A);
        dir.write("03-00-0.rom", rom);
        EXPECT_TRUE(load(controller_ini("flash_size = 64K\n" + extra)));
    }
    static uint8_t orig(uint32_t at) { return static_cast<uint8_t>((at & 0xFF) ^ 0x5A); }
    Bytes orig_bytes(uint32_t at, uint32_t n) {
        Bytes b;
        for (uint32_t i = 0; i < n; ++i) b.push_back(orig((at + i) % kSize));
        return b;
    }
};

}  // namespace

TEST(SimFlash, ReadsWrapAtTheFlashSize) {
    FlashRig r;
    EXPECT_EQ(r.read_bytes(0x10, 0xFFFC, 8), r.orig_bytes(0xFFFC, 8));
    EXPECT_EQ(r.read_bytes(0x10, 0x12345, 3), r.orig_bytes(0x2345, 3));
}

TEST(SimFlash, IdentificationAnswersOnlyItsInstruction) {
    struct Case {
        std::string extra;
        uint8_t instruction;
        Bytes expected;
    };
    const Case cases[] = {
        {"", 0x9F, {0xC2, 0x20, 0x11}},
        {"", 0x90, {0xFF, 0xFF, 0xFF}},
        {"flash_id = 1f 65 00\nflash_id_opcode = 0x15\n", 0x15, {0x1F, 0x65, 0x00}},
        {"flash_id = 1f 65 00\nflash_id_opcode = 0x15\n", 0x9F, {0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.extra << " instruction " << int(c.instruction));
        Rig r;
        ASSERT_TRUE(r.load(controller_ini(c.extra)));
        Bytes out;
        ASSERT_TRUE(r.read(0x20, 3, 3, out, c.instruction));
        EXPECT_EQ(out, c.expected);
    }
}

TEST(SimFlash, StartsProtectedSoEraseAndProgramChangeNothing) {
    FlashRig r;
    ASSERT_TRUE(r.erase(0, 2));
    ASSERT_TRUE(r.program(0x100, Bytes(20, 0x00)));
    EXPECT_EQ(r.rom(0, 16), r.orig_bytes(0, 16));
    EXPECT_EQ(r.rom(0x100, 20), r.orig_bytes(0x100, 20));
    // Protecting again after clearing blocks them again.
    ASSERT_TRUE(r.unprotect());
    ASSERT_TRUE(r.protect());
    ASSERT_TRUE(r.erase(0, 1));
    EXPECT_EQ(r.rom(0, 16), r.orig_bytes(0, 16));
}

TEST(SimFlash, StatusWriteNeedsTheWriteEnableLatch) {
    struct Case {
        const char* what;
        std::vector<uint8_t> instructions;  // CMD_SPI_INSTRUCTION bytes before the status write
        bool unprotected;
    };
    const Case cases[] = {
        {"no write enable", {}, false},
        {"write enable", {0x06}, true},
        {"write enable, then write disable", {0x06, 0x04}, false},
        {"another instruction", {0x05}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlashRig r;
        for (uint8_t i : c.instructions) ASSERT_TRUE(r.send(0x19, 0x10, 1, 0, i));
        ASSERT_TRUE(r.send(0x1C, 0x10, 2, 0, 0x0301));
        ASSERT_TRUE(r.wait_status_write());
        ASSERT_TRUE(r.erase(0, 1));
        EXPECT_EQ(r.rom(0, 4), c.unprotected ? Bytes(4, 0xFF) : r.orig_bytes(0, 4));
    }
}

TEST(SimFlash, LatchIsUsedUpByTheStatusWriteAndByEraseAndProgramming) {
    struct Case {
        const char* what;
        int between;  // 1: status write, 2: erase, 3: programming run
    };
    for (const Case c : {Case{"status write", 1}, Case{"erase", 2}, Case{"programming", 3}}) {
        SCOPED_TRACE(c.what);
        FlashRig r;
        ASSERT_TRUE(r.unprotect());
        ASSERT_TRUE(r.send(0x19, 0x10, 1, 0, 0x06));
        if (c.between == 1) {
            ASSERT_TRUE(r.send(0x1C, 0x10, 2, 0, 0x0301));
            ASSERT_TRUE(r.wait_status_write());
        }
        if (c.between == 2) {
            ASSERT_TRUE(r.erase(0x8000, 1));
        }
        if (c.between == 3) {
            ASSERT_TRUE(r.program(0x8000, {0x00}));
        }
        // Without a fresh write enable this protecting write must not take effect.
        ASSERT_TRUE(r.send(0x1C, 0x10, 2, 0, 0x9F01));
        ASSERT_TRUE(r.erase(0, 1));
        EXPECT_EQ(r.rom(0, 4), Bytes(4, 0xFF));
    }
}

TEST(SimFlash, ProgrammingClearsBitsOnly) {
    FlashRig r;
    ASSERT_TRUE(r.unprotect());
    ASSERT_TRUE(r.erase(0x1000, 1));
    ASSERT_TRUE(r.program(0x1000, {0xF0, 0xFF, 0x0F, 0x12}));
    ASSERT_TRUE(r.program(0x1000, {0x3C, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(r.rom(0x1000, 5), (Bytes{0x30, 0x00, 0x0F, 0x12, 0xFF}));
    // Over unerased bytes the result is old AND new.
    ASSERT_TRUE(r.program(0x2000, {0xFF, 0x0F}));
    EXPECT_EQ(r.rom(0x2000, 2), (Bytes{FlashRig::orig(0x2000), uint8_t(FlashRig::orig(0x2001) & 0x0F)}));
}

TEST(SimFlash, ProgrammingRunsPlaceEveryRequestAtItsAddress) {
    struct Case {
        const char* what;
        uint8_t start_cmd;
        uint32_t at;
        size_t n;
    };
    const Case cases[] = {
        {"20 bytes: two loops and an end of 4", 0x11, 0x3000, 20},
        {"8 bytes: an end of 8", 0x11, 0x3100, 8},
        {"delayed start", 0x1D, 0x3200, 17},
        {"across the end of the part", 0x11, 0xFFF4, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlashRig r;
        ASSERT_TRUE(r.unprotect());
        ASSERT_TRUE(r.erase(0xF000, 1));
        ASSERT_TRUE(r.erase(0x0000, 1));
        ASSERT_TRUE(r.erase(0x3000, 1));
        Bytes data(c.n);
        for (size_t i = 0; i < c.n; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
        ASSERT_TRUE(r.program(c.at, data, c.start_cmd));
        Bytes got;
        for (size_t i = 0; i < c.n + 2; ++i) got.push_back(r.read_bytes(0x10, uint32_t((c.at + i) % FlashRig::kSize), 1)[0]);
        data.push_back(0xFF), data.push_back(0xFF);
        EXPECT_EQ(got, data);
    }
}

TEST(SimFlash, LoopAndEndOutsideARunChangeNothing) {
    FlashRig r;
    ASSERT_TRUE(r.unprotect());
    ASSERT_TRUE(r.erase(0x4000, 1));
    ASSERT_TRUE(r.send(0x1E, 0x10, 8, 0x4000, 0, 0));
    ASSERT_TRUE(r.send(0x1F, 0x10, 8, 0x4008, 0, 0));
    ASSERT_TRUE(r.program(0x4010, {0x00}));
    ASSERT_TRUE(r.send(0x1F, 0x10, 8, 0x4018, 0, 0));  // the run is closed
    ASSERT_TRUE(r.wait_write_ready());
    EXPECT_EQ(r.rom(0x4000, 0x20), [] {
        Bytes b(0x20, 0xFF);
        b[0x10] = 0;
        return b;
    }());
}

TEST(SimFlash, EraseCoversCountTimesSectorSize) {
    struct Case {
        const char* what;
        uint32_t at;
        uint16_t count;
        uint8_t sector_4k;
        uint32_t erased_from, erased_len;  // may wrap
    };
    const Case cases[] = {
        {"two 4 KB sectors", 0x2000, 2, 1, 0x2000, 0x2000},
        {"from the request's own address, not its sector's start", 0x2800, 1, 1, 0x2800, 0x1000},
        {"one 32 KB sector", 0x0000, 1, 8, 0x0000, 0x8000},
        {"16 KB sectors wrap around", 0xC000, 2, 4, 0xC000, 0x8000},
        {"count 0", 0x2000, 0, 1, 0, 0},
        {"more than the part", 0x1000, 40, 1, 0, FlashRig::kSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlashRig r;
        ASSERT_TRUE(r.unprotect());
        ASSERT_TRUE(r.erase(c.at, c.count, c.sector_4k));
        // Probe sector edges and a few points.
        for (uint32_t at : {0x0000u, 0x0FFFu, 0x1000u, 0x1FFFu, 0x2000u, 0x27FFu, 0x2800u, 0x37FFu, 0x3800u,
                            0x3FFFu, 0x4000u, 0x7FFFu, 0x8000u, 0xBFFFu, 0xC000u, 0xFFFFu}) {
            bool erased = ((at - c.erased_from) & (FlashRig::kSize - 1)) < c.erased_len;
            EXPECT_EQ(r.read_bytes(0x10, at, 1)[0], erased ? 0xFF : FlashRig::orig(at)) << std::hex << at;
        }
    }
}

TEST(SimFlash, BusyTimesFollowTheOperation) {
    struct Case {
        const char* what;
        std::string keys;  // machine-file lines
        uint16_t len;
        uint32_t d0;
        bool unprotect_first;
        uint32_t busy_us_at_least, clear_us_by;
    };
    const Case cases[] = {
        {"erase of 2 × 4 KB: 90 ms", "", 2, Rig::block_d0(1), true, 89000, 91000},
        {"erase of 1 × 32 KB: 120 ms", "", 1, Rig::block_d0(8), true, 119000, 121000},
        {"erase of 2 × 64 KB: 500 ms", "", 2, Rig::block_d0(16), true, 499000, 501000},
        {"max: erase of 2 × 4 KB: 800 ms", "flash_timing = max\n", 2, Rig::block_d0(1), true, 799000, 801000},
        {"max: erase of 1 × 64 KB: 2 s", "flash_timing = max\n", 1, Rig::block_d0(16), true, 1999000, 2001000},
        {"override: 3 × 7 ms, any sector size", "flash_timing = max\nflash_erase_ms = 7\n", 3, Rig::block_d0(16), true,
         20900, 21100},
        {"erase while protected: at once", "", 2, Rig::block_d0(1), false, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlashRig r(c.keys);
        if (c.unprotect_first) {
            ASSERT_TRUE(r.unprotect());
        }
        ASSERT_TRUE(r.send(0x30, 0x10, c.len, 0, c.d0, 0xC2162020u));
        uint64_t sent = r.m.clock().now_ns;
        if (c.busy_us_at_least) {
            r.m.spin(uint32_t(uint64_t(c.busy_us_at_least) * 1000 / 4));
            EXPECT_EQ(r.rd8(CTRL) & BUSY, BUSY);
        }
        while ((r.rd8(CTRL) & BUSY) && r.m.clock().now_ns - sent < 10'000'000'000u) r.m.spin(250);
        EXPECT_LE((r.m.clock().now_ns - sent) / 1000, c.clear_us_by);
    }
    // Programming, counted per byte of a 256-byte page's time: 8 bytes of
    // 0.7 ms typical are 21.9 us, of 3 ms maximum 93.8 us, of 2,560 us 80 us.
    struct Program {
        std::string keys;
        uint32_t busy_at_us, clear_by_us;
    };
    for (const Program& p : {Program{"", 20, 24}, Program{"flash_timing = max\n", 92, 96},
                             Program{"flash_program_us = 2560\n", 78, 82}}) {
        SCOPED_TRACE(p.keys);
        FlashRig r(p.keys);
        ASSERT_TRUE(r.unprotect());
        ASSERT_TRUE(r.send(0x11, 0x10, 0, 0));
        ASSERT_TRUE(r.send(0x1E, 0x10, 8, 0, 0, 0));
        uint64_t sent = r.m.clock().now_ns;
        r.m.spin(p.busy_at_us * 1000 / 4);
        EXPECT_EQ(r.rd8(CTRL) & BUSY, BUSY);
        r.m.spin((p.clear_by_us - p.busy_at_us) * 1000 / 4);
        EXPECT_EQ(r.rd8(CTRL) & BUSY, 0) << (r.m.clock().now_ns - sent);
    }
}

// The status write is a self-timed cycle the controller does not wait for:
// while it runs, only a status read answers (write in progress, latch set),
// memory reads give 0xFF, and erase, programming and instructions are
// ignored; afterwards the part works again with the new status.
TEST(SimFlash, StatusWriteIsASelfTimedCycleThePartIgnoresEverythingElseDuring) {
    struct Case {
        std::string keys;
        uint32_t cycle_us;
    };
    for (const Case& c : {Case{"", 15000}, Case{"flash_timing = max\n", 85000},
                          Case{"flash_timing = max\nflash_status_write_ms = 40\n", 40000}}) {
        SCOPED_TRACE(c.keys);
        FlashRig r(c.keys);
        EXPECT_EQ(r.status(), 0x9C);
        ASSERT_TRUE(r.send(0x19, 0x10, 1, 0, 0x06));
        ASSERT_TRUE(r.send(0x1C, 0x10, 2, 0, 0x0301));
        const uint64_t sent = r.m.clock().now_ns;
        // The request is done at once: the busy bit is clear.
        r.m.spin(10'000 / 4);
        EXPECT_EQ(r.rd8(CTRL) & BUSY, 0);
        EXPECT_EQ(r.status(), 0x03) << "write in progress, latch latched, new protection bits";
        EXPECT_EQ(r.read_bytes(0x10, 0x40, 8), Bytes(8, 0xFF));
        Bytes id;
        ASSERT_TRUE(r.read(0x20, 3, 0, id, 0x9F));
        EXPECT_EQ(id, Bytes(3, 0xFF));
        // Erase and programming change nothing and complete at once.
        ASSERT_TRUE(r.send(0x30, 0x10, 1, 0, Rig::block_d0(1), 0xC2162020u));
        const uint64_t erase_sent = r.m.clock().now_ns;
        ASSERT_TRUE(r.wait_write_ready());
        EXPECT_LT(r.m.clock().now_ns - erase_sent, 100'000u);
        ASSERT_TRUE(r.program(0x100, Bytes(8, 0x00)));
        ASSERT_TRUE(r.send(0x19, 0x10, 1, 0, 0x04));  // ignored too: the latch stays until the end
        EXPECT_EQ(r.status(), 0x03);
        // Just before the end the cycle still runs; just after, the part is back.
        const uint64_t end = sent + uint64_t(c.cycle_us) * 1000;
        ASSERT_LT(r.m.clock().now_ns, end - 200'000);
        r.m.spin(uint32_t((end - 200'000 - r.m.clock().now_ns) / 4));
        EXPECT_EQ(r.status() & 0x01, 0x01);
        r.m.spin(400'000 / 4);
        EXPECT_EQ(r.status(), 0x00) << "done: latch used up, protection cleared";
        EXPECT_EQ(r.rom(0, 8), r.orig_bytes(0, 8)) << "the erase during the cycle did nothing";
        EXPECT_EQ(r.rom(0x100, 8), r.orig_bytes(0x100, 8)) << "nor did the programming";
        ASSERT_TRUE(r.erase(0, 1));
        EXPECT_EQ(r.rom(0, 8), Bytes(8, 0xFF));
    }
}

// A reset during the cycle boots from a part that reads as 0xFF: no image.
TEST(SimFlash, ResetDuringTheStatusWriteFindsNoImage) {
    for (const bool waited : {false, true}) {
        SCOPED_TRACE(waited ? "cycle waited out" : "reset during the cycle");
        testsupport::ImageRecipe recipe;
        recipe.version = {0x21, 0x03, 0x04, 0x05, 0x06, 0x07};
        Rig r;
        ASSERT_TRUE(r.load(controller_ini("fw_version = 01 02 03 04 05 06\n")));
        ASSERT_TRUE(r.unprotect());
        ASSERT_TRUE(r.program(0, testsupport::make_image(recipe)));
        ASSERT_TRUE(r.send(0x19, 0x10, 1, 0, 0x06));
        ASSERT_TRUE(r.send(0x1C, 0x10, 2, 0, 0x9F01));
        if (waited) {
            ASSERT_TRUE(r.wait_status_write());
        }
        ASSERT_TRUE(r.write(4, 0xF340, {2}));
        ASSERT_TRUE(r.write(4, 0xF342, {1}));
        const Bytes v = r.read_bytes(8, 0x80, 6);
        const Bytes want = waited ? Bytes(recipe.version.begin(), recipe.version.end()) : Bytes({1, 2, 3, 4, 5, 6});
        EXPECT_EQ(v, want);
    }
}

// Spread timing draws each operation between its typical and maximum
// figure from the seed: the same seed gives the same times, another seed others.
TEST(SimFlash, SpreadTimingRepeatsWithItsSeed) {
    auto erase_times = [](const std::string& keys) {
        FlashRig r(keys);
        EXPECT_TRUE(r.unprotect());
        std::vector<uint64_t> out;
        for (int i = 0; i < 6; ++i) {
            const uint64_t t0 = r.m.clock().now_ns;
            EXPECT_TRUE(r.erase(uint32_t(i) * 0x1000, 1));
            out.push_back((r.m.clock().now_ns - t0) / 1000);
        }
        return out;
    };
    const auto a = erase_times("flash_timing = spread\nflash_timing_seed = 7\n");
    EXPECT_EQ(a, erase_times("flash_timing = spread\nflash_timing_seed = 7\n"));
    EXPECT_NE(a, erase_times("flash_timing = spread\nflash_timing_seed = 8\n"));
    for (uint64_t us : a) {
        EXPECT_GE(us, 45'000u);
        EXPECT_LE(us, 400'100u);
    }
    EXPECT_NE(std::set<uint64_t>(a.begin(), a.end()).size(), 1u) << "each operation draws its own time";
}

TEST(SimFlash, SpiControlAndUnknownCodesAreAcceptedAndDoNothing) {
    FlashRig r;
    ASSERT_TRUE(r.send(0x1B, 0x10, 1, 0, 0x80));
    ASSERT_TRUE(r.send(0x1B, 0x10, 1, 0, 0x20));
    ASSERT_TRUE(r.send(0x60, 0x10, 0, 0, 0));  // not a request code of this controller
    ASSERT_TRUE(r.wait_write_ready());
    EXPECT_EQ(r.rom(0, 8), r.orig_bytes(0, 8));
    EXPECT_EQ(r.m.clock().requests, 3u + 1);  // and the read
}
