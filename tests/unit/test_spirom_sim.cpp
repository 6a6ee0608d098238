// SPDX-License-Identifier: GPL-2.0-or-later
// The SPI ROM layer in-process against the simulated machine: identification,
// the request shapes of protection, erase, program and compare, and the
// section update with its retries, copies and refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "lib/pci/host_table.h"
#include "lib/spirom/rom_ops.h"
#include "lib/spirom/spi_models.h"
#include "lib/spirom/update.h"
#include "platform/platform.h"
#include "tests/support/fw_images.h"
#include "tests/support/run.h"
#include "tests/unit/spirom_sim_support.h"

namespace {

using spiromtest::Host;
using spiromtest::only;
using spiromtest::Request;

using spiromtest::Session;

Host part(const std::string& id, uint32_t size, unsigned opcode = 0x9f, const std::string& extra = "") {
    Host h;
    h.flash_id = id;
    h.flash_size = size;
    h.flash_id_opcode = opcode;
    h.rom = "flash.rom";
    h.extra = extra;
    return h;
}

const SpiModel* row(int n) { return &spi_models[static_cast<size_t>(n)]; }

// ---------------------------------------------------------------- identification

struct IdentifyCase {
    const char* id;
    unsigned opcode;
    int row;        // -1: no part
    size_t reads;   // ID reads sent
};

class Identify : public testing::TestWithParam<IdentifyCase> {};

TEST_P(Identify, OneReadPerRowTriedWithThatRowsInstruction) {
    const IdentifyCase& c = GetParam();
    Session s;
    s.start({part(c.id, 0x20000, c.opcode)});
    const SpiModel* found = spirom_identify(s.host);
    auto reqs = s.finish();
    EXPECT_EQ(found, c.row < 0 ? nullptr : row(c.row));
    auto reads = only(reqs, "READ_MEMORY");
    std::vector<Request> id_reads;
    for (const Request& r : reads)
        if (r.space == 0x20) id_reads.push_back(r);
    ASSERT_EQ(id_reads.size(), c.reads);
    for (size_t i = 0; i < id_reads.size(); ++i) {
        EXPECT_EQ(id_reads[i].len, 3u);
        EXPECT_EQ(id_reads[i].addr, spi_models[i].id_arg) << "row " << i;
        EXPECT_EQ(id_reads[i].d0, spi_models[i].id_opcode) << "row " << i;
        EXPECT_EQ(id_reads[i].d1, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, Identify,
                         testing::Values(IdentifyCase{"c2 20 10", 0x9f, 0, 1},
                                         IdentifyCase{"c2 22 11", 0x9f, 3, 4},      // never row 7
                                         IdentifyCase{"1f 65 00", 0x15, 39, 40},    // wildcard
                                         IdentifyCase{"9d 7b 00", 0xab, -1, 59},    // 0x7f is no wildcard
                                         IdentifyCase{"9d 7b 7f", 0xab, 41, 42},
                                         IdentifyCase{"bf 49 bf", 0x90, 54, 55},
                                         IdentifyCase{"9d 40 11", 0x9f, 48, 49},    // 0x9f with argument 3
                                         IdentifyCase{"c2 20 14", 0x9f, -1, 59}));

struct IdentifyLogCase {
    int level;
    const char* id;
    std::string out;
};

class IdentifyLog : public testing::TestWithParam<IdentifyLogCase> {};

TEST_P(IdentifyLog, ExactLines) {
    const IdentifyLogCase& c = GetParam();
    Session s;
    s.start({part(c.id, 0x20000)}, c.level);
    testing::internal::CaptureStdout();
    spirom_identify(s.host);
    std::string out = testing::internal::GetCapturedStdout();
    s.finish();
    EXPECT_EQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, IdentifyLog,
    testing::Values(IdentifyLogCase{0, "c2 20 11", ""},
                    IdentifyLogCase{1, "c2 20 11", " romid[0]=c2, romid[1]=20, romid[2]=11\ni = 1, SPI_MODEL_ITEMS=59\n"},
                    IdentifyLogCase{2, "c2 20 11",
                                    "id[0]=[c2][20][11] id[1]=[c2][20][11]  romid[0]=c2, romid[1]=20, "
                                    "romid[2]=11\ni = 1, SPI_MODEL_ITEMS=59\n"},
                    IdentifyLogCase{1, "12 34 56", " romid[0]=12, romid[1]=34, romid[2]=56\ni = 59, SPI_MODEL_ITEMS=59\n"}));

TEST(Identify, DeadDeviceGivesNoPartAfterTheFirstRead) {
    Session s;
    s.start({part("c2 20 11", 0x20000, 0x9f, "fault_dead = yes")}, 1);
    testing::internal::CaptureStdout();
    const SpiModel* found = spirom_identify(s.host);
    std::string out = testing::internal::GetCapturedStdout();
    s.finish();
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(out,
              "wait_write_ready!!, ret = KVXT_IO_ERROR, value[ff]\n"
              " romid[0]=0, romid[1]=0, romid[2]=0\ni = 0, SPI_MODEL_ITEMS=59\n");
}

struct InitCase {
    const char* id;
    const char* extra;
    int row;
    std::vector<uint32_t> control;  // CMD_SPI_CONTROL data 0 values, in order
    bool clears;                    // write protection cleared
};

class Init : public testing::TestWithParam<InitCase> {};

TEST_P(Init, ControlRequestsAndClearing) {
    const InitCase& c = GetParam();
    Session s;
    s.start({part(c.id, 0x20000, 0x9f, c.extra)});
    testing::internal::CaptureStdout();
    const SpiModel* found = spirom_init(s.host);
    testing::internal::GetCapturedStdout();
    auto reqs = s.finish();
    EXPECT_EQ(found, c.row < 0 ? nullptr : row(c.row));
    std::vector<uint32_t> control;
    for (const Request& r : only(reqs, "SPI_CONTROL")) {
        EXPECT_EQ(r.space, 0x10u);
        EXPECT_EQ(r.len, 1u);
        control.push_back(r.d0);
    }
    EXPECT_EQ(control, c.control);
    auto instr = only(reqs, "SPI_INSTRUCTION");
    auto status = only(reqs, "SPI_WRITE_STATUS");
    if (c.clears) {
        ASSERT_EQ(instr.size(), 1u);  // write enable, and no write disable when clearing
        EXPECT_EQ(instr[0].d0, 0x06u);
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0].d0, 0x0301u);
        EXPECT_EQ(status[0].len, 2u);
    } else {
        EXPECT_TRUE(instr.empty());
        EXPECT_TRUE(status.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, Init,
                         testing::Values(InitCase{"c2 20 11", "", 1, {0x80}, true},
                                         InitCase{"c2 22 10", "", 2, {0x80, 0x20}, true},
                                         InitCase{"c2 22 11", "", 3, {0x80, 0x20}, true},
                                         InitCase{"12 34 56", "", -1, {0x80}, false},
                                         // the second control request hangs: part returned, no clearing
                                         InitCase{"c2 22 11", "fault_hang = SPI_CONTROL:2", 3, {0x80}, false}));

// ---------------------------------------------------------------- write protection

TEST(WriteProtect, ProtectAndClearSequences) {
    for (int enable : {1, 0}) {
        Session s;
        s.start({part("c2 20 11", 0x20000)}, 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(spirom_writeprotect_enable(s.host, enable), KVXT_SUCCESS);
        std::string out = testing::internal::GetCapturedStdout();
        auto reqs = s.finish();
        if (enable) {
            EXPECT_EQ(out,
                      "\ninterctl_spirom_writeprotect_enable nEnable=[1], nCtrlByte=[9c]\n"
                      "Write Disable, SPI_Instruction_WRDI \n");
            ASSERT_EQ(reqs.size(), 3u);
            EXPECT_EQ(reqs[2].name, "SPI_INSTRUCTION");
            EXPECT_EQ(reqs[2].d0, 0x04u);
            EXPECT_EQ(reqs[1].d0, 0x9f01u);
        } else {
            EXPECT_EQ(out, "\ninterctl_spirom_writeprotect_enable nEnable=[0], nCtrlByte=[0]\n");
            ASSERT_EQ(reqs.size(), 2u);
            EXPECT_EQ(reqs[1].d0, 0x0301u);
        }
        EXPECT_EQ(reqs[0].name, "SPI_INSTRUCTION");
        EXPECT_EQ(reqs[0].d0, 0x06u);
        EXPECT_EQ(reqs[1].name, "SPI_WRITE_STATUS");
        EXPECT_EQ(reqs[1].space, 0x10u);
    }
}

struct ProtectFailCase {
    int enable;
    const char* hang;
    std::string tail;  // the routine's own line
};

class WriteProtectFail : public testing::TestWithParam<ProtectFailCase> {};

TEST_P(WriteProtectFail, ReportsWhateverTheVerbosity) {
    const ProtectFailCase& c = GetParam();
    Session s;
    s.start({part("c2 20 11", 0x20000, 0x9f, c.hang)});
    testing::internal::CaptureStdout();
    EXPECT_EQ(spirom_writeprotect_enable(s.host, c.enable), KVXT_TIMEOUT);
    std::string out = testing::internal::GetCapturedStdout();
    s.finish();
    ASSERT_GE(out.size(), c.tail.size());
    EXPECT_EQ(out.substr(0, 35), "wait_write_ready!!, ret = KVXT_TIME");
    EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WriteProtectFail,
    testing::Values(ProtectFailCase{1, "fault_hang = SPI_INSTRUCTION:1", "\nSPI_Instruction_WREN failed\n"},
                    ProtectFailCase{1, "fault_hang = SPI_WRITE_STATUS:1", "SPI_Instruction_WRSR failed, status=301 \n"},
                    ProtectFailCase{0, "fault_hang = SPI_WRITE_STATUS:1", "SPI_Instruction_WRSR failed, status=301 \n"},
                    ProtectFailCase{1, "fault_hang = SPI_INSTRUCTION:2", "SPI_Instruction_WRDI failed\n"}));

// ---------------------------------------------------------------- erase

struct EraseCase {
    const char* id;
    int row;
    uint32_t start, size;
    int whole;
    std::vector<std::pair<uint32_t, uint32_t>> requests;  // (count, address)
};

class Erase : public testing::TestWithParam<EraseCase> {};

TEST_P(Erase, RequestCountsAndAddresses) {
    const EraseCase& c = GetParam();
    Session s;
    s.start({part(c.id, 0x20000)});
    EXPECT_EQ(spirom_erase(s.host, row(c.row), c.start, c.size, c.whole), KVXT_SUCCESS);
    auto reqs = s.finish();
    uint32_t d0 = 0, d1 = 0;
    spirom_param_block(*row(c.row), &d0, &d1);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const Request& r : reqs) {
        ASSERT_EQ(r.name, "ERASE_SPI_SECTOR");
        EXPECT_EQ(r.space, 0x10u);
        EXPECT_EQ(r.d0, d0);
        EXPECT_EQ(r.d1, d1);
        got.emplace_back(r.len, r.addr);
    }
    EXPECT_EQ(got, c.requests);
}

std::vector<std::pair<uint32_t, uint32_t>> pairs_of_two(uint32_t start, uint32_t step, int n) {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (int i = 0; i < n; ++i) v.emplace_back(2u, start + static_cast<uint32_t>(i) * step);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Erase,
    testing::Values(EraseCase{"c2 20 11", 1, 0, 0x10000, 0, {{16, 0}}},
                    EraseCase{"c2 20 11", 1, 0x9000, 0x9000, 0, {{9, 0x9000}}},
                    EraseCase{"c2 20 11", 1, 0, 0x1234, 1, {{32, 0}}},       // whole part
                    EraseCase{"c8 40 11", 26, 0, 0x10000, 0, pairs_of_two(0, 0x2000, 8)},
                    EraseCase{"c8 40 11", 26, 0x10000, 0x3000, 0, pairs_of_two(0x10000, 0x2000, 2)},  // odd count
                    EraseCase{"c8 40 11", 26, 0, 0, 0, {}},
                    EraseCase{"c8 40 11", 26, 0x10000, 0x10000, 1, pairs_of_two(0x10000, 0x2000, 16)},
                    EraseCase{"20 20 11", 30, 0, 0x10000, 0, {{2, 0}}},      // 32 KB sectors
                    EraseCase{"20 80 11", 31, 0, 0x10000, 0, {{1, 0}}}));   // 64 KB sectors

struct EraseLogCase {
    const char* id;
    int row;
    const char* fault;
    kvx_status status;
    size_t requests;  // carried out
    std::string out;
};

class EraseLog : public testing::TestWithParam<EraseLogCase> {};

// A failed request stops the erase with its code; the verbose lines name the mode.
TEST_P(EraseLog, VerboseLinesAndFailure) {
    const EraseLogCase& c = GetParam();
    Session s;
    s.start({part(c.id, 0x20000, 0x9f, c.fault)}, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(spirom_erase(s.host, row(c.row), 0, 0x10000, 0), c.status);
    std::string out = testing::internal::GetCapturedStdout();
    auto reqs = s.finish();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(only(reqs, "ERASE_SPI_SECTOR").size(), c.requests);
}

const std::string kTimeoutLine = "wait_write_ready!!, ret = KVXT_TIMEOUT, value[2]\n";

INSTANTIATE_TEST_SUITE_P(
    Modes, EraseLog,
    testing::Values(
        EraseLogCase{"c2 20 11", 1, "", KVXT_SUCCESS, 1,
                     "size=65536, sector_size=0x1000, sector_count=0x10, sector_step=2\n"},
        EraseLogCase{"c8 40 11", 26, "", KVXT_SUCCESS, 8,
                     "size=65536, sector_size=0x1000, sector_count=0x10, sector_step=2\n"
                     "Find Giga Device or Micro, use 1 sector erase \n"},
        EraseLogCase{"c2 20 11", 1, "fault_hang = ERASE_SPI_SECTOR:1", KVXT_TIMEOUT, 0,
                     "size=65536, sector_size=0x1000, sector_count=0x10, sector_step=2\n" + kTimeoutLine +
                         "CMD_ERASE_SPI_SECTOR Failed,sector_size=1000, sector_count=10\n"},
        EraseLogCase{"c8 40 11", 26, "fault_hang = ERASE_SPI_SECTOR:3", KVXT_TIMEOUT, 2,
                     "size=65536, sector_size=0x1000, sector_count=0x10, sector_step=2\n"
                     "Find Giga Device or Micro, use 1 sector erase \n" +
                         kTimeoutLine + "CMD_ERASE_SPI_SECTOR Failed,sector_size=1000, sector_count=10\n"}));

// ---------------------------------------------------------------- program

struct ProgramCase {
    const char* id;
    unsigned opcode;
    int row;
    uint32_t offset, size;
    uint8_t retry;
    const char* extra;
    uint32_t start_d0;  // data 0 of the start request
};

class Program : public testing::TestWithParam<ProgramCase> {};

TEST_P(Program, OneStartLoopsOfEightAndOneEnd) {
    const ProgramCase& c = GetParam();
    std::vector<uint8_t> src(c.size);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(0x11 + 3 * i);
    Session s;
    s.start({part(c.id, 0x20000, c.opcode, c.extra)});
    EXPECT_EQ(spirom_write_section(s.host, row(c.row), src.data(), c.offset, c.size, c.retry), KVXT_SUCCESS);
    auto reqs = s.finish();

    const bool sst = row(c.row)->id[0] == 0xBF;
    size_t k = 0;
    if (sst) {
        ASSERT_GT(reqs.size(), k);
        EXPECT_EQ(reqs[k].name, "READ_MEMORY");
        EXPECT_EQ(reqs[k].space, 4u);
        EXPECT_EQ(reqs[k].addr, 0xF341u);
        EXPECT_EQ(reqs[k].len, 1u);
        ++k;
    }
    ASSERT_GT(reqs.size(), k);
    EXPECT_EQ(reqs[k].name, sst ? "START_DELAY" : "START");
    EXPECT_EQ(reqs[k].len, 0u);
    EXPECT_EQ(reqs[k].addr, c.offset);
    EXPECT_EQ(reqs[k].d0, c.start_d0);
    EXPECT_EQ(reqs[k].d1, 0u);
    ++k;
    uint32_t pos = 0;
    auto word = [&](uint32_t at) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < 4; ++i)
            if (at + i < c.size) v |= static_cast<uint32_t>(src[at + i]) << (8 * i);
        return v;
    };
    while (c.size - pos > 8) {
        ASSERT_GT(reqs.size(), k);
        EXPECT_EQ(reqs[k].name, "LOOP");
        EXPECT_EQ(reqs[k].len, 8u);
        EXPECT_EQ(reqs[k].addr, c.offset + pos);
        EXPECT_EQ(reqs[k].d0, word(pos));
        EXPECT_EQ(reqs[k].d1, word(pos + 4));
        ++k;
        pos += 8;
    }
    ASSERT_EQ(reqs.size(), k + 1);
    EXPECT_EQ(reqs[k].name, "END");
    EXPECT_EQ(reqs[k].len, c.size - pos);
    EXPECT_EQ(reqs[k].addr, c.offset + pos);
    EXPECT_EQ(reqs[k].d0, word(pos));  // zero-padded
    EXPECT_EQ(reqs[k].d1, word(pos + 4));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Program,
                         testing::Values(ProgramCase{"c2 20 11", 0x9f, 1, 0x100, 20, 0, "", 0},
                                         ProgramCase{"c2 20 11", 0x9f, 1, 0x100, 8, 0, "", 0},
                                         ProgramCase{"c2 20 11", 0x9f, 1, 0x100, 0, 0, "", 0},
                                         ProgramCase{"c2 20 11", 0x9f, 1, 0, 17, 4, "", 0},
                                         ProgramCase{"bf 49 bf", 0x90, 54, 0x40, 12, 0, "", 0xF0},
                                         ProgramCase{"bf 49 bf", 0x90, 54, 0x40, 12, 4, "", 0x170},
                                         ProgramCase{"bf 49 bf", 0x90, 54, 0x40, 12, 0, "half_speed = 0x02", 0x80},
                                         ProgramCase{"bf 49 bf", 0x90, 54, 0x40, 12, 4, "half_speed = 0x02", 0x100},
                                         // only bit 1 counts
                                         ProgramCase{"bf 49 bf", 0x90, 54, 0x40, 12, 1, "half_speed = 0xfd", 0x110}));

TEST(Program, WrittenBytesLandInTheRom) {
    std::vector<uint8_t> src(21);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(0xA0 + i);
    Session s;
    s.start({part("c2 20 11", 0x20000)});
    ASSERT_NE(spirom_init(s.host), nullptr);
    EXPECT_EQ(spirom_write_section(s.host, row(1), src.data(), 0x305, 21, 0), KVXT_SUCCESS);
    s.finish();
    std::string rom = s.dir.read("flash.rom");
    ASSERT_EQ(rom.size(), 0x20000u);
    EXPECT_EQ(rom.substr(0x305, 21), spiromtest::bytes_of(src));
    EXPECT_EQ(rom.substr(0x300, 5), std::string(5, '\xff'));
    EXPECT_EQ(rom.substr(0x305 + 21, 8), std::string(8, '\xff'));
}

TEST(Program, LoopFailureIsReportedOnTheLastAttemptOnly) {
    std::vector<uint8_t> src(40, 0x5A);
    for (uint8_t retry : {uint8_t{0}, uint8_t{4}}) {
        Session s;
        s.start({part("c2 20 11", 0x20000, 0x9f, "fault_hang = LOOP:2")});
        testing::internal::CaptureStdout();
        EXPECT_EQ(spirom_write_section(s.host, row(1), src.data(), 0x100, 40, retry), KVXT_TIMEOUT);
        std::string out = testing::internal::GetCapturedStdout();
        s.finish();
        const std::string line = "CMD_LOOP fail!! offset[108], retry[4]\n ";
        EXPECT_EQ(out.find("wait_write_ready!!, ret = KVXT_TIMEOUT"), 0u);
        if (retry == 4) {
            ASSERT_GE(out.size(), line.size());
            EXPECT_EQ(out.substr(out.size() - line.size()), line);
        } else {
            EXPECT_EQ(out.find("CMD_LOOP"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------- compare

TEST(Compare, ThirdChunkDifferenceDumpsRelativePosition) {
    Host h = part("c2 20 11", 0x20000);
    std::string rom(0x20000, '\xff');
    for (uint32_t i = 0; i < 0x40; ++i) rom[0x1000 + i] = static_cast<char>(i);
    std::vector<uint8_t> expected(0x20);
    for (uint32_t i = 0; i < 0x20; ++i) expected[i] = static_cast<uint8_t>(i);
    expected[0x13] = 0x99;

    struct Run {
        uint8_t retry;
        int level;
        std::string out;
    };
    const std::string dump =
        "Miss Compare\nSRC 00000010  10 11 12 99 14 15 16 17 \nDST 00000010  10 11 12 13 14 15 16 17 \n";
    for (const Run& r : {Run{0, 0, ""}, Run{4, 0, dump}, Run{0, 1, dump}}) {
        Session s;
        s.dir.write("flash.rom", rom);
        s.start({h}, r.level);
        testing::internal::CaptureStdout();
        EXPECT_EQ(spirom_compare_section(s.host, expected.data(), 0x1000, 0x20, r.retry), KVXT_DATA_NOT_MATCH);
        std::string out = testing::internal::GetCapturedStdout();
        auto reqs = s.finish();
        EXPECT_EQ(out, r.out);
        ASSERT_EQ(reqs.size(), 3u);  // stops at the failing chunk
        EXPECT_EQ(reqs[2].addr, 0x1010u);
    }
}

TEST(Compare, ChunksOfEightThenTheRest) {
    std::string rom(0x20000, '\xff');
    Session s;
    s.dir.write("flash.rom", rom);
    std::vector<uint8_t> expected(13, 0xFF);
    s.start({part("c2 20 11", 0x20000)});
    EXPECT_EQ(spirom_compare_section(s.host, expected.data(), 0x200, 13, 0), KVXT_SUCCESS);
    EXPECT_EQ(spirom_compare_section(s.host, expected.data(), 0x200, 0, 4), KVXT_SUCCESS);
    auto reqs = s.finish();
    ASSERT_EQ(reqs.size(), 2u);  // nothing for the empty compare
    EXPECT_EQ(reqs[0].space, 0x10u);
    EXPECT_EQ(reqs[0].len, 8u);
    EXPECT_EQ(reqs[0].addr, 0x200u);
    EXPECT_EQ(reqs[1].len, 5u);
    EXPECT_EQ(reqs[1].addr, 0x208u);
}

// ---------------------------------------------------------------- spirom_update_firmware

std::vector<uint8_t> image_of(uint32_t size, uint8_t family = 0, uint8_t seed = 1) {
    testsupport::ImageRecipe desc;
    desc.family = family;
    desc.seed = seed;
    desc.code_size = size > 0x2000 ? 0x1000 : 0x100;
    desc.pad_to = size;
    auto img = testsupport::make_image(desc);
    // Fill the padding so that a missing or misplaced step shows in the ROM.
    for (size_t i = testsupport::layout_of(desc).end; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7);
    return img;
}

struct UpdateCase {
    const char* name;
    const char* id;
    uint32_t flash_size;
    uint32_t image_size;
    uint8_t chip;  // 0: 607 host, 1: 708 host
    std::vector<std::pair<uint32_t, uint32_t>> erases;  // (count, address)
    uint32_t copy_at;  // 0: no second copy
};

class Update : public testing::TestWithParam<UpdateCase> {};

TEST_P(Update, StepsCopiesProtectionAndReset) {
    const UpdateCase& c = GetParam();
    const auto img = image_of(c.image_size, c.chip);
    Host h = part(c.id, c.flash_size);
    h.device = c.chip ? 0x7080 : 0x6070;
    Session s;
    s.start({h});
    const SpiModel* p = spirom_init(s.host);
    ASSERT_NE(p, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(spirom_update_firmware(with_family(s.host, c.chip), p, img.data(), c.image_size), KVXT_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auto reqs = s.finish();

    std::vector<std::pair<uint32_t, uint32_t>> erases;
    for (const Request& r : only(reqs, "ERASE_SPI_SECTOR")) erases.emplace_back(r.len, r.addr);
    EXPECT_EQ(erases, c.erases);

    // Protection set again after the last compare, then the reset.
    size_t last_read = 0;
    for (size_t i = 0; i < reqs.size(); ++i)
        if (reqs[i].name == "READ_MEMORY" && reqs[i].space == 0x10) last_read = i;
    ASSERT_GE(reqs.size(), last_read + 6);
    EXPECT_EQ(reqs[last_read + 1].name, "SPI_INSTRUCTION");
    EXPECT_EQ(reqs[last_read + 1].d0, 0x06u);
    EXPECT_EQ(reqs[last_read + 2].name, "SPI_WRITE_STATUS");
    EXPECT_EQ(reqs[last_read + 2].d0, 0x9f01u);
    EXPECT_EQ(reqs[last_read + 3].name, "SPI_INSTRUCTION");
    EXPECT_EQ(reqs[last_read + 3].d0, 0x04u);
    EXPECT_EQ(reqs[last_read + 4].name, "WRITE_MEMORY");
    EXPECT_EQ(reqs[last_read + 4].addr, c.chip ? 0x15040u : 0xF340u);
    EXPECT_EQ(reqs[last_read + 4].d0, 2u);
    EXPECT_EQ(reqs[last_read + 5].addr, c.chip ? 0x15042u : 0xF342u);
    EXPECT_EQ(reqs[last_read + 5].d0, 1u);
    EXPECT_EQ(reqs.size(), last_read + 6);

    std::string rom = s.dir.read("flash.rom");
    ASSERT_EQ(rom.size(), c.flash_size);
    EXPECT_EQ(rom, spiromtest::rom_image(c.flash_size, img, c.copy_at));
}

std::vector<std::pair<uint32_t, uint32_t>> erase_list(std::initializer_list<std::pair<uint32_t, uint32_t>> l) {
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Update,
    testing::Values(
        UpdateCase{"Image64kOn512k", "c2 20 13", 0x80000, 0x10000, 0, erase_list({{16, 0}, {16, 0x10000}}), 0x10000},
        UpdateCase{"Image128kOn128k", "c2 20 11", 0x20000, 0x20000, 1, erase_list({{16, 0}, {16, 0x10000}}), 0},
        UpdateCase{"Image64kOn64k", "c2 20 10", 0x10000, 0x10000, 0, erase_list({{16, 0}}), 0},
        UpdateCase{"Image9000On128k", "c2 20 11", 0x20000, 0x9000, 0, erase_list({{9, 0}, {9, 0x9000}}), 0x9000},
        UpdateCase{"Sectors32kOneStep", "20 20 11", 0x20000, 0x10000, 0, erase_list({{2, 0}, {2, 0x10000}}), 0x10000},
        // A copy that starts inside the image's last sector is erased from the
        // next sector on: erasing its first sector would wipe the end of the
        // first copy after it was compared.
        UpdateCase{"UnalignedCopy4k", "c2 20 11", 0x20000, 0x9123, 0, erase_list({{10, 0}, {9, 0xA000}}), 0x9123},
        UpdateCase{"UnalignedCopy32k", "20 20 11", 0x20000, 0x9000, 0, erase_list({{2, 0}, {2, 0x10000}}), 0x9000}),
    [](const testing::TestParamInfo<UpdateCase>& i) { return std::string(i.param.name); });

TEST(UpdateSst, StartsDelayedInEveryStep) {
    const auto img = image_of(0x9000);
    Host h = part("bf 49 bf", 0x20000, 0x90);
    Session s;
    s.start({h});
    const SpiModel* p = spirom_init(s.host);
    ASSERT_EQ(p, row(54));
    EXPECT_EQ(spirom_update_firmware(with_family(s.host, 0), p, img.data(), 0x9000), KVXT_SUCCESS);
    auto reqs = s.finish();
    auto starts = only(reqs, "START_DELAY");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].addr, 0u);
    EXPECT_EQ(starts[1].addr, 0x9000u);
    EXPECT_EQ(starts[0].d0, 0xF0u);
    EXPECT_TRUE(only(reqs, "START").empty());
    EXPECT_EQ(s.dir.read("flash.rom"), spiromtest::rom_image(0x20000, img, 0x9000));
}

TEST(UpdateVerbose, EveryLineOfAClean20ByteUpdate) {
    std::vector<uint8_t> img(20, 0x42);
    Session s;
    s.start({part("c2 20 11", 0x20000)});
    const SpiModel* p = spirom_init(s.host);
    ASSERT_NE(p, nullptr);
    g_tool_log.log_level = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(spirom_update_firmware(with_family(s.host, 0), p, img.data(), 20), KVXT_SUCCESS);
    std::string out = testing::internal::GetCapturedStdout();
    s.finish();
    EXPECT_EQ(out,
              "Erease SPI Sector , dwSectorSize = [1000], dwSector=[10000] size=[14]\n"
              "size=20, sector_size=0x1000, sector_count=0x1, sector_step=2\n"
              "  Update Section 0, addr[0] size[14]  "
              "Verify Section 0 , dwWriteSize[14] , addr[0]\n"
              "Update Section 1  Done,  Retry[0]\n"
              "Erease SPI Sector , dwSectorSize = [1000], dwSector=[10000] size=[14]\n"
              "Update Section 2  Done,  Retry[0]\n"
              "\ninterctl_spirom_writeprotect_enable nEnable=[1], nCtrlByte=[9c]\n"
              "Write Disable, SPI_Instruction_WRDI \n"
              "interctl_ResetDev!!\n ");
    std::string rom = s.dir.read("flash.rom");
    EXPECT_EQ(rom, spiromtest::rom_image(0x20000, img, 20));
}

TEST(UpdateRetry, OneCorruptRunPassesOnTheSecondAttempt) {
    const auto img = image_of(0x10000);
    Session s;
    s.start({part("c2 20 10", 0x10000, 0x9f, "fault_corrupt_program = 1")});
    const SpiModel* p = spirom_init(s.host);
    ASSERT_NE(p, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(spirom_update_firmware(with_family(s.host, 0), p, img.data(), 0x10000), KVXT_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // attempt 0 fails quietly
    auto reqs = s.finish();
    auto erases = only(reqs, "ERASE_SPI_SECTOR");
    ASSERT_EQ(erases.size(), 2u);  // attempt 1 starts again from address 0
    EXPECT_EQ(erases[1].addr, 0u);
    EXPECT_EQ(only(reqs, "START").size(), 2u);
    EXPECT_EQ(only(reqs, "WRITE_MEMORY").size(), 2u);  // reset
    EXPECT_EQ(s.dir.read("flash.rom"), spiromtest::bytes_of(img));
}

TEST(UpdateRetry, VerboseRetryNumbersFollowTheAttempt) {
    std::vector<uint8_t> img(16, 0x24);
    Session s;
    s.start({part("c2 20 10", 0x10000, 0x9f, "fault_corrupt_program = 1")});
    const SpiModel* p = spirom_init(s.host);
    ASSERT_NE(p, nullptr);
    g_tool_log.log_level = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(spirom_update_firmware(with_family(s.host, 0), p, img.data(), 16), KVXT_SUCCESS);
    std::string out = testing::internal::GetCapturedStdout();
    s.finish();
    EXPECT_NE(out.find("Miss Compare\n"), std::string::npos);
    EXPECT_NE(out.find("\n interctl_compare_section failed, Retry[0]\nUpdate Section 1  Done,  Retry[0]\n"),
              std::string::npos);
    EXPECT_NE(out.find("Update Section 1  Done,  Retry[1]\n"), std::string::npos);
    EXPECT_EQ(out.find("Retry[2]"), std::string::npos);
}

TEST(UpdateRetry, FiveCorruptRunsFailWithTheLastAttemptsDetails) {
    const auto img = image_of(0x1000);
    Session s;
    s.start({part("c2 20 10", 0x10000, 0x9f, "fault_corrupt_program = 5")});
    const SpiModel* p = spirom_init(s.host);
    ASSERT_NE(p, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(spirom_update_firmware(with_family(s.host, 0), p, img.data(), 0x1000), KVXT_DATA_NOT_MATCH);
    std::string out = testing::internal::GetCapturedStdout();
    auto reqs = s.finish();

    // The dump shows the chunk that the last attempt got wrong.
    std::string rom = s.dir.read("flash.rom");
    ASSERT_EQ(rom.size(), 0x10000u);
    uint32_t bad = 0;
    while (bad < 0x1000 && static_cast<uint8_t>(rom[bad]) == img[bad]) ++bad;
    ASSERT_LT(bad, 0x1000u);
    uint32_t at = bad / 8 * 8;
    std::string expected = "Miss Compare\nSRC ";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X  ", at);
    expected += buf;
    for (uint32_t i = at; i < at + 8; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", img[i]);
        expected += buf;
    }
    std::snprintf(buf, sizeof buf, "\nDST %08X  ", at);
    expected += buf;
    for (uint32_t i = at; i < at + 8; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", static_cast<uint8_t>(rom[i]));
        expected += buf;
    }
    expected += "\nupdate_firmware Failed,  Retry[5]\n";
    EXPECT_EQ(out, expected);

    EXPECT_EQ(only(reqs, "ERASE_SPI_SECTOR").size(), 5u);
    EXPECT_TRUE(only(reqs, "WRITE_MEMORY").empty());  // no reset
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[reqs.size() - 2].d0, 0x9f01u);    // protection set again
    EXPECT_EQ(reqs.back().d0, 0x04u);
}

TEST(UpdateRefusal, ImageLargerThanThePartSendsNothing) {
    const auto img = image_of(0x10001);
    Session s;
    std::string before(0x10000, '\x3c');
    s.dir.write("flash.rom", before);
    s.start({part("c2 20 10", 0x10000)});
    testing::internal::CaptureStdout();
    EXPECT_EQ(spirom_update_firmware(with_family(s.host, 0), row(0), img.data(), 0x10001), KVXT_IO_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auto reqs = s.finish();
    EXPECT_TRUE(reqs.empty());
    EXPECT_TRUE(spiromtest::has_stats_line(s.trace));
    EXPECT_EQ(s.dir.read("flash.rom"), before);
}

TEST(UpdateRefusal, ImageOfExactlyThePartSizeIsWritten) {
    const auto img = image_of(0x10000);
    Session s;
    s.start({part("c2 20 10", 0x10000)});
    const SpiModel* p = spirom_init(s.host);
    EXPECT_EQ(spirom_update_firmware(with_family(s.host, 0), p, img.data(), 0x10000), KVXT_SUCCESS);
    s.finish();
    EXPECT_EQ(s.dir.read("flash.rom"), spiromtest::bytes_of(img));
}

struct EraseFailCase {
    const char* faults;
    int retry;
};

class UpdateEraseFailure : public testing::TestWithParam<EraseFailCase> {};

TEST_P(UpdateEraseFailure, ReturnsAtOnceUnprotectedAndWithoutReset) {
    const EraseFailCase& c = GetParam();
    const auto img = image_of(0x1000);
    Session s;
    s.start({part("c2 20 10", 0x10000, 0x9f, c.faults)});
    const SpiModel* p = spirom_init(s.host);
    ASSERT_NE(p, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(spirom_update_firmware(with_family(s.host, 0), p, img.data(), 0x1000), KVXT_TIMEOUT);
    std::string out = testing::internal::GetCapturedStdout();
    auto reqs = s.finish();
    const std::string tail = "Erase SPI-ROM failed!!!\nupdate_firmware Failed,  Retry[" + std::to_string(c.retry) + "]\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(out.find("Miss Compare"), std::string::npos);  // earlier attempts stay quiet
    EXPECT_EQ(only(reqs, "SPI_WRITE_STATUS").size(), 1u);    // only the clearing by init
    EXPECT_TRUE(only(reqs, "WRITE_MEMORY").empty());
}

INSTANTIATE_TEST_SUITE_P(Attempts, UpdateEraseFailure,
                         testing::Values(EraseFailCase{"fault_hang = ERASE_SPI_SECTOR:1", 0},
                                         EraseFailCase{"fault_hang = ERASE_SPI_SECTOR:3\nfault_corrupt_program = 2", 2}));

// ---------------------------------------------------------------- read-backs

TEST(ReadWholeRom, ReadsTheSmallerOfPartAndCapacity) {
    struct Case {
        const char* id;
        uint32_t flash, capacity, expected_bytes;
    };
    for (const Case& c : {Case{"c2 25 34", 0x100000, 0x20000, 0x20000}, Case{"c2 20 10", 0x10000, 0x20000, 0x10000}}) {
        std::string rom(c.flash, '\0');
        for (uint32_t i = 0; i < c.flash; ++i) rom[i] = static_cast<char>(i * 13 + (i >> 12));
        Session s;
        s.dir.write("flash.rom", rom);
        s.start({part(c.id, c.flash)});
        std::vector<uint8_t> buf(c.capacity, 0);
        const SpiModel* p = spirom_identify(s.host);
        ASSERT_NE(p, nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(spirom_read_whole_rom(s.host, p, buf.data(), c.capacity), KVXT_SUCCESS);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Section 1  ");
        auto reqs = s.finish();
        uint32_t bytes = 0;
        for (const Request& r : only(reqs, "READ_MEMORY"))
            if (r.space == 0x10) bytes += r.len;
        EXPECT_EQ(bytes, c.expected_bytes);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + c.expected_bytes), rom.substr(0, c.expected_bytes));
    }
}

}  // namespace
