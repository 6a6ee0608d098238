// SPDX-License-Identifier: GPL-2.0-or-later
// The supported SPI flash parts and the identification of the part behind
// a host.
#include "lib/spirom/spi_models.h"

#include "lib/core/log.h"
#include "lib/core/output.h"
#include "lib/interctl/mailbox.h"
#include "lib/spirom/rom_ops.h"

// Row 7 repeats row 3's ID and is therefore never chosen; it stays so that
// the row numbers in the log lines keep their meaning.
const std::array<SpiModel, SPI_MODEL_ITEMS> spi_models = {{
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x10,  // 0
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xC2, 0x20, 0x10}, .vendor = "MXIC",
     .model = "MX25L(V)512(C)"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x20,  // 1
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xC2, 0x20, 0x11}, .vendor = "MXIC",
     .model = "MX25L100(2)5C/1006E"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x10,  // 2
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xC2, 0x22, 0x10}, .vendor = "MXIC",
     .model = "MX25L5121E", .protect_control = true},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x20,  // 3
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xC2, 0x22, 0x11}, .vendor = "MXIC",
     .model = "MX25L1021E", .protect_control = true},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x40,  // 4
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xC2, 0x20, 0x12}, .vendor = "MXIC",
     .model = "MX25L2006E"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x80,  // 5
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xC2, 0x20, 0x13}, .vendor = "MXIC",
     .model = "MX25x4006E"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x10,  // 6
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xC2, 0x23, 0x10}, .vendor = "MXIC",
     .model = "MX25V512F"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x20,  // 7
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xC2, 0x22, 0x11}, .vendor = "MXIC",
     .model = "MX25V1035F", .protect_control = true},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x40,  // 8
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xC2, 0x23, 0x12}, .vendor = "MXIC",
     .model = "MX25V2035F"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x80,  // 9
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xC2, 0x23, 0x13}, .vendor = "MXIC",
     .model = "MMX25V4035F"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x80,  // 10
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xC2, 0x25, 0x33}, .vendor = "MXIC",
     .model = "MX25U4035"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0xFF,  // 11
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xC2, 0x25, 0x34}, .vendor = "MXIC",
     .model = "MX25U8035"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x40,  // 12
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xEF, 0x50, 0x12}, .vendor = "WinBond",
     .model = "W25Q20BW"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x80,  // 13
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xEF, 0x50, 0x13}, .vendor = "WinBond",
     .model = "W25Q40BW"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x10,  // 14
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xEF, 0x30, 0x10}, .vendor = "WinBond",
     .model = "W25X05CL"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x20,  // 15
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xEF, 0x30, 0x11}, .vendor = "WinBond",
     .model = "W25X10B(C)L(V)"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x40,  // 16
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xEF, 0x30, 0x12}, .vendor = "WinBond",
     .model = "W25X20B(C)L(V)"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x80,  // 17
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xEF, 0x30, 0x13}, .vendor = "WinBond",
     .model = "W25X40BL(V)"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x80,  // 18
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xEF, 0x40, 0x13}, .vendor = "WinBond",
     .model = "W25Q40BL(V)"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0xFF,  // 19
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xEF, 0x40, 0x14}, .vendor = "WinBond",
     .model = "W25Q80DV"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 1, .size_4k = 0x40,  // 20
     .sector_erase_opcode = 0xD8, .erase_delay = 22, .id = {0x62, 0x06, 0x12}, .vendor = "Sanyo",
     .model = "LE25FU206A"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 1, .size_4k = 0x80,  // 21
     .sector_erase_opcode = 0xD8, .erase_delay = 22, .id = {0x62, 0x1E, 0x62}, .vendor = "Sanyo",
     .model = "LE25FU406B"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x80,  // 22
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0x8C, 0x30, 0x10}, .vendor = "ESMT",
     .model = "F25L05PA"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x10,  // 23
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0x8C, 0x30, 0x11}, .vendor = "ESMT",
     .model = "F25L01PA"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x80,  // 24
     .sector_erase_opcode = 0x20, .erase_delay = 150, .id = {0xC8, 0x40, 0x13}, .vendor = "Giga Device",
     .model = "GD25Q40/1BT", .erase = SpiErase::two_sectors},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x40,  // 25
     .sector_erase_opcode = 0x20, .erase_delay = 250, .id = {0xC8, 0x40, 0x12}, .vendor = "Giga Device",
     .model = "GD25Q20/1", .erase = SpiErase::two_sectors},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x20,  // 26
     .sector_erase_opcode = 0x20, .erase_delay = 150, .id = {0xC8, 0x40, 0x11}, .vendor = "Giga Device",
     .model = "GD25Q10/D10B", .erase = SpiErase::two_sectors},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x10,  // 27
     .sector_erase_opcode = 0x20, .erase_delay = 150, .id = {0xC8, 0x40, 0x10}, .vendor = "Giga Device",
     .model = "GD25Q512/D05B", .erase = SpiErase::two_sectors},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x40,  // 28
     .sector_erase_opcode = 0x20, .erase_delay = 150, .id = {0xC8, 0x42, 0x12}, .vendor = "Giga Device",
     .model = "GD25VQ21B"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 8, .size_4k = 0x10,  // 29
     .sector_erase_opcode = 0xD8, .erase_delay = 22, .id = {0x20, 0x20, 0x10}, .vendor = "NUMONYX",
     .model = "M25P05A", .erase = SpiErase::two_sectors},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 8, .size_4k = 0x20,  // 30
     .sector_erase_opcode = 0xD8, .erase_delay = 22, .id = {0x20, 0x20, 0x11}, .vendor = "NUMONYX",
     .model = "M25P10A", .erase = SpiErase::two_sectors},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 16, .size_4k = 0x20,  // 31
     .sector_erase_opcode = 0xD8, .erase_delay = 22, .id = {0x20, 0x80, 0x11}, .vendor = "NUMONYX",
     .model = "M25PE10"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 16, .size_4k = 0x40,  // 32
     .sector_erase_opcode = 0xD8, .erase_delay = 22, .id = {0x20, 0x80, 0x12}, .vendor = "NUMONYX",
     .model = "M25PE20"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xD8, .sector_4k = 16, .size_4k = 0x20,  // 33
     .sector_erase_opcode = 0xD8, .erase_delay = 22, .id = {0x20, 0x40, 0x11}, .vendor = "NUMONYX",
     .model = "M45PE10"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 1, .size_4k = 0x10,  // 34
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0x1C, 0x31, 0x10}, .vendor = "EON",
     .model = "EN25xF05"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 1, .size_4k = 0x20,  // 35
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0x1C, 0x31, 0x11}, .vendor = "EON",
     .model = "EN25(L)F10"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 1, .size_4k = 0x20,  // 36
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0x1C, 0x38, 0x11}, .vendor = "EON",
     .model = "EN25S10"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 1, .size_4k = 0x40,  // 37
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0x1C, 0x31, 0x12}, .vendor = "EON",
     .model = "EN25F20"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 1, .size_4k = 0x80,  // 38
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0x1C, 0x31, 0x13}, .vendor = "EON",
     .model = "EN25F40"},
    {.id_opcode = 0x15, .id_arg = 0, .chip_erase_opcode = 0x62, .sector_4k = 8, .size_4k = 0x10,  // 39
     .sector_erase_opcode = 0x52, .erase_delay = 22, .id = {0x1F, 0x65, 0xFF}, .vendor = "ATMEL",
     .model = "AT25F512A(B)"},
    {.id_opcode = 0x15, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x20,  // 40
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0x1F, 0x66, 0xFF}, .vendor = "ATMEL",
     .model = "AT25FS010"},
    {.id_opcode = 0xAB, .id_arg = 3, .chip_erase_opcode = 0xC7, .sector_4k = 1, .size_4k = 0x10,  // 41
     .sector_erase_opcode = 0xD7, .erase_delay = 22, .id = {0x9D, 0x7B, 0x7F}, .vendor = "PFLASH",
     .model = "PM25LV512A"},
    {.id_opcode = 0xAB, .id_arg = 3, .chip_erase_opcode = 0xC7, .sector_4k = 1, .size_4k = 0x20,  // 42
     .sector_erase_opcode = 0xD7, .erase_delay = 22, .id = {0x9D, 0x7C, 0x7F}, .vendor = "PFLASH",
     .model = "PM25LV010A"},
    {.id_opcode = 0x90, .id_arg = 3, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x10,  // 43
     .sector_erase_opcode = 0xD7, .erase_delay = 22, .id = {0x9D, 0x05, 0x7F}, .vendor = "PFLASH",
     .model = "PM25LD512C"},
    {.id_opcode = 0x90, .id_arg = 3, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x20,  // 44
     .sector_erase_opcode = 0xD7, .erase_delay = 22, .id = {0x9D, 0x10, 0x7F}, .vendor = "PFLASH",
     .model = "PM25LD010x"},
    {.id_opcode = 0x90, .id_arg = 3, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x40,  // 45
     .sector_erase_opcode = 0xD7, .erase_delay = 22, .id = {0x9D, 0x11, 0x7F}, .vendor = "PFLASH",
     .model = "PM25L(W)D020C"},
    {.id_opcode = 0x90, .id_arg = 3, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x80,  // 46
     .sector_erase_opcode = 0xD7, .erase_delay = 22, .id = {0x9D, 0x12, 0x7F}, .vendor = "PFLASH",
     .model = "Pm25WD040"},
    {.id_opcode = 0x90, .id_arg = 3, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x80,  // 47
     .sector_erase_opcode = 0xD7, .erase_delay = 22, .id = {0x9D, 0x7E, 0x7F}, .vendor = "PFLASH",
     .model = "Pm25LD040"},
    {.id_opcode = 0x9F, .id_arg = 3, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x20,  // 48
     .sector_erase_opcode = 0xD7, .erase_delay = 22, .id = {0x9D, 0x40, 0x11}, .vendor = "PFLASH",
     .model = "Pm25LQ010A"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 1, .size_4k = 0x10,  // 49
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0x37, 0x30, 0x10}, .vendor = "AMIC",
     .model = "A25L512"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 1, .size_4k = 0x20,  // 50
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0x37, 0x30, 0x11}, .vendor = "AMIC",
     .model = "A25L010"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 1, .size_4k = 0x40,  // 51
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0x37, 0x30, 0x12}, .vendor = "AMIC",
     .model = "A25L020"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 1, .size_4k = 0x80,  // 52
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0x37, 0x30, 0x13}, .vendor = "AMIC",
     .model = "A25L040"},
    {.id_opcode = 0x90, .id_arg = 3, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x10,  // 53
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xBF, 0x48, 0xBF}, .vendor = "SST",
     .model = "SST25VF512X", .start = SpiStart::paced},
    {.id_opcode = 0x90, .id_arg = 3, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x20,  // 54
     .sector_erase_opcode = 0x20, .erase_delay = 22, .id = {0xBF, 0x49, 0xBF}, .vendor = "SST",
     .model = "SST25VF010A", .start = SpiStart::paced},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0xC7, .sector_4k = 4, .size_4k = 0x10,  // 55
     .sector_erase_opcode = 0xD8, .erase_delay = 100, .id = {0x20, 0x20, 0x14}, .vendor = "Micron",
     .model = "M25P80", .erase = SpiErase::two_sectors},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x40,  // 56
     .sector_erase_opcode = 0x20, .erase_delay = 250, .id = {0xE0, 0x40, 0x12}, .vendor = "Boya",
     .model = "BY25Q20A"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x20,  // 57
     .sector_erase_opcode = 0x20, .erase_delay = 150, .id = {0xE0, 0x40, 0x11}, .vendor = "Boya",
     .model = "BY25Q10A"},
    {.id_opcode = 0x9F, .id_arg = 0, .chip_erase_opcode = 0x60, .sector_4k = 1, .size_4k = 0x10,  // 58
     .sector_erase_opcode = 0x20, .erase_delay = 150, .id = {0xE0, 0x40, 0x10}, .vendor = "Boya",
     .model = "BY25Q512A"},
}};

bool spirom_id_matches(const SpiModel& row, const uint8_t* romid) {
    return romid[0] == row.id[0] && romid[1] == row.id[1] && (row.id[2] == 0xFF || row.id[2] == romid[2]);
}

const SpiModel* interctl_spirom_identify(const KvxHost& host) {
    uint8_t romid[3] = {0, 0, 0};
    const SpiModel* found = nullptr;
    int i = 0;
    for (; i < SPI_MODEL_ITEMS; ++i) {
        const SpiModel& row = spi_models[static_cast<size_t>(i)];
        uint8_t answer[3] = {0, 0, 0};
        // Each part answers only its own ID instruction, so every row asks again.
        if (interctl_read_memory(host, SPACE_SPI_ID, 3, row.id_arg, row.id_opcode, 0, answer) < 0) break;
        romid[0] = answer[0];
        romid[1] = answer[1];
        romid[2] = answer[2];
        if (log_level() >= 2) out_printf("id[%d]=[%x][%x][%x] ", i, romid[0], romid[1], romid[2]);
        if (spirom_id_matches(row, romid)) {
            found = &row;
            break;
        }
    }
    if (log_level()) out_printf(" romid[0]=%x, romid[1]=%x, romid[2]=%x\n", romid[0], romid[1], romid[2]);
    if (log_level()) out_printf("i = %d, SPI_MODEL_ITEMS=%d\n", i, SPI_MODEL_ITEMS);
    return found;
}

const SpiModel* interctl_spirom_init(const KvxHost& host) {
    (void)interctl_send_command(host, CMD_SPI_CONTROL, SPACE_SPI_ROM, 1, 0, 0x80, 0);
    const SpiModel* part = interctl_spirom_identify(host);
    if (part == nullptr) return nullptr;
    if (part->protect_control) {
        if (interctl_send_command(host, CMD_SPI_CONTROL, SPACE_SPI_ROM, 1, 0, 0x20, 0) < 0) return part;
    }
    (void)interctl_spirom_writeprotect_enable(host, 0);
    return part;
}
