// SPDX-License-Identifier: GPL-2.0-or-later
// The flash part table, ID matching and erase arithmetic, without a machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/status.h"
#include "lib/image/image_file.h"
#include "lib/spirom/rom_ops.h"
#include "lib/spirom/spi_models.h"

namespace {

struct RowCase {
    int row;
    uint8_t id_opcode, id_arg, chip_erase, sector_4k, size_4k, sector_erase, erase_delay;
    uint8_t id0, id1, id2;
    const char* vendor;
    const char* model;
};

class TableRow : public testing::TestWithParam<RowCase> {};

TEST_P(TableRow, HoldsItsFields) {
    const RowCase& c = GetParam();
    const SpiModel& m = spi_models[static_cast<size_t>(c.row)];
    EXPECT_EQ(m.id_opcode, c.id_opcode);
    EXPECT_EQ(m.id_arg, c.id_arg);
    EXPECT_EQ(m.chip_erase_opcode, c.chip_erase);
    EXPECT_EQ(m.sector_4k, c.sector_4k);
    EXPECT_EQ(m.size_4k, c.size_4k);
    EXPECT_EQ(m.sector_erase_opcode, c.sector_erase);
    EXPECT_EQ(m.erase_delay, c.erase_delay);
    EXPECT_EQ(m.id[0], c.id0);
    EXPECT_EQ(m.id[1], c.id1);
    EXPECT_EQ(m.id[2], c.id2);
    EXPECT_EQ(m.reserved[0], 0);
    EXPECT_EQ(m.reserved[1], 0);
    EXPECT_STREQ(m.vendor, c.vendor);
    EXPECT_STREQ(m.model, c.model);
}

// Every row, cell by cell: a wrong opcode, size or sector unit here goes
// straight to the part with each erase request.
const RowCase kRows[] = {
    RowCase{0, 0x9F, 0, 0x60, 1, 0x10, 0x20, 22, 0xC2, 0x20, 0x10, "MXIC", "MX25L(V)512(C)"},
    RowCase{1, 0x9F, 0, 0x60, 1, 0x20, 0x20, 22, 0xC2, 0x20, 0x11, "MXIC", "MX25L100(2)5C/1006E"},
    RowCase{2, 0x9F, 0, 0x60, 1, 0x10, 0x20, 22, 0xC2, 0x22, 0x10, "MXIC", "MX25L5121E"},
    RowCase{3, 0x9F, 0, 0x60, 1, 0x20, 0x20, 22, 0xC2, 0x22, 0x11, "MXIC", "MX25L1021E"},
    RowCase{4, 0x9F, 0, 0x60, 1, 0x40, 0x20, 22, 0xC2, 0x20, 0x12, "MXIC", "MX25L2006E"},
    RowCase{5, 0x9F, 0, 0x60, 1, 0x80, 0x20, 22, 0xC2, 0x20, 0x13, "MXIC", "MX25x4006E"},
    RowCase{6, 0x9F, 0, 0x60, 1, 0x10, 0x20, 22, 0xC2, 0x23, 0x10, "MXIC", "MX25V512F"},
    RowCase{7, 0x9F, 0, 0x60, 1, 0x20, 0x20, 22, 0xC2, 0x22, 0x11, "MXIC", "MX25V1035F"},
    RowCase{8, 0x9F, 0, 0x60, 1, 0x40, 0x20, 22, 0xC2, 0x23, 0x12, "MXIC", "MX25V2035F"},
    RowCase{9, 0x9F, 0, 0x60, 1, 0x80, 0x20, 22, 0xC2, 0x23, 0x13, "MXIC", "MMX25V4035F"},
    RowCase{10, 0x9F, 0, 0x60, 1, 0x80, 0x20, 22, 0xC2, 0x25, 0x33, "MXIC", "MX25U4035"},
    RowCase{11, 0x9F, 0, 0x60, 1, 0xFF, 0x20, 22, 0xC2, 0x25, 0x34, "MXIC", "MX25U8035"},
    RowCase{12, 0x9F, 0, 0x60, 1, 0x40, 0x20, 22, 0xEF, 0x50, 0x12, "WinBond", "W25Q20BW"},
    RowCase{13, 0x9F, 0, 0x60, 1, 0x80, 0x20, 22, 0xEF, 0x50, 0x13, "WinBond", "W25Q40BW"},
    RowCase{14, 0x9F, 0, 0x60, 1, 0x10, 0x20, 22, 0xEF, 0x30, 0x10, "WinBond", "W25X05CL"},
    RowCase{15, 0x9F, 0, 0x60, 1, 0x20, 0x20, 22, 0xEF, 0x30, 0x11, "WinBond", "W25X10B(C)L(V)"},
    RowCase{16, 0x9F, 0, 0x60, 1, 0x40, 0x20, 22, 0xEF, 0x30, 0x12, "WinBond", "W25X20B(C)L(V)"},
    RowCase{17, 0x9F, 0, 0x60, 1, 0x80, 0x20, 22, 0xEF, 0x30, 0x13, "WinBond", "W25X40BL(V)"},
    RowCase{18, 0x9F, 0, 0x60, 1, 0x80, 0x20, 22, 0xEF, 0x40, 0x13, "WinBond", "W25Q40BL(V)"},
    RowCase{19, 0x9F, 0, 0x60, 1, 0xFF, 0x20, 22, 0xEF, 0x40, 0x14, "WinBond", "W25Q80DV"},
    RowCase{20, 0x9F, 0, 0xC7, 1, 0x40, 0xD8, 22, 0x62, 0x06, 0x12, "Sanyo", "LE25FU206A"},
    RowCase{21, 0x9F, 0, 0xC7, 1, 0x80, 0xD8, 22, 0x62, 0x1E, 0x62, "Sanyo", "LE25FU406B"},
    RowCase{22, 0x9F, 0, 0x60, 1, 0x80, 0x20, 22, 0x8C, 0x30, 0x10, "ESMT", "F25L05PA"},
    RowCase{23, 0x9F, 0, 0x60, 1, 0x10, 0x20, 22, 0x8C, 0x30, 0x11, "ESMT", "F25L01PA"},
    RowCase{24, 0x9F, 0, 0x60, 1, 0x80, 0x20, 150, 0xC8, 0x40, 0x13, "Giga Device", "GD25Q40/1BT"},
    RowCase{25, 0x9F, 0, 0x60, 1, 0x40, 0x20, 250, 0xC8, 0x40, 0x12, "Giga Device", "GD25Q20/1"},
    RowCase{26, 0x9F, 0, 0x60, 1, 0x20, 0x20, 150, 0xC8, 0x40, 0x11, "Giga Device", "GD25Q10/D10B"},
    RowCase{27, 0x9F, 0, 0x60, 1, 0x10, 0x20, 150, 0xC8, 0x40, 0x10, "Giga Device", "GD25Q512/D05B"},
    RowCase{28, 0x9F, 0, 0x60, 1, 0x40, 0x20, 150, 0xC8, 0x42, 0x12, "Giga Device", "GD25VQ21B"},
    RowCase{29, 0x9F, 0, 0xC7, 8, 0x10, 0xD8, 22, 0x20, 0x20, 0x10, "NUMONYX", "M25P05A"},
    RowCase{30, 0x9F, 0, 0xC7, 8, 0x20, 0xD8, 22, 0x20, 0x20, 0x11, "NUMONYX", "M25P10A"},
    RowCase{31, 0x9F, 0, 0xC7, 16, 0x20, 0xD8, 22, 0x20, 0x80, 0x11, "NUMONYX", "M25PE10"},
    RowCase{32, 0x9F, 0, 0xC7, 16, 0x40, 0xD8, 22, 0x20, 0x80, 0x12, "NUMONYX", "M25PE20"},
    RowCase{33, 0x9F, 0, 0xD8, 16, 0x20, 0xD8, 22, 0x20, 0x40, 0x11, "NUMONYX", "M45PE10"},
    RowCase{34, 0x9F, 0, 0xC7, 1, 0x10, 0x20, 22, 0x1C, 0x31, 0x10, "EON", "EN25xF05"},
    RowCase{35, 0x9F, 0, 0xC7, 1, 0x20, 0x20, 22, 0x1C, 0x31, 0x11, "EON", "EN25(L)F10"},
    RowCase{36, 0x9F, 0, 0xC7, 1, 0x20, 0x20, 22, 0x1C, 0x38, 0x11, "EON", "EN25S10"},
    RowCase{37, 0x9F, 0, 0xC7, 1, 0x40, 0x20, 22, 0x1C, 0x31, 0x12, "EON", "EN25F20"},
    RowCase{38, 0x9F, 0, 0xC7, 1, 0x80, 0x20, 22, 0x1C, 0x31, 0x13, "EON", "EN25F40"},
    RowCase{39, 0x15, 0, 0x62, 8, 0x10, 0x52, 22, 0x1F, 0x65, 0xFF, "ATMEL", "AT25F512A(B)"},
    RowCase{40, 0x15, 0, 0x60, 1, 0x20, 0x20, 22, 0x1F, 0x66, 0xFF, "ATMEL", "AT25FS010"},
    RowCase{41, 0xAB, 3, 0xC7, 1, 0x10, 0xD7, 22, 0x9D, 0x7B, 0x7F, "PFLASH", "PM25LV512A"},
    RowCase{42, 0xAB, 3, 0xC7, 1, 0x20, 0xD7, 22, 0x9D, 0x7C, 0x7F, "PFLASH", "PM25LV010A"},
    RowCase{43, 0x90, 3, 0x60, 1, 0x10, 0xD7, 22, 0x9D, 0x05, 0x7F, "PFLASH", "PM25LD512C"},
    RowCase{44, 0x90, 3, 0x60, 1, 0x20, 0xD7, 22, 0x9D, 0x10, 0x7F, "PFLASH", "PM25LD010x"},
    RowCase{45, 0x90, 3, 0x60, 1, 0x40, 0xD7, 22, 0x9D, 0x11, 0x7F, "PFLASH", "PM25L(W)D020C"},
    RowCase{46, 0x90, 3, 0x60, 1, 0x80, 0xD7, 22, 0x9D, 0x12, 0x7F, "PFLASH", "Pm25WD040"},
    RowCase{47, 0x90, 3, 0x60, 1, 0x80, 0xD7, 22, 0x9D, 0x7E, 0x7F, "PFLASH", "Pm25LD040"},
    RowCase{48, 0x9F, 3, 0x60, 1, 0x20, 0xD7, 22, 0x9D, 0x40, 0x11, "PFLASH", "Pm25LQ010A"},
    RowCase{49, 0x9F, 0, 0xC7, 1, 0x10, 0x20, 22, 0x37, 0x30, 0x10, "AMIC", "A25L512"},
    RowCase{50, 0x9F, 0, 0xC7, 1, 0x20, 0x20, 22, 0x37, 0x30, 0x11, "AMIC", "A25L010"},
    RowCase{51, 0x9F, 0, 0xC7, 1, 0x40, 0x20, 22, 0x37, 0x30, 0x12, "AMIC", "A25L020"},
    RowCase{52, 0x9F, 0, 0xC7, 1, 0x80, 0x20, 22, 0x37, 0x30, 0x13, "AMIC", "A25L040"},
    RowCase{53, 0x90, 3, 0x60, 1, 0x10, 0x20, 22, 0xBF, 0x48, 0xBF, "SST", "SST25VF512X"},
    RowCase{54, 0x90, 3, 0x60, 1, 0x20, 0x20, 22, 0xBF, 0x49, 0xBF, "SST", "SST25VF010A"},
    RowCase{55, 0x9F, 0, 0xC7, 4, 0x10, 0xD8, 100, 0x20, 0x20, 0x14, "Micron", "M25P80"},
    RowCase{56, 0x9F, 0, 0x60, 1, 0x40, 0x20, 250, 0xE0, 0x40, 0x12, "Boya", "BY25Q20A"},
    RowCase{57, 0x9F, 0, 0x60, 1, 0x20, 0x20, 150, 0xE0, 0x40, 0x11, "Boya", "BY25Q10A"},
    RowCase{58, 0x9F, 0, 0x60, 1, 0x10, 0x20, 150, 0xE0, 0x40, 0x10, "Boya", "BY25Q512A"},
};

INSTANTIATE_TEST_SUITE_P(Rows, TableRow, testing::ValuesIn(kRows));

TEST(SpiModels, OnlyTheAtmelRowsCarryTheWildcard) {
    ASSERT_EQ(spi_models.size(), 59u);
    for (size_t i = 0; i < spi_models.size(); ++i) {
        bool wildcard = spi_models[i].id[2] == 0xFF;
        EXPECT_EQ(wildcard, i == 39 || i == 40) << "row " << i;
    }
}

// What a part answering `answer` to every instruction would be taken for:
// the first row in order whose ID matches.
int first_match(const uint8_t* answer) {
    for (size_t i = 0; i < spi_models.size(); ++i)
        if (spirom_id_matches(spi_models[i], answer)) return static_cast<int>(i);
    return -1;
}

struct MatchCase {
    uint8_t id[3];
    int row;  // -1: none
};

class IdMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(IdMatch, FirstMatchingRow) { EXPECT_EQ(first_match(GetParam().id), GetParam().row); }

INSTANTIATE_TEST_SUITE_P(Ids, IdMatch,
                         testing::Values(MatchCase{{0xC2, 0x20, 0x10}, 0},   // the first row
                                         MatchCase{{0xC2, 0x22, 0x11}, 3},   // never row 7
                                         MatchCase{{0x1F, 0x65, 0x00}, 39},  // wildcard third byte
                                         MatchCase{{0x1F, 0x66, 0x42}, 40},
                                         MatchCase{{0x9D, 0x7B, 0x00}, -1},  // 0x7F is no wildcard
                                         MatchCase{{0x9D, 0x7B, 0x7F}, 41},
                                         MatchCase{{0xBF, 0x48, 0xBF}, 53},
                                         MatchCase{{0xC2, 0x20, 0x14}, -1},
                                         MatchCase{{0xFF, 0xFF, 0xFF}, -1}));

TEST(ParamBlock, FirstEightRowBytesLittleEndian) {
    uint32_t d0 = 0, d1 = 0;
    spirom_param_block(spi_models[26], &d0, &d1);  // GD25Q10/D10B
    EXPECT_EQ(d0, 0x0160009Fu);
    EXPECT_EQ(d1, 0xC8962020u);
    spirom_param_block(spi_models[41], &d0, &d1);  // PM25LV512A
    EXPECT_EQ(d0, 0x01C703ABu);
    EXPECT_EQ(d1, 0x9D16D710u);
}

TEST(EraseMode, TwoSectorRowsAreExactlyTheGigaDeviceAndMicronOnes) {
    for (size_t i = 0; i < spi_models.size(); ++i) {
        bool expected = (i >= 24 && i <= 27) || i == 29 || i == 30 || i == 55;
        EXPECT_EQ(spirom_two_sector_mode(spi_models[i]), expected) << "row " << i;
    }
}

// The other two quirks sit on exactly the parts that need them: the paced
// start on the SST parts, the further control request on C2 22 10 / C2 22 11.
TEST(Quirks, PacedStartAndProtectControlRows) {
    for (size_t i = 0; i < spi_models.size(); ++i) {
        EXPECT_EQ(spi_models[i].start == SpiStart::paced, i == 53 || i == 54) << "row " << i;
        EXPECT_EQ(spi_models[i].protect_control, i == 2 || i == 3 || i == 7) << "row " << i;
    }
}

struct CountCase {
    int row;
    uint32_t size;
    int whole;
    uint32_t count;
};

class SectorCount : public testing::TestWithParam<CountCase> {};

TEST_P(SectorCount, CoversTheRange) {
    const CountCase& c = GetParam();
    EXPECT_EQ(spirom_sector_count(spi_models[static_cast<size_t>(c.row)], c.size, c.whole), c.count);
}

INSTANTIATE_TEST_SUITE_P(Counts, SectorCount,
                         testing::Values(CountCase{1, 0x10000, 0, 16}, CountCase{1, 0x10001, 0, 17},
                                         CountCase{1, 1, 0, 1}, CountCase{1, 0, 0, 0},
                                         CountCase{29, 0x10000, 0, 2},       // 32 KB sectors
                                         CountCase{31, 0x9000, 0, 1},        // 64 KB sectors
                                         CountCase{1, 0x10000, 1, 0x20},     // whole part
                                         CountCase{1, 0, 1, 0x20},
                                         CountCase{11, 0x10000, 1, 0xFF},
                                         CountCase{5, 0xFFFFFFFFu, 0, 0x100000u}));

TEST(CompareBytes, StopsAtAnyDifference) {
    const uint8_t a[5] = {1, 2, 3, 4, 5};
    uint8_t b[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(spirom_compare_bytes(a, b, 5), KVXT_SUCCESS);
    EXPECT_EQ(spirom_compare_bytes(a, b, 0), KVXT_SUCCESS);
    b[4] = 0;
    EXPECT_EQ(spirom_compare_bytes(a, b, 5), KVXT_DATA_NOT_MATCH);
    EXPECT_EQ(spirom_compare_bytes(a, b, 4), KVXT_SUCCESS);
}

}  // namespace

// Image files are read up to the largest ROM of the table, and no further.
TEST(SpiModels, LargestRomIsTheImageFileBound) {
    size_t largest = 0;
    for (const SpiModel& m : spi_models) largest = std::max<size_t>(largest, size_t{m.size_4k} * 4096);
    EXPECT_EQ(largest, IMAGE_FILE_MAX);
}
