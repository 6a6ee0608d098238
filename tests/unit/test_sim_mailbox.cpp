// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated controller's mailbox, memory spaces, configuration space,
// boot, faults, trace and persistence, driven through the ports.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/sim_image.h"
#include "tests/support/fw_images.h"
#include "tests/unit/sim_rig.h"

using simtest::BUSY;
using simtest::controller_ini;
using simtest::CTRL;
using simtest::READY;
using simtest::Rig;
using Bytes = std::vector<uint8_t>;

namespace {

std::string rom_text(const Bytes& image, uint32_t size = 128 * 1024) {
    std::string s(size, '\xff');
    std::memcpy(s.data(), image.data(), std::min<size_t>(image.size(), size));
    return s;
}

std::string version_of(Rig& r) {
    Bytes v = r.read_bytes(8, 0x80, 6);
    char buf[32];
    if (v.size() != 6) return "failed";
    std::snprintf(buf, sizeof buf, "%02x%02x%02x_%02x_%02x_%02x", v[0], v[1], v[2], v[3], v[4], v[5]);
    return buf;
}

}  // namespace

TEST(SimMailbox, ReadTransactionGivesTwoRepliesAndReleasesTwice) {
    Rig r;
    ASSERT_TRUE(r.load(controller_ini("subsystem_vendor = 0xabcd\nsubsystem = 0x1234\n")));
    EXPECT_EQ(r.rd8(CTRL), 0x00);
    ASSERT_TRUE(r.send(0x40, 4, 4, 0xE260));
    ASSERT_TRUE(r.wait_read_ready());
    // First reply: not the data.
    EXPECT_NE(r.rd32(0xF0), 0x1234abcdu);
    r.wr8(CTRL, 0x01);
    EXPECT_EQ(r.rd8(CTRL), READY) << "second reply appears at once";
    EXPECT_EQ(r.rd32(0xF0), 0x1234abcdu);
    EXPECT_EQ(r.rd16(0xF2), 0x1234);
    EXPECT_EQ(r.rd8(0xF1), 0xab);
    EXPECT_EQ(r.rd32(0xF4), 0u) << "bytes past the length read 0";
    r.wr8(CTRL, 0x01);
    EXPECT_EQ(r.rd8(CTRL), 0x00);
    // A stray release changes nothing.
    r.wr8(CTRL, 0x01);
    EXPECT_EQ(r.rd8(CTRL), 0x00);
}

TEST(SimMailbox, BusyWhileTakingEachHalf) {
    Rig r;
    ASSERT_TRUE(r.load(controller_ini()));
    r.wr32(0xF8, 0x23 | 4 << 8 | 1 << 16);
    r.wr32(0xFC, 0xF3D0);
    r.wr8(CTRL, 0x02);
    EXPECT_EQ(r.m.in8(0xCFC) & BUSY, BUSY) << "busy right after the first half";
    r.m.spin(2500);
    EXPECT_EQ(r.m.in8(0xCFC), 0x00) << "taken before the tool's first poll";
    r.wr32(0xF8, 0x5A);
    r.wr32(0xFC, 0);
    r.wr8(CTRL, 0x02);
    EXPECT_EQ(r.m.in8(0xCFC) & BUSY, BUSY);
    ASSERT_TRUE(r.wait_write_ready());
    EXPECT_EQ(r.read_bytes(4, 0xF3D0, 1), Bytes{0x5A});
}

TEST(SimMailbox, ToolSequenceNeedsNoExtraPolls) {
    Rig r;
    ASSERT_TRUE(r.load(controller_ini()));
    // Each wait of the tool must succeed at its first poll (two reads of the control byte).
    uint64_t before = r.m.clock().ports;
    Bytes out;
    ASSERT_TRUE(r.read(8, 6, 0x80, out));
    // write waits: 2 × (2 polls of 2 accesses); halves: 2 × 3 writes of 2 accesses;
    // read waits: 2 × 4 accesses; window: 2 dword reads + 6 byte reads; 2 releases.
    EXPECT_EQ(r.m.clock().ports - before, 8u + 12 + 8 + 4 + 12 + 4);
}

TEST(SimMailbox, HandOverWhileBusyGoesNowhereAndANewRequestDropsAnUntakenReply) {
    Rig r;
    ASSERT_TRUE(r.load(controller_ini("registers = f3d0:5a\n")));
    ASSERT_TRUE(r.unprotect());
    const uint64_t before = r.m.clock().requests;
    // An erase keeps the controller busy for milliseconds; a half handed over meanwhile is lost.
    ASSERT_TRUE(r.send(0x30, 0x10, 1, 0, Rig::block_d0(1), 0xC2162020u));
    r.wr32(0xF8, 0x40 | 4 << 8 | 1 << 16);
    r.wr32(0xFC, 0xF3D0);
    r.wr8(CTRL, 0x02);
    ASSERT_TRUE(r.wait_write_ready());
    EXPECT_EQ(r.m.clock().requests, before + 1);
    // A read whose replies nobody takes: the next request clears READ_READY.
    ASSERT_TRUE(r.send(0x40, 4, 1, 0xF3D0));
    ASSERT_TRUE(r.wait_read_ready());
    ASSERT_TRUE(r.send(0x1B, 0x10, 1, 0, 0x80));
    EXPECT_EQ(r.rd8(CTRL) & READY, 0);
    EXPECT_EQ(r.read_bytes(4, 0xF3D0, 1), Bytes{0x5a});
}

TEST(SimMailbox, MemorySpaces) {
    Rig r;
    ASSERT_TRUE(r.load(controller_ini("fw_version = 01 02 03 04 05 06\n")));
    struct Case {
        uint8_t space;
        uint32_t addr;
        Bytes written, expected;
    };
    const Case cases[] = {
        {1, 0x100, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {2, 0x0, {9, 8, 7}, {9, 8, 7}},
        {4, 0x150B0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},
        {4, 0x1FFFC, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 0, 0, 0, 0}},  // past the end: dropped, read 0
        {8, 0x80, {9, 9}, {1, 2}},                                         // space 8 is not writable
        {3, 0x0, {7}, {0}},                                                // no such space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "space " << int(c.space) << " at 0x" << std::hex << c.addr);
        ASSERT_TRUE(r.write(c.space, c.addr, c.written));
        EXPECT_EQ(r.read_bytes(c.space, c.addr, static_cast<uint16_t>(c.expected.size())), c.expected);
    }
    EXPECT_EQ(r.read_bytes(1, 0x100, 0), Bytes{}) << "a read of 0 bytes still completes";
}

TEST(SimMailbox, RegistersAndConfigSpaceByFamily) {
    struct Case {
        const char* device;
        uint32_t svid, ssid, chip;
    };
    const Case cases[] = {{"0x6071", 0xE260, 0xE262, 0xF38C}, {"0x708c", 0x10050, 0x10052, 0x150B2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        Rig r;
        ASSERT_TRUE(r.load(controller_ini("header_type = 0x80\nsubsystem_vendor = 0x1e4c\nsubsystem = 0x9306\n"
                                          "link_status = 0x23\nchip_byte = 0x5c\nhalf_speed = 0x02\n"
                                          "registers = f3d0:5a fa94:3c\n",
                                          static_cast<uint16_t>(std::stoul(c.device, nullptr, 16)))));
        EXPECT_EQ(r.rd32(0x00), 0x1e4cu | uint32_t(std::stoul(c.device, nullptr, 16)) << 16);
        EXPECT_EQ(r.rd8(0x0E), 0x80);
        EXPECT_EQ(r.rd32(0x2C), 0x93061e4cu);
        EXPECT_EQ(r.rd8(0x92), 0x23);
        EXPECT_EQ(r.rd32(0x10), 0u);
        EXPECT_EQ(r.read_bytes(4, c.svid, 2), (Bytes{0x4c, 0x1e}));
        EXPECT_EQ(r.read_bytes(4, c.ssid, 2), (Bytes{0x06, 0x93}));
        EXPECT_EQ(r.read_bytes(4, c.chip, 1), Bytes{0x5c});
        EXPECT_EQ(r.read_bytes(4, 0xE241, 1), Bytes{0x23});
        EXPECT_EQ(r.read_bytes(4, 0xF341, 1), Bytes{0x02});
        EXPECT_EQ(r.read_bytes(4, 0xF3D0, 1), Bytes{0x5a});
        EXPECT_EQ(r.read_bytes(4, 0xFA94, 1), Bytes{0x3c});
        // Config 0x2C/0x2E follow the registers; other configuration bytes are read-only.
        ASSERT_TRUE(r.write(4, c.svid, {0x11, 0x22, 0x33, 0x44}));
        ASSERT_TRUE(r.wait_write_ready());
        EXPECT_EQ(r.rd16(0x2C), 0x2211);
        EXPECT_EQ(r.rd16(0x2E), 0x4433);
        r.wr32(0x00, 0);
        r.wr8(0x92, 0);
        EXPECT_EQ(r.rd16(0x00), 0x1e4c);
        EXPECT_EQ(r.rd8(0x92), 0x23);
    }
}

TEST(SimMailbox, PlainFunctionsAndEmptySlots) {
    Rig r;
    ASSERT_TRUE(r.load("[pci 00:1f.3]\nvendor = 0x8086\ndevice = 0xa348\nsubsystem_vendor = 0x1028\n"
                       "subsystem = 0x0a01\n"));
    r.bus = 0, r.dev = 0x1f, r.fn = 3;
    EXPECT_EQ(r.rd32(0x00), 0xa3488086u);
    EXPECT_EQ(r.rd32(0x2C), 0x0a011028u);
    EXPECT_EQ(r.rd8(0xE0), 0x00);
    r.fn = 2;
    EXPECT_EQ(r.rd32(0x00), 0xFFFFFFFFu);
    EXPECT_EQ(r.rd8(0x2C), 0xFF);
}

TEST(SimBoot, ValidImageSetsVersionAndIds) {
    testsupport::ImageRecipe recipe;
    recipe.version = {0x21, 0x03, 0x04, 0x05, 0x06, 0x07};
    recipe.entries = {{0xCC, 0x02, 0x60, 0xE2, 0x34, 0x12, 0x00, 0x00},
                      {0xAA, 0x01, 0xD0, 0xF3, 0x77, 0x77, 0x00, 0x00},  // other kinds of entry are ignored
                      {0xCC, 0x02, 0x62, 0xE2, 0x78, 0x56, 0x00, 0x00},
                      {0xCC, 0x02, 0xD0, 0xF3, 0x99, 0x98, 0x00, 0x00}};
    Rig r;
    r.dir.write("03-00-0.rom", rom_text(testsupport::make_image(recipe)));
    ASSERT_TRUE(r.load(controller_ini("subsystem_vendor = 0x1e4c\nfw_version = 01 01 01 01 01 01\n")));
    EXPECT_EQ(version_of(r), "210304_05_06_07");
    EXPECT_EQ(r.rd32(0x2C), 0x56781234u);
    EXPECT_EQ(r.read_bytes(4, 0xF3D0, 2), (Bytes{0x99, 0x98}));
}

TEST(SimBoot, InvalidImagesFallBackToMachineFileVersion) {
    testsupport::ImageRecipe recipe;
    recipe.entries = {{0xCC, 0x02, 0x60, 0xE2, 0x34, 0x12, 0x00, 0x00}};
    const testsupport::ImageLayout l = testsupport::layout_of(recipe);
    struct Case {
        const char* what;
        uint32_t at;       // byte to flip, or ~0u for none
        const char* device;
        uint32_t flash_size;
    };
    const Case cases[] = {
        {"cfg signature", 8, "0x6070", 0x20000},
        {"table byte (cfg sum)", 16 + 6, "0x6070", 0x20000},
        {"cfg crc", l.cfg_len + 2, "0x6070", 0x20000},
        {"fw signature", l.fw_sig_at + 3, "0x6070", 0x20000},
        {"code sum", l.fw_sig_at + 8, "0x6070", 0x20000},
        {"code body (crc)", l.body_at + 5, "0x6070", 0x20000},
        {"image of the other family", ~0u, "0x7080", 0x20000},
        {"image cut off by the part's end", ~0u, "0x6070", l.end - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes img = testsupport::make_image(recipe);
        if (c.at != ~0u) img[c.at] ^= 0x40;
        Rig r;
        r.dir.write("03-00-0.rom", rom_text(img, c.flash_size));
        ASSERT_TRUE(r.load(controller_ini("flash_size = " + std::to_string(c.flash_size) +
                                              "\nsubsystem_vendor = 0x1e4c\nfw_version = 01 02 03 04 05 06\n",
                                          static_cast<uint16_t>(std::stoul(c.device, nullptr, 16)))));
        EXPECT_EQ(version_of(r), "010203_04_05_06");
        EXPECT_EQ(r.rd16(0x2C), 0x1e4c);
    }
}

TEST(SimBoot, ImageOf708FamilyBoots) {
    testsupport::ImageRecipe recipe;
    recipe.family = 1;
    recipe.code_size = 0x12000;
    recipe.version = {0x22, 0x01, 0x01, 0x00, 0x00, 0x09};
    Rig r;
    r.dir.write("03-00-0.rom", rom_text(testsupport::make_image(recipe), 0x40000));
    ASSERT_TRUE(r.load(controller_ini("flash_size = 256K\n", 0x7080)));
    EXPECT_EQ(version_of(r), "220101_00_00_09");
}

TEST(SimBoot, ResetSequenceReboots) {
    testsupport::ImageRecipe recipe;
    recipe.version = {0x21, 0x03, 0x04, 0x05, 0x06, 0x07};
    recipe.entries = {{0xCC, 0x02, 0x62, 0xE2, 0x78, 0x56, 0x00, 0x00}};
    const Bytes img = testsupport::make_image(recipe);
    Rig r;
    ASSERT_TRUE(r.load(controller_ini("fw_version = 01 02 03 04 05 06\nregisters = f3d0:5a\n")));
    ASSERT_TRUE(r.unprotect());
    ASSERT_TRUE(r.program(0, img));
    ASSERT_TRUE(r.write(4, 0xF3D0, {0x00}));
    EXPECT_EQ(version_of(r), "010203_04_05_06") << "the new image runs only after a reset";

    // Incomplete sequences do nothing.
    for (const auto& seq : std::vector<std::vector<std::pair<uint32_t, uint8_t>>>{
             {{0xF342, 1}}, {{0xF340, 3}, {0xF342, 1}}, {{0xF340, 2}, {0xF342, 2}}, {{0xF340, 2}, {0xF340, 0}, {0xF342, 1}}}) {
        for (auto [a, v] : seq) ASSERT_TRUE(r.write(4, a, {v}));
        EXPECT_EQ(version_of(r), "010203_04_05_06");
    }
    ASSERT_TRUE(r.write(4, 0xF340, {2}));
    r.m.delay_ms(10);
    ASSERT_TRUE(r.write(4, 0xF342, {1}));
    EXPECT_EQ(version_of(r), "210304_05_06_07");
    EXPECT_EQ(r.rd16(0x2E), 0x5678);
    EXPECT_EQ(r.read_bytes(4, 0xF3D0, 1), Bytes{0x5a}) << "registers back to their machine-file values";
    EXPECT_EQ(r.read_bytes(4, 0xF340, 1), Bytes{0x00});
}

TEST(SimBoot, ResetSequenceOf708Family) {
    Rig r;
    ASSERT_TRUE(r.load(controller_ini("subsystem = 0x0042\n", 0x7080)));
    ASSERT_TRUE(r.write(4, 0x10052, {0x99, 0x99}));
    ASSERT_TRUE(r.write(4, 0xF340, {2}));  // the other family's addresses do nothing
    ASSERT_TRUE(r.write(4, 0xF342, {1}));
    ASSERT_TRUE(r.wait_write_ready());
    EXPECT_EQ(r.rd16(0x2E), 0x9999);
    ASSERT_TRUE(r.write(4, 0x15040, {2}));
    ASSERT_TRUE(r.write(4, 0x15042, {1}));
    ASSERT_TRUE(r.wait_write_ready());
    EXPECT_EQ(r.rd16(0x2E), 0x0042);
}

TEST(SimBoot, OwnChecksumsAreTheStandardOnes) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(sim::boot_crc32(digits), 0xCBF43926u);
    EXPECT_EQ(sim::boot_crc32({}), 0u);
    const uint8_t two[] = {0xFF, 0x02};
    EXPECT_EQ(sim::boot_sum8(two), 0x01);
}

// ---- Faults ----

TEST(SimFaults, DeadControllerReadsFFAtTheControlByteOnly) {
    Rig r;
    ASSERT_TRUE(r.load(controller_ini("fault_dead = yes\nsubsystem = 0x1234\n")));
    EXPECT_EQ(r.rd8(CTRL), 0xFF);
    EXPECT_EQ(r.rd32(0xE0), 0x000000FFu);
    EXPECT_EQ(r.rd16(0x02), 0x6070);
    EXPECT_EQ(r.rd16(0x2E), 0x1234);
    EXPECT_FALSE(r.send(0x40, 8, 6, 0x80));
    EXPECT_EQ(r.m.clock().requests, 0u);
}

TEST(SimFaults, HangFromTheNthRequestOfACommand) {
    struct Case {
        const char* fault;
        int served;  // requests of the sequence below served before the hang
    };
    // The sequence: WRITE, READ, WRITE, READ, SPI_CONTROL.
    const Case cases[] = {{"WRITE_MEMORY:2", 2}, {"READ_MEMORY:1", 1}, {"ANY:4", 3},
                          {"SPI_CONTROL:1", 4},  {"ERASE_SPI_SECTOR:1", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Rig r;
        ASSERT_TRUE(r.load(controller_ini(std::string("fault_hang = ") + c.fault + "\n")));
        int served = 0;
        bool ok = true;
        for (int step = 0; step < 5 && ok; ++step) {
            Bytes out;
            if (step == 4) ok = r.send(0x1B, 0x10, 1, 0, 0x80) && r.wait_write_ready();
            else if (step % 2 == 0) ok = r.write(4, 0xF3D0, {uint8_t(step)}) && r.wait_write_ready();
            else ok = r.read(4, 1, 0xF3D0, out);
            if (ok) ++served;
        }
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(r.m.clock().requests, uint64_t(c.served));
        if (c.served < 5) {
            r.m.delay_ms(100000);
            EXPECT_EQ(r.rd8(CTRL) & BUSY, BUSY) << "never clears";
        }
    }
}

TEST(SimFaults, NoReplyForTheNthReadOnly) {
    Rig r;
    ASSERT_TRUE(r.load(controller_ini("fault_noreply = 2\nregisters = f3d0:5a\n")));
    Bytes out;
    EXPECT_TRUE(r.read(4, 1, 0xF3D0, out));
    EXPECT_FALSE(r.read(4, 1, 0xF3D0, out));
    EXPECT_EQ(r.rd8(CTRL), 0x00) << "request taken, no reply";
    EXPECT_TRUE(r.read(4, 1, 0xF3D0, out));
    EXPECT_EQ(out, Bytes{0x5a});
    EXPECT_EQ(r.m.clock().requests, 3u);
}

TEST(SimFaults, FlakyInvertsEverySecondOfTheFirst2NReads) {
    Rig r;
    ASSERT_TRUE(r.load(controller_ini("fault_flaky = 3\n")));
    std::vector<int> seen;
    for (int i = 0; i < 9; ++i) seen.push_back(r.rd8(CTRL));
    EXPECT_EQ(seen, (std::vector<int>{0, 3, 0, 3, 0, 3, 0, 0, 0}));
    // The tool's waits get through all the same.
    Rig t;
    ASSERT_TRUE(t.load(controller_ini("fault_flaky = 5\nregisters = f3d0:5a\n")));
    EXPECT_EQ(t.read_bytes(4, 0xF3D0, 1), Bytes{0x5a});
}

TEST(SimFaults, CorruptProgramSpoilsOneByteOfEachOfTheFirstNRuns) {
    Rig r;
    ASSERT_TRUE(r.load(controller_ini("fault_corrupt_program = 2\n")));
    ASSERT_TRUE(r.unprotect());
    // The first run starts with a LOOP, the second has only its END; the third is past N.
    const size_t sizes[] = {20, 5, 20};
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        Bytes data(sizes[run]);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x30 + i);
        const uint32_t at = 0x1000u * uint32_t(run);
        ASSERT_TRUE(r.program(at, data));
        Bytes want = data;
        if (run < 2) want[0] ^= 0x01;  // bit 0 of the run's first programmed byte
        EXPECT_EQ(r.rom(at, uint32_t(data.size())), want);
    }
}

// ---- Trace and persistence ----

TEST(SimTrace, OneLinePerRequestThenStats) {
    Rig r;
    ASSERT_TRUE(r.load(controller_ini("fault_hang = START:1\n"), "trace.txt"));
    Bytes out;
    ASSERT_TRUE(r.read(0x20, 3, 0, out, 0x9F));
    ASSERT_TRUE(r.write(4, 0x15040, {2, 0xAB, 0xCD, 0xEF, 0x10}));
    ASSERT_TRUE(r.send(0x77, 0xFE, 0xFFFF, 0xFFFFFFFF, 0x12345678, 0x9ABCDEF0));
    EXPECT_FALSE(r.send(0x11, 0x10, 0, 0x100)) << "hangs after its first half";
    std::string err;
    ASSERT_TRUE(r.m.finish(err)) << err;
    const sim::SimClock& c = r.m.clock();
    std::ostringstream stats;
    stats << "stats ports=" << c.ports << " requests=3 vtime_us=" << c.now_ns / 1000 << "\n";
    EXPECT_EQ(r.dir.read("trace.txt"),
              "03:00.0 READ_MEMORY space=0x20 len=3 addr=0x00000000 d0=0x0000009f d1=0x00000000\n"
              "03:00.0 WRITE_MEMORY space=0x04 len=5 addr=0x00015040 d0=0xefcdab02 d1=0x00000010\n"
              "03:00.0 UNKNOWN_0x77 space=0xfe len=65535 addr=0xffffffff d0=0x12345678 d1=0x9abcdef0\n" +
                  stats.str());
    EXPECT_GT(c.now_ns, 21'000'000'000u);
}

TEST(SimTrace, AppendsToAnExistingFile) {
    Rig r;
    r.dir.write("trace.txt", "earlier\n");
    ASSERT_TRUE(r.load("[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x0001\n", "trace.txt"));
    r.rd8(0);
    std::string err;
    ASSERT_TRUE(r.m.finish(err));
    EXPECT_EQ(r.dir.read("trace.txt"), "earlier\nstats ports=2 requests=0 vtime_us=2\n");
}

TEST(SimPersistence, RomFileCreatedAndWrittenBackOnlyWhenChanged) {
    // Missing: created, all 0xFF, of flash_size bytes.
    {
        Rig r;
        ASSERT_TRUE(r.load(controller_ini("flash_size = 64K\nrom = part.bin\n")));
        EXPECT_EQ(r.dir.read("part.bin"), std::string(65536, '\xff'));
    }
    struct Case {
        const char* what;
        bool change;
    };
    for (const Case c : {Case{"unchanged (erase of erased bytes, writes refused)", false}, Case{"changed", true}}) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.dir.write("part.bin", std::string(65536, '\xff'));
        ASSERT_TRUE(r.load(controller_ini("flash_size = 64K\nrom = part.bin\n")));
        ASSERT_TRUE(r.program(0x10, {0x00}));  // protected: no change
        ASSERT_TRUE(r.unprotect());
        ASSERT_TRUE(r.erase(0, 4));
        if (c.change) {
            ASSERT_TRUE(r.program(0xFFFF, {0x12, 0x34}));
        }
        // Replace the file behind the simulation's back: only a write-back restores the part's contents.
        r.dir.write("part.bin", std::string(65536, 'x'));
        std::string err;
        ASSERT_TRUE(r.m.finish(err)) << err;
        std::string expected(65536, c.change ? '\xff' : 'x');
        if (c.change) {
            expected[0xFFFF] = 0x12;
            expected[0] = 0x34;
        }
        EXPECT_EQ(r.dir.read("part.bin"), expected);
    }
}

TEST(SimPersistence, LoadErrorsNameTheFileAndLine) {
    struct Case {
        const char* what;
        std::string rom;  // contents of 03-00-0.rom
        std::string expected_tail;
    };
    const Case cases[] = {
        {"short", std::string(100, '\0'), ":2: ROM file DIRPATH holds 100 bytes, flash_size is 131072"},
        {"long", std::string(131073, '\0'), ":2: ROM file DIRPATH holds 131073 bytes, flash_size is 131072"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.dir.write("03-00-0.rom", c.rom);
        std::string err;
        EXPECT_FALSE(r.load("\n" + controller_ini(), "", &err));
        std::string tail = c.expected_tail;
        tail.replace(tail.find("DIRPATH"), 7, r.dir.file("03-00-0.rom"));
        EXPECT_EQ(err, r.dir.file("m.ini") + tail);
    }
}
