// The flash part table, ID matching and erase arithmetic, without a machine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fwtool/interctl/status.h"
#include "fwtool/spirom/rom_ops.h"
#include "fwtool/spirom/spi_models.h"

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

INSTANTIATE_TEST_SUITE_P(
    Rows, TableRow,
    testing::Values(RowCase{0, 0x9F, 0, 0x60, 1, 0x10, 0x20, 22, 0xC2, 0x20, 0x10, "MXIC", "MX25L(V)512(C)"},
                    RowCase{3, 0x9F, 0, 0x60, 1, 0x20, 0x20, 22, 0xC2, 0x22, 0x11, "MXIC", "MX25L1021E"},
                    RowCase{7, 0x9F, 0, 0x60, 1, 0x20, 0x20, 22, 0xC2, 0x22, 0x11, "MXIC", "MX25V1035F"},
                    RowCase{9, 0x9F, 0, 0x60, 1, 0x80, 0x20, 22, 0xC2, 0x23, 0x13, "MXIC", "MMX25V4035F"},
                    RowCase{11, 0x9F, 0, 0x60, 1, 0xFF, 0x20, 22, 0xC2, 0x25, 0x34, "MXIC", "MX25U8035"},
                    RowCase{21, 0x9F, 0, 0xC7, 1, 0x80, 0xD8, 22, 0x62, 0x1E, 0x62, "Sanyo", "LE25FU406B"},
                    RowCase{25, 0x9F, 0, 0x60, 1, 0x40, 0x20, 250, 0xC8, 0x40, 0x12, "Giga Device", "GD25Q20/1"},
                    RowCase{29, 0x9F, 0, 0xC7, 8, 0x10, 0xD8, 22, 0x20, 0x20, 0x10, "NUMONYX", "M25P05A"},
                    RowCase{33, 0x9F, 0, 0xD8, 16, 0x20, 0xD8, 22, 0x20, 0x40, 0x11, "NUMONYX", "M45PE10"},
                    RowCase{39, 0x15, 0, 0x62, 8, 0x10, 0x52, 22, 0x1F, 0x65, 0xFF, "ATMEL", "AT25F512A(B)"},
                    RowCase{41, 0xAB, 3, 0xC7, 1, 0x10, 0xD7, 22, 0x9D, 0x7B, 0x7F, "PFLASH", "PM25LV512A"},
                    RowCase{43, 0x90, 3, 0x60, 1, 0x10, 0xD7, 22, 0x9D, 0x05, 0x7F, "PFLASH", "PM25LD512C"},
                    RowCase{48, 0x9F, 3, 0x60, 1, 0x20, 0xD7, 22, 0x9D, 0x40, 0x11, "PFLASH", "Pm25LQ010A"},
                    RowCase{54, 0x90, 3, 0x60, 1, 0x20, 0x20, 22, 0xBF, 0x49, 0xBF, "SST", "SST25VF010A"},
                    RowCase{55, 0x9F, 0, 0xC7, 4, 0x10, 0xD8, 100, 0x20, 0x20, 0x14, "Micron", "M25P80"},
                    RowCase{58, 0x9F, 0, 0x60, 1, 0x10, 0x20, 150, 0xE0, 0x40, 0x10, "Boya", "BY25Q512A"}));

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
    EXPECT_EQ(compare_bytes(a, b, 5), KVXT_SUCCESS);
    EXPECT_EQ(compare_bytes(a, b, 0), KVXT_SUCCESS);
    b[4] = 0;
    EXPECT_EQ(compare_bytes(a, b, 5), KVXT_DATA_NOT_MATCH);
    EXPECT_EQ(compare_bytes(a, b, 4), KVXT_SUCCESS);
}

}  // namespace
