// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/spirom/flashrom_chips.h"

#include <array>
#include <cstddef>

namespace {

// Row for row with the part table. Derived from each part's ID bytes and
// flashrom's own chip list: the JEDEC ID (0x9F) for most rows; rows 41 and
// 42 answer 0xAB as flashrom's RES2 probe reads them (the continuation code
// third), rows 53 and 54 answer 0x90 as its REMS probe does, row 39 0x15 as
// its AT25F probe does. Rows 21 and 40 carry the same two bytes, but flashrom
// reads them with 0xAB (RES2) and 0x9F (then 1F 66 01). Rows 43 to 47 answer
// 0x90 with bytes flashrom does not probe for (it knows the Pm25LD chips by
// their 0x9F answer, 7F 9D 2x). Row 7 is never chosen.
constexpr std::array<FlashromChip, 59> kChips = {{
    {FlashromId::same, "MX25L512(E)/MX25V512(C)", 64},  // 0
    {FlashromId::same, "MX25L1005(C)/MX25L1006E", 128},  // 1
    {FlashromId::same, "MX25L5121E", 64},  // 2
    {},  // 3
    {FlashromId::same, "MX25L2005(C)/MX25L2006E", 256},  // 4
    {FlashromId::same, "MX25L4005(A/C)/MX25L4006E", 512},  // 5
    {},  // 6
    {},  // 7
    {},  // 8
    {},  // 9
    {},  // 10
    {FlashromId::same, "MX25U8032E", 1024},  // 11
    {FlashromId::same, "W25Q20.W", 256},  // 12
    {FlashromId::same, "W25Q40BW", 512},  // 13
    {FlashromId::same, "W25X05", 64},  // 14
    {FlashromId::same, "W25X10", 128},  // 15
    {FlashromId::same, "W25X20", 256},  // 16
    {FlashromId::same, "W25X40", 512},  // 17
    {FlashromId::same, "W25Q40.V", 512},  // 18
    {FlashromId::same, "W25Q80.V", 1024},  // 19
    {FlashromId::same, "LE25FU206A", 256},  // 20
    {FlashromId::other_read, "LE25FU406B", 512},  // 21
    {},  // 22
    {},  // 23
    {FlashromId::same, "GD25Q40(B)", 512},  // 24
    {FlashromId::same, "GD25Q20(B)", 256},  // 25
    {FlashromId::same, "GD25Q10", 128},  // 26
    {FlashromId::same, "GD25Q512", 64},  // 27
    {FlashromId::same, "GD25VQ21B", 256},  // 28
    {FlashromId::same, "M25P05-A", 64},  // 29
    {FlashromId::same, "M25P10-A", 128},  // 30
    {FlashromId::same, "M25PE10", 128},  // 31
    {FlashromId::same, "M25PE20", 256},  // 32
    {FlashromId::same, "M45PE10", 128},  // 33
    {FlashromId::same, "EN25F05", 64},  // 34
    {FlashromId::same, "EN25F10", 128},  // 35
    {FlashromId::same, "EN25S10", 128},  // 36
    {FlashromId::same, "EN25F20", 256},  // 37
    {FlashromId::same, "EN25F40", 512},  // 38
    {FlashromId::same, "AT25F512A", 64},  // 39
    {FlashromId::other_read, "AT25FS010", 128},  // 40
    {FlashromId::same, "Pm25LV512(A)", 64},  // 41
    {FlashromId::same, "Pm25LV010", 128},  // 42
    {},  // 43
    {},  // 44
    {},  // 45
    {},  // 46
    {},  // 47
    {},  // 48
    {FlashromId::same, "A25L512", 64},  // 49
    {FlashromId::same, "A25L010", 128},  // 50
    {FlashromId::same, "A25L020", 256},  // 51
    {FlashromId::same, "A25L040", 512},  // 52
    {FlashromId::same, "SST25VF512(A)", 64},  // 53
    {FlashromId::same, "SST25VF010(A)", 128},  // 54
    {FlashromId::same, "M25P80", 1024},  // 55
    {},  // 56
    {},  // 57
    {},  // 58
}};

}  // namespace

FlashromChip spirom_flashrom_chip(const SpiModel& part) {
    if (spi_models.size() != kChips.size()) return {};
    const SpiModel* first = spi_models.data();
    if (&part < first || &part >= first + spi_models.size()) return {};
    return kChips[static_cast<size_t>(&part - first)];
}
