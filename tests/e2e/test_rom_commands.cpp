// SPDX-License-Identifier: GPL-2.0-or-later
// /C, /F and /A end to end: exact output, exit status, ROM files and dump
// files left behind, and the request shapes seen in the trace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/fw_images.h"
#include "tests/support/run.h"
#include "tests/unit/spirom_sim_support.h"

namespace {

using spiromtest::Host;
using spiromtest::only;
using spiromtest::Request;
using testsupport::run;
using testsupport::TempDir;

const std::string kHead = "\nKVX9306Firmware Update Tool V1.2.3.3\n\n";

std::string host_line(int n, const std::string& bdf) {
    return std::to_string(n) + " > Bus:0x" + bdf.substr(0, 2) + " Device:0x" + bdf.substr(3, 2) + " Function:0x0" +
           bdf.substr(6, 1) + "\n";
}

// A controller with its ROM contents.
struct Rom {
    Host host;
    std::string bytes;  // empty: let the simulation create a blank ROM
};

Rom controller(const std::string& bdf, uint16_t device, const std::string& id, uint32_t size, std::string bytes,
               unsigned opcode = 0x9f, const std::string& extra = "") {
    Host h;
    h.bdf = bdf;
    h.device = device;
    h.flash_id = id;
    h.flash_size = size;
    h.flash_id_opcode = opcode;
    h.rom = bdf.substr(0, 2) + ".rom";
    h.extra = extra;
    return Rom{h, std::move(bytes)};
}

struct Machine {
    TempDir dir;
    std::vector<Rom> roms;

    explicit Machine(std::vector<Rom> r, const std::string& more = "") : roms(std::move(r)) {
        std::vector<Host> hosts;
        for (const Rom& rom : roms) {
            hosts.push_back(rom.host);
            if (!rom.bytes.empty()) dir.write(rom.host.rom, rom.bytes);
        }
        dir.write("machine.ini", spiromtest::machine_text(hosts) + more);
    }

    testsupport::RunResult tool(const std::vector<std::string>& args) {
        return run("KVX9306FWDL", args, dir.path(),
                   {{"KVX_SIM", dir.file("machine.ini")}, {"KVX_SIM_TRACE", dir.file("trace.txt")}});
    }

    std::vector<Request> requests() const { return spiromtest::parse_trace(dir.read("trace.txt")); }
    std::string rom(size_t i) const { return dir.read(roms[i].host.rom); }
};

std::vector<uint8_t> image(uint8_t family, uint32_t code_size, uint32_t pad_to, uint8_t seed = 1) {
    testsupport::ImageRecipe desc;
    desc.family = family;
    desc.code_size = code_size;
    desc.pad_to = pad_to;
    desc.seed = seed;
    return testsupport::make_image(desc);
}

std::vector<Request> of_host(const std::vector<Request>& all, const std::string& bdf) {
    std::vector<Request> out;
    for (const Request& r : all)
        if (r.bdf == bdf) out.push_back(r);
    return out;
}

// The last three requests to a host set the write protection again.
void expect_protected_at_end(const std::vector<Request>& host_reqs, size_t end) {
    ASSERT_GE(end, 3u);
    EXPECT_EQ(host_reqs[end - 3].name, "SPI_INSTRUCTION");
    EXPECT_EQ(host_reqs[end - 3].d0, 0x06u);
    EXPECT_EQ(host_reqs[end - 2].name, "SPI_WRITE_STATUS");
    EXPECT_EQ(host_reqs[end - 2].d0, 0x9f01u);
    EXPECT_EQ(host_reqs[end - 1].name, "SPI_INSTRUCTION");
    EXPECT_EQ(host_reqs[end - 1].d0, 0x04u);
}

const std::string kPlainFunction = "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\n";

// ---------------------------------------------------------------- /C

const auto kImg64k = image(0, 0x1000, 0x10000);
const std::string kDumpName0 = " De0_0203.bin";  // make_image's version 19 02 18 01 02 03
const auto kImg708 = image(1, 0x18000, 0x20000);  // its code runs past 0x10000

std::string corrupt_copy() {
    std::string rom = spiromtest::rom_image(0x20000, kImg64k, 0x10000);
    rom[0x10000 + testsupport::layout_of({}).body_at + 5] ^= 0x01;
    return rom;
}

struct VerifyCase {
    const char* name;
    std::vector<Rom> roms;
    std::string out;
    int status;
};

class Verify : public testing::TestWithParam<VerifyCase> {};

TEST_P(Verify, ExactOutputStatusAndProtection) {
    const VerifyCase& c = GetParam();
    Machine m(c.roms, kPlainFunction);
    auto r = m.tool({"/C"});
    EXPECT_EQ(r.out, kHead + c.out);
    EXPECT_EQ(r.status, c.status);
    auto reqs = m.requests();
    for (size_t i = 0; i < c.roms.size(); ++i) {
        auto mine = of_host(reqs, c.roms[i].host.bdf);
        EXPECT_TRUE(only(mine, "ERASE_SPI_SECTOR").empty());
        EXPECT_TRUE(only(mine, "START").empty());
        if (c.roms[i].host.flash_id != "12 34 56") expect_protected_at_end(mine, mine.size());
        if (!c.roms[i].bytes.empty()) {
            EXPECT_EQ(m.rom(i), c.roms[i].bytes);  // untouched
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roms, Verify,
    testing::Values(
        VerifyCase{"TwoSections607",
                   {controller("02:00.0", 0x6070, "c2 20 11", 0x20000, spiromtest::rom_image(0x20000, kImg64k, 0x10000))},
                   host_line(1, "02:00.0") + "Start to verify firmware...\nSection 1  Pass\nSection 2  Pass\n\n"
                                             "Verify Finished!!!\n",
                   0},
        VerifyCase{"CorruptSecondCopy",
                   {controller("02:00.0", 0x6070, "c2 20 11", 0x20000, corrupt_copy())},
                   host_line(1, "02:00.0") + "Start to verify firmware...\nSection 1  Pass\nSection 2  Fail\n"
                                             "\n update failed, Transfer error (-1)\n\nVerify Finished!!!\n",
                   255},
        VerifyCase{"BlankRom",
                   {controller("02:00.0", 0x6070, "c2 20 11", 0x20000, std::string(0x20000, '\xff'))},
                   host_line(1, "02:00.0") + "Start to verify firmware...\n"
                                             "Section 1  \n config signature invalidFail\n"
                                             "Section 2  \n config signature invalidFail\n"
                                             "\n update failed, Transfer error (-1)\n\nVerify Finished!!!\n",
                   255},
        VerifyCase{"OneSectionOn708",
                   {controller("03:00.0", 0x7080, "c2 20 11", 0x20000, spiromtest::rom_image(0x20000, kImg708))},
                   host_line(1, "03:00.0") + "Start to verify firmware...\nSection 1  Pass\n\nVerify Finished!!!\n", 0},
        VerifyCase{"OneSectionOn64k",
                   {controller("02:00.0", 0x6071, "c2 20 10", 0x10000, spiromtest::rom_image(0x10000, kImg64k))},
                   host_line(1, "02:00.0") + "Start to verify firmware...\nSection 1  Pass\n\nVerify Finished!!!\n", 0},
        VerifyCase{"UnknownPartThenGoodHost",
                   {controller("02:00.0", 0x6070, "12 34 56", 0x20000, ""),
                    controller("04:00.0", 0x6072, "c2 20 10", 0x10000, spiromtest::rom_image(0x10000, kImg64k))},
                   host_line(1, "02:00.0") + "\n update failed, UNMATCH (-3)\n\n" + host_line(2, "04:00.0") +
                       "Start to verify firmware...\nSection 1  Pass\n\nVerify Finished!!!\n",
                   255}),
    [](const testing::TestParamInfo<VerifyCase>& i) { return std::string(i.param.name); });

TEST(Verify708, ReadsTheWholeFirstSectionInOneGo) {
    Machine m({controller("03:00.0", 0x7080, "c2 20 11", 0x20000, spiromtest::rom_image(0x20000, kImg708))});
    ASSERT_EQ(m.tool({"/C"}).status, 0);
    uint32_t bytes = 0;
    for (const Request& r : only(m.requests(), "READ_MEMORY"))
        if (r.space == 0x10) bytes += r.len;
    EXPECT_EQ(bytes, 0x20000u);
}

struct NoHostCase {
    const char* option;
    std::string out;
};

class NoHost : public testing::TestWithParam<NoHostCase> {};

TEST_P(NoHost, FailureLineAlone) {
    Machine m({}, kPlainFunction);
    auto r = m.tool({GetParam().option});
    EXPECT_EQ(r.out, kHead + GetParam().out);
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(m.dir.list(), (std::vector<std::string>{"machine.ini", "trace.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, NoHost,
    testing::Values(NoHostCase{"/C", "\n update failed, Entity not found (-4)\n"},
                    NoHostCase{"/A", "do_create_fw_text_all\n\n update failed, Entity not found (-4)\n"},
                    NoHostCase{"/F", "Can not found any 607x controller in platform\n\n Blanking failed, Entity not found (-4)\n"}));

// A ROM that cannot be read back, and a protection step that fails on the
// first of two hosts, for both read-back commands.
struct ReadBackFailCase {
    const char* name;
    const char* option;
    const char* fault;  // on the first host
    std::string out;
    int status;
    std::vector<std::string> files;  // dumps left behind
    bool second_touched;
};

class ReadBackFail : public testing::TestWithParam<ReadBackFailCase> {};

TEST_P(ReadBackFail, ExactOutputFilesAndSecondHost) {
    const ReadBackFailCase& c = GetParam();
    Machine m({controller("02:00.0", 0x6070, "c2 20 10", 0x10000, spiromtest::rom_image(0x10000, kImg64k), 0x9f, c.fault),
               controller("03:00.0", 0x6071, "c2 20 10", 0x10000, spiromtest::rom_image(0x10000, kImg64k))});
    auto r = m.tool({c.option});
    EXPECT_EQ(r.out, kHead + c.out);
    EXPECT_EQ(r.status, c.status);
    std::vector<std::string> dumps;
    for (const std::string& f : m.dir.list())
        if (f.find("De") != std::string::npos) dumps.push_back(f);
    EXPECT_EQ(dumps, c.files);
    // A failed read leaves zero bytes in the dump.
    for (const std::string& f : dumps) {
        if (f == kDumpName0) {
            EXPECT_EQ(m.dir.read(f), std::string(0x20000, '\0'));
        }
    }
    EXPECT_EQ(of_host(m.requests(), "03:00.0").empty(), !c.second_touched);
}

const std::string kProtectTimeout =
    "wait_write_ready!!, ret = KVXT_TIMEOUT, value[2]\n\nSPI_Instruction_WREN failed\n"
    "\n update failed, Operation timed out (-9)\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, ReadBackFail,
    testing::Values(
        // Requests of the first host: chip type, one ID read, then the ROM.
        ReadBackFailCase{"VerifyUnreadable", "/C", "fault_noreply = 3",
                         host_line(1, "02:00.0") + "Start to verify firmware...\nSection 1  Fail\n"
                                                   "\n update failed, Transfer error (-1)\n\n" +
                             host_line(2, "03:00.0") + "Start to verify firmware...\nSection 1  Pass\n\n"
                                                       "Verify Finished!!!\n",
                         255, {}, true},
        ReadBackFailCase{"DumpUnreadable", "/A", "fault_noreply = 3",
                         "do_create_fw_text_all\n" + host_line(1, "02:00.0") +
                             "Section 1  Fail\n Current version is :190218_01_02_03\nfile  De0_0203.bin was created \n"
                             "Create Finished!!!\n\n" +
                             host_line(2, "03:00.0") +
                             "Section 1   Current version is :190218_01_02_03\nfile  De1_0203.bin was created \n"
                             "Create Finished!!!\n\n",
                         0, {" De0_0203.bin", " De1_0203.bin"}, true},
        // The clearing by the preparation is the first write enable.
        ReadBackFailCase{"VerifyProtectionFails", "/C", "fault_hang = SPI_INSTRUCTION:2",
                         host_line(1, "02:00.0") + "Start to verify firmware...\nSection 1  Pass\n" + kProtectTimeout,
                         256 - 9, {}, false},
        ReadBackFailCase{"DumpProtectionFails", "/A", "fault_hang = SPI_INSTRUCTION:2",
                         "do_create_fw_text_all\n" + host_line(1, "02:00.0") +
                             "Section 1   Current version is :190218_01_02_03\nfile  De0_0203.bin was created \n" +
                             kProtectTimeout,
                         256 - 9, {}, false}),
    [](const testing::TestParamInfo<ReadBackFailCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- /F

std::string pattern(uint32_t size, uint8_t seed) {
    std::string s(size, '\0');
    for (uint32_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * seed + (i >> 9));
    return s;
}

TEST(Blank, EveryPartErasedWithItsSectionRulesAndOneResetAtTheEnd) {
    Machine m({controller("02:00.0", 0x6070, "c2 20 11", 0x20000, pattern(0x20000, 3)),     // 128 KB, 4 KB sectors
               controller("03:00.0", 0x6071, "c2 20 10", 0x10000, pattern(0x10000, 5)),     // 64 KB, 4 KB sectors
               controller("04:00.0", 0x6072, "20 20 10", 0x10000, pattern(0x10000, 7)),     // 64 KB, 32 KB sectors
               controller("05:00.0", 0x7080, "bf 49 bf", 0x20000, pattern(0x20000, 9), 0x90)});  // SST
    auto r = m.tool({"/F"});
    const std::string both = "Start Blanking SPI-ROM Section 1 .....PASS\nStart Blanking SPI-ROM Section 2 .....PASS\n\n";
    const std::string one = "Start Blanking SPI-ROM Section 1 .....PASS\n\n";
    EXPECT_EQ(r.out, kHead + host_line(1, "02:00.0") + both + host_line(2, "03:00.0") + one +
                         host_line(3, "04:00.0") + both + host_line(4, "05:00.0") + both + "Blanking Finished!!!\n");
    EXPECT_EQ(r.status, 0);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(m.rom(i), std::string(m.roms[i].host.flash_size, '\xff')) << i;

    auto reqs = m.requests();
    auto erases = [&](const std::string& bdf) {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (const Request& q : only(of_host(reqs, bdf), "ERASE_SPI_SECTOR")) v.emplace_back(q.len, q.addr);
        return v;
    };
    using V = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(erases("02:00.0"), (V{{32, 0}, {32, 0x10000}}));
    EXPECT_EQ(erases("03:00.0"), (V{{16, 0}}));
    V two_sector;
    for (uint32_t start : {0u, 0x10000u})
        for (uint32_t i = 0; i < 16; i += 2) two_sector.emplace_back(2, start + i * 0x8000);
    EXPECT_EQ(erases("04:00.0"), two_sector);
    EXPECT_EQ(erases("05:00.0"), (V{{32, 0}, {32, 0x10000}}));

    // The only writes to internal memory are the one reset, on the last host, last of all.
    auto writes = only(reqs, "WRITE_MEMORY");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bdf, "05:00.0");
    EXPECT_EQ(writes[0].addr, 0x15040u);
    EXPECT_EQ(writes[0].d0, 2u);
    EXPECT_EQ(writes[1].addr, 0x15042u);
    EXPECT_EQ(writes[1].d0, 1u);
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[reqs.size() - 2].name, "WRITE_MEMORY");
    EXPECT_EQ(reqs.back().name, "WRITE_MEMORY");
    for (const char* bdf : {"02:00.0", "03:00.0", "04:00.0"}) {
        auto mine = of_host(reqs, bdf);
        expect_protected_at_end(mine, mine.size());
    }
    auto last = of_host(reqs, "05:00.0");
    expect_protected_at_end(last, last.size() - 2);
}

// A whole erase covers size_4k sectors whatever their size: 32 sectors of
// 64 KB on this part, which must still end within the mailbox's wait.
TEST(Blank, SixtyFourKilobyteSectorsFinishWithinTheWait) {
    Machine m({controller("02:00.0", 0x6070, "20 80 11", 0x20000, pattern(0x20000, 3))});
    auto r = m.tool({"/F"});
    EXPECT_EQ(r.out, kHead + host_line(1, "02:00.0") +
                         "Start Blanking SPI-ROM Section 1 .....PASS\nStart Blanking SPI-ROM Section 2 .....PASS\n\n"
                         "Blanking Finished!!!\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(m.rom(0), std::string(0x20000, '\xff'));
}

TEST(Blank, AnUnidentifiedHostFailsTheRunButTheResetStillHappens) {
    Machine m({controller("02:00.0", 0x6070, "c2 20 10", 0x10000, pattern(0x10000, 3)),
               controller("03:00.0", 0x6071, "12 34 56", 0x10000, pattern(0x10000, 5))});
    auto r = m.tool({"/F"});
    EXPECT_EQ(r.out, kHead + host_line(1, "02:00.0") + "Start Blanking SPI-ROM Section 1 .....PASS\n\n" +
                         host_line(2, "03:00.0") + "\n update failed, UNMATCH (-3)\n\nBlanking Finished!!!\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(m.rom(0), std::string(0x10000, '\xff'));
    EXPECT_EQ(m.rom(1), m.roms[1].bytes);
    auto writes = only(m.requests(), "WRITE_MEMORY");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bdf, "03:00.0");
    EXPECT_EQ(writes[0].addr, 0xF340u);
}

TEST(Blank, FailedSectionOneStillTriesSectionTwoAndAFailedProtectionEndsTheRun) {
    Machine m({controller("02:00.0", 0x6070, "c2 20 11", 0x20000, pattern(0x20000, 3), 0x9f,
                          "fault_hang = ERASE_SPI_SECTOR:1"),
               controller("03:00.0", 0x6071, "c2 20 10", 0x10000, pattern(0x10000, 5))});
    auto r = m.tool({"/F"});
    const std::string timeout = "wait_write_ready!!, ret = KVXT_TIMEOUT, value[2]\n";
    EXPECT_EQ(r.out, kHead + host_line(1, "02:00.0") + "Start Blanking SPI-ROM Section 1 ....." + timeout +
                         "\n Erase SPI-ROM section 1 failed, Operation timed out (-9)\n"
                         "Start Blanking SPI-ROM Section 2 ....." + timeout +
                         "\n Erase SPI-ROM section 2 failed, Operation timed out (-9)\n" + timeout +
                         "\nSPI_Instruction_WREN failed\n\n Blanking failed, Operation timed out (-9)\n");
    EXPECT_EQ(r.status, 256 - 9);
    EXPECT_EQ(m.rom(1), m.roms[1].bytes);  // the second host is not touched
    EXPECT_TRUE(of_host(m.requests(), "03:00.0").empty());
    EXPECT_TRUE(only(m.requests(), "WRITE_MEMORY").empty());  // no reset
}

TEST(Blank, ThenVerifyFindsNoImage) {
    Machine m({controller("02:00.0", 0x6070, "c2 20 10", 0x10000, spiromtest::rom_image(0x10000, kImg64k))});
    ASSERT_EQ(m.tool({"/F"}).status, 0);
    auto r = m.tool({"/C"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Section 1  \n config signature invalidFail\n"), std::string::npos);
}

// ---------------------------------------------------------------- /A

TEST(Dump, NamesAndContentsPerHost) {
    std::string rom1 = pattern(0x80000, 11);
    Machine m({controller("02:00.0", 0x6070, "c2 20 10", 0x10000, spiromtest::rom_image(0x10000, kImg64k)),
               controller("03:00.0", 0x6071, "c2 20 13", 0x80000, rom1, 0x9f, "fw_version = 00 00 00 00 0a b0")});
    auto r = m.tool({"/A"});
    EXPECT_EQ(r.out, kHead + "do_create_fw_text_all\n" + host_line(1, "02:00.0") +
                         "Section 1   Current version is :190218_01_02_03\nfile  De0_0203.bin was created \n"
                         "Create Finished!!!\n\n" +
                         host_line(2, "03:00.0") +
                         "Section 1   Current version is :000000_00_0a_b0\nfile  De1_0ab0.bin was created \n"
                         "Create Finished!!!\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(m.dir.list(),
              (std::vector<std::string>{" De0_0203.bin", " De1_0ab0.bin", "02.rom", "03.rom", "machine.ini", "trace.txt"}));
    std::string d0 = m.dir.read(kDumpName0);
    ASSERT_EQ(d0.size(), 0x20000u);
    EXPECT_EQ(d0.substr(0, 0x10000), spiromtest::rom_image(0x10000, kImg64k));
    EXPECT_EQ(d0.substr(0x10000), std::string(0x10000, '\0'));
    EXPECT_EQ(m.dir.read(" De1_0ab0.bin"), rom1.substr(0, 0x20000));
    auto reqs = m.requests();
    for (const char* bdf : {"02:00.0", "03:00.0"}) {
        auto mine = of_host(reqs, bdf);
        expect_protected_at_end(mine, mine.size());
    }
}

TEST(Dump, UnreadableVersionStillGetsItsOwnFile) {
    // Requests of the first host: chip type, one ID read, 0x2000 ROM reads, then the version.
    Machine m({controller("02:00.0", 0x6070, "c2 20 10", 0x10000, pattern(0x10000, 3), 0x9f, "fault_noreply = 8195"),
               controller("03:00.0", 0x6071, "c2 20 10", 0x10000, pattern(0x10000, 5))});
    auto r = m.tool({"/A"});
    EXPECT_EQ(r.out, kHead + "do_create_fw_text_all\n" + host_line(1, "02:00.0") +
                         "Section 1   unknown\nfile  De0_unknown.bin was created \nCreate Finished!!!\n\n" +
                         host_line(2, "03:00.0") +
                         "Section 1   Current version is :000000_00_00_00\nfile  De1_0000.bin was created \n"
                         "Create Finished!!!\n\n");
    EXPECT_EQ(r.status, 0);
    std::string d0 = m.dir.read(" De0_unknown.bin");
    EXPECT_EQ(d0.substr(0, 0x10000), m.roms[0].bytes);
    EXPECT_EQ(d0.size(), 0x20000u);
    EXPECT_EQ(m.dir.read(" De1_0000.bin").substr(0, 0x10000), m.roms[1].bytes);
}

TEST(Dump, FileThatCannotBeCreatedIsNotCounted) {
    Machine m({controller("02:00.0", 0x6070, "c2 20 10", 0x10000, spiromtest::rom_image(0x10000, kImg64k))});
    ASSERT_EQ(::mkdir(m.dir.file(kDumpName0).c_str(), 0755), 0);
    auto r = m.tool({"/A"});
    EXPECT_EQ(r.out, kHead + "do_create_fw_text_all\n" + host_line(1, "02:00.0") +
                         "Section 1   Current version is :190218_01_02_03\nfile  De0_0203.bin was created \n"
                         " create file failed!!\n\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Dump, UnidentifiedHostCountsAndGetsNoFile) {
    Machine m({controller("02:00.0", 0x6070, "9d 7b 00", 0x10000, "", 0xab)});
    auto r = m.tool({"/A"});
    EXPECT_EQ(r.out, kHead + "do_create_fw_text_all\n" + host_line(1, "02:00.0") + "\n update failed, UNMATCH (-3)\n\n");
    EXPECT_EQ(r.status, 255);
    auto reqs = m.requests();
    EXPECT_TRUE(only(reqs, "SPI_INSTRUCTION").empty());  // no protection step for that host
    for (const std::string& f : m.dir.list()) EXPECT_EQ(f.find("De"), std::string::npos) << f;
}

TEST(Dump, VerboseSizeLineShowsNoPartYet) {
    Machine m({controller("02:00.0", 0x6070, "c2 20 10", 0x10000, spiromtest::rom_image(0x10000, kImg64k))});
    auto r = m.tool({"/A", "/V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("auto search 607x controller\nSPI_size[0x0]rom_size[0x0]\n1 > Bus:0x02"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("create file, size=0x20000\nCreate Finished!!!\n"), std::string::npos);
}

}  // namespace
