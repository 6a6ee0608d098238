// SPDX-License-Identifier: GPL-2.0-or-later
// The supported SPI flash parts and the identification of the part behind
// a host.
#include "lib/spirom/spi_models.h"

#include "base/log.h"
#include "base/output.h"
#include "lib/interctl/mailbox.h"
#include "lib/spirom/rom_ops.h"

namespace {

// Row 7 repeats row 3's ID and is therefore never chosen; it stays so that
// the row numbers in the log lines keep their meaning. Fields a row does not
// name take the common values of SpiModel.
constexpr SpiModel kRows[] = {
    {.size_4k = 0x10, .id = {0xC2, 0x20, 0x10}, .vendor = "MXIC", .model = "MX25L(V)512(C)"},  // 0
    {.size_4k = 0x20, .id = {0xC2, 0x20, 0x11}, .vendor = "MXIC", .model = "MX25L100(2)5C/1006E"},  // 1
    {.size_4k = 0x10, .id = {0xC2, 0x22, 0x10},  // 2
     .vendor = "MXIC", .model = "MX25L5121E", .protect_control = true},
    {.size_4k = 0x20, .id = {0xC2, 0x22, 0x11},  // 3
     .vendor = "MXIC", .model = "MX25L1021E", .protect_control = true},
    {.size_4k = 0x40, .id = {0xC2, 0x20, 0x12}, .vendor = "MXIC", .model = "MX25L2006E"},  // 4
    {.size_4k = 0x80, .id = {0xC2, 0x20, 0x13}, .vendor = "MXIC", .model = "MX25x4006E"},  // 5
    {.size_4k = 0x10, .id = {0xC2, 0x23, 0x10}, .vendor = "MXIC", .model = "MX25V512F"},  // 6
    {.size_4k = 0x20, .id = {0xC2, 0x22, 0x11},  // 7
     .vendor = "MXIC", .model = "MX25V1035F", .protect_control = true},
    {.size_4k = 0x40, .id = {0xC2, 0x23, 0x12}, .vendor = "MXIC", .model = "MX25V2035F"},  // 8
    {.size_4k = 0x80, .id = {0xC2, 0x23, 0x13}, .vendor = "MXIC", .model = "MMX25V4035F"},  // 9
    {.size_4k = 0x80, .id = {0xC2, 0x25, 0x33}, .vendor = "MXIC", .model = "MX25U4035"},  // 10
    {.size_4k = 0xFF, .id = {0xC2, 0x25, 0x34}, .vendor = "MXIC", .model = "MX25U8035"},  // 11
    {.size_4k = 0x40, .id = {0xEF, 0x50, 0x12}, .vendor = "WinBond", .model = "W25Q20BW"},  // 12
    {.size_4k = 0x80, .id = {0xEF, 0x50, 0x13}, .vendor = "WinBond", .model = "W25Q40BW"},  // 13
    {.size_4k = 0x10, .id = {0xEF, 0x30, 0x10}, .vendor = "WinBond", .model = "W25X05CL"},  // 14
    {.size_4k = 0x20, .id = {0xEF, 0x30, 0x11}, .vendor = "WinBond", .model = "W25X10B(C)L(V)"},  // 15
    {.size_4k = 0x40, .id = {0xEF, 0x30, 0x12}, .vendor = "WinBond", .model = "W25X20B(C)L(V)"},  // 16
    {.size_4k = 0x80, .id = {0xEF, 0x30, 0x13}, .vendor = "WinBond", .model = "W25X40BL(V)"},  // 17
    {.size_4k = 0x80, .id = {0xEF, 0x40, 0x13}, .vendor = "WinBond", .model = "W25Q40BL(V)"},  // 18
    {.size_4k = 0xFF, .id = {0xEF, 0x40, 0x14}, .vendor = "WinBond", .model = "W25Q80DV"},  // 19
    {.chip_erase_opcode = 0xC7, .size_4k = 0x40, .sector_erase_opcode = 0xD8, .id = {0x62, 0x06, 0x12},  // 20
     .vendor = "Sanyo", .model = "LE25FU206A"},
    {.chip_erase_opcode = 0xC7, .size_4k = 0x80, .sector_erase_opcode = 0xD8, .id = {0x62, 0x1E, 0x62},  // 21
     .vendor = "Sanyo", .model = "LE25FU406B"},
    {.size_4k = 0x80, .id = {0x8C, 0x30, 0x10}, .vendor = "ESMT", .model = "F25L05PA"},  // 22
    {.size_4k = 0x10, .id = {0x8C, 0x30, 0x11}, .vendor = "ESMT", .model = "F25L01PA"},  // 23
    {.size_4k = 0x80, .erase_delay = 150, .id = {0xC8, 0x40, 0x13},  // 24
     .vendor = "Giga Device", .model = "GD25Q40/1BT", .erase = SpiErase::two_sectors},
    {.size_4k = 0x40, .erase_delay = 250, .id = {0xC8, 0x40, 0x12},  // 25
     .vendor = "Giga Device", .model = "GD25Q20/1", .erase = SpiErase::two_sectors},
    {.size_4k = 0x20, .erase_delay = 150, .id = {0xC8, 0x40, 0x11},  // 26
     .vendor = "Giga Device", .model = "GD25Q10/D10B", .erase = SpiErase::two_sectors},
    {.size_4k = 0x10, .erase_delay = 150, .id = {0xC8, 0x40, 0x10},  // 27
     .vendor = "Giga Device", .model = "GD25Q512/D05B", .erase = SpiErase::two_sectors},
    {.size_4k = 0x40, .erase_delay = 150, .id = {0xC8, 0x42, 0x12},  // 28
     .vendor = "Giga Device", .model = "GD25VQ21B"},
    {.chip_erase_opcode = 0xC7, .sector_4k = 8, .size_4k = 0x10, .sector_erase_opcode = 0xD8,  // 29
     .id = {0x20, 0x20, 0x10},
     .vendor = "NUMONYX", .model = "M25P05A", .erase = SpiErase::two_sectors},
    {.chip_erase_opcode = 0xC7, .sector_4k = 8, .size_4k = 0x20, .sector_erase_opcode = 0xD8,  // 30
     .id = {0x20, 0x20, 0x11},
     .vendor = "NUMONYX", .model = "M25P10A", .erase = SpiErase::two_sectors},
    {.chip_erase_opcode = 0xC7, .sector_4k = 16, .size_4k = 0x20, .sector_erase_opcode = 0xD8,  // 31
     .id = {0x20, 0x80, 0x11},
     .vendor = "NUMONYX", .model = "M25PE10"},
    {.chip_erase_opcode = 0xC7, .sector_4k = 16, .size_4k = 0x40, .sector_erase_opcode = 0xD8,  // 32
     .id = {0x20, 0x80, 0x12},
     .vendor = "NUMONYX", .model = "M25PE20"},
    {.chip_erase_opcode = 0xD8, .sector_4k = 16, .size_4k = 0x20, .sector_erase_opcode = 0xD8,  // 33
     .id = {0x20, 0x40, 0x11},
     .vendor = "NUMONYX", .model = "M45PE10"},
    {.chip_erase_opcode = 0xC7, .size_4k = 0x10, .id = {0x1C, 0x31, 0x10},  // 34
     .vendor = "EON", .model = "EN25xF05"},
    {.chip_erase_opcode = 0xC7, .size_4k = 0x20, .id = {0x1C, 0x31, 0x11},  // 35
     .vendor = "EON", .model = "EN25(L)F10"},
    {.chip_erase_opcode = 0xC7, .size_4k = 0x20, .id = {0x1C, 0x38, 0x11},  // 36
     .vendor = "EON", .model = "EN25S10"},
    {.chip_erase_opcode = 0xC7, .size_4k = 0x40, .id = {0x1C, 0x31, 0x12},  // 37
     .vendor = "EON", .model = "EN25F20"},
    {.chip_erase_opcode = 0xC7, .size_4k = 0x80, .id = {0x1C, 0x31, 0x13},  // 38
     .vendor = "EON", .model = "EN25F40"},
    {.id_opcode = 0x15, .chip_erase_opcode = 0x62, .sector_4k = 8, .size_4k = 0x10, .sector_erase_opcode = 0x52,  // 39
     .id = {0x1F, 0x65, 0xFF},
     .vendor = "ATMEL", .model = "AT25F512A(B)"},
    {.id_opcode = 0x15, .size_4k = 0x20, .id = {0x1F, 0x66, 0xFF}, .vendor = "ATMEL", .model = "AT25FS010"},  // 40
    {.id_opcode = 0xAB, .id_arg = 3, .chip_erase_opcode = 0xC7, .size_4k = 0x10, .sector_erase_opcode = 0xD7,  // 41
     .id = {0x9D, 0x7B, 0x7F},
     .vendor = "PFLASH", .model = "PM25LV512A"},
    {.id_opcode = 0xAB, .id_arg = 3, .chip_erase_opcode = 0xC7, .size_4k = 0x20, .sector_erase_opcode = 0xD7,  // 42
     .id = {0x9D, 0x7C, 0x7F},
     .vendor = "PFLASH", .model = "PM25LV010A"},
    {.id_opcode = 0x90, .id_arg = 3, .size_4k = 0x10, .sector_erase_opcode = 0xD7, .id = {0x9D, 0x05, 0x7F},  // 43
     .vendor = "PFLASH", .model = "PM25LD512C"},
    {.id_opcode = 0x90, .id_arg = 3, .size_4k = 0x20, .sector_erase_opcode = 0xD7, .id = {0x9D, 0x10, 0x7F},  // 44
     .vendor = "PFLASH", .model = "PM25LD010x"},
    {.id_opcode = 0x90, .id_arg = 3, .size_4k = 0x40, .sector_erase_opcode = 0xD7, .id = {0x9D, 0x11, 0x7F},  // 45
     .vendor = "PFLASH", .model = "PM25L(W)D020C"},
    {.id_opcode = 0x90, .id_arg = 3, .size_4k = 0x80, .sector_erase_opcode = 0xD7, .id = {0x9D, 0x12, 0x7F},  // 46
     .vendor = "PFLASH", .model = "Pm25WD040"},
    {.id_opcode = 0x90, .id_arg = 3, .size_4k = 0x80, .sector_erase_opcode = 0xD7, .id = {0x9D, 0x7E, 0x7F},  // 47
     .vendor = "PFLASH", .model = "Pm25LD040"},
    {.id_arg = 3, .size_4k = 0x20, .sector_erase_opcode = 0xD7, .id = {0x9D, 0x40, 0x11},  // 48
     .vendor = "PFLASH", .model = "Pm25LQ010A"},
    {.chip_erase_opcode = 0xC7, .size_4k = 0x10, .id = {0x37, 0x30, 0x10},  // 49
     .vendor = "AMIC", .model = "A25L512"},
    {.chip_erase_opcode = 0xC7, .size_4k = 0x20, .id = {0x37, 0x30, 0x11},  // 50
     .vendor = "AMIC", .model = "A25L010"},
    {.chip_erase_opcode = 0xC7, .size_4k = 0x40, .id = {0x37, 0x30, 0x12},  // 51
     .vendor = "AMIC", .model = "A25L020"},
    {.chip_erase_opcode = 0xC7, .size_4k = 0x80, .id = {0x37, 0x30, 0x13},  // 52
     .vendor = "AMIC", .model = "A25L040"},
    {.id_opcode = 0x90, .id_arg = 3, .size_4k = 0x10, .id = {0xBF, 0x48, 0xBF},  // 53
     .vendor = "SST", .model = "SST25VF512X", .start = SpiStart::paced},
    {.id_opcode = 0x90, .id_arg = 3, .size_4k = 0x20, .id = {0xBF, 0x49, 0xBF},  // 54
     .vendor = "SST", .model = "SST25VF010A", .start = SpiStart::paced},
    {.chip_erase_opcode = 0xC7, .sector_4k = 4, .size_4k = 0x10, .sector_erase_opcode = 0xD8, .erase_delay = 100,  // 55
     .id = {0x20, 0x20, 0x14},
     .vendor = "Micron", .model = "M25P80", .erase = SpiErase::two_sectors},
    {.size_4k = 0x40, .erase_delay = 250, .id = {0xE0, 0x40, 0x12}, .vendor = "Boya", .model = "BY25Q20A"},  // 56
    {.size_4k = 0x20, .erase_delay = 150, .id = {0xE0, 0x40, 0x11}, .vendor = "Boya", .model = "BY25Q10A"},  // 57
    {.size_4k = 0x10, .erase_delay = 150, .id = {0xE0, 0x40, 0x10}, .vendor = "Boya", .model = "BY25Q512A"},  // 58
};

constexpr uint32_t largest_rom(std::span<const SpiModel> rows) {
    uint32_t largest = 0;
    for (const SpiModel& row : rows) largest = row.rom_bytes() > largest ? row.rom_bytes() : largest;
    return largest;
}
static_assert(largest_rom(kRows) == IMAGE_FILE_MAX, "image files are bounded by the largest ROM of the table");

}  // namespace

const std::span<const SpiModel> spi_models = kRows;

bool spirom_id_matches(const SpiModel& row, const uint8_t* romid) {
    return romid[0] == row.id[0] && romid[1] == row.id[1] && (row.id[2] == 0xFF || row.id[2] == romid[2]);
}

const SpiModel* spirom_identify(const KvxHost& host) {
    uint8_t romid[3] = {0, 0, 0};
    const SpiModel* found = nullptr;
    const int items = static_cast<int>(spi_models.size());
    int i = 0;
    for (; i < items; ++i) {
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
    if (log_level()) out_printf("i = %d, SPI_MODEL_ITEMS=%d\n", i, items);
    return found;
}

const SpiModel* spirom_init(const KvxHost& host) {
    (void)interctl_send_command(host, CMD_SPI_CONTROL, SPACE_SPI_ROM, 1, 0, 0x80, 0);
    return spirom_prepare(host, spirom_identify(host));
}

const SpiModel* spirom_prepare(const KvxHost& host, const SpiModel* part) {
    if (part == nullptr) return nullptr;
    if (part->protect_control) {
        if (interctl_send_command(host, CMD_SPI_CONTROL, SPACE_SPI_ROM, 1, 0, 0x20, 0) < 0) return part;
    }
    (void)spirom_writeprotect_enable(host, 0, part);
    return part;
}

const SpiModel* spirom_prepare_identified(const KvxHost& host, const SpiModel* part) {
    (void)interctl_send_command(host, CMD_SPI_CONTROL, SPACE_SPI_ROM, 1, 0, 0x80, 0);
    return spirom_prepare(host, part);
}
