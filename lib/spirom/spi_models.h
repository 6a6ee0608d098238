// SPDX-License-Identifier: GPL-2.0-or-later
// The supported SPI flash parts, one constant row per part, and the
// identification of the part behind a host.
#pragma once
#include <cstdint>
#include <span>

#include "base/host.h"
#include "base/rom_layout.h"

// How a part takes its erase requests.
enum class SpiErase : uint8_t {
    one_request,  // one request for the whole range
    two_sectors,  // one request per two sectors, paced by the erase delay
};
// How a programming run starts.
enum class SpiStart : uint8_t {
    plain,  // CMD_START
    paced,  // CMD_START_DELAY with a delay count from the half-speed bit (SST parts)
};

// The first eight fields form the parameter block sent with every erase.
// The defaults are the values most parts share (JEDEC ID read, 4 KB sectors).
struct SpiModel {
    uint8_t id_opcode = 0x9F;
    uint8_t id_arg = 0;
    uint8_t chip_erase_opcode = 0x60;
    uint8_t sector_4k = 1;  // sector size in 4 KB units
    uint8_t size_4k = 0;    // part size in 4 KB units
    uint8_t sector_erase_opcode = 0x20;
    uint8_t erase_delay = 22;
    uint8_t id[3] = {};  // a third byte of 0xFF matches any
    uint8_t reserved[2] = {};
    const char* vendor = "";
    const char* model = "";
    // Quirks of the part.
    SpiErase erase = SpiErase::one_request;
    SpiStart start = SpiStart::plain;
    bool protect_control = false;  // takes a further CMD_SPI_CONTROL 0x20 at initialisation
    uint16_t status_write_ms = 0;  // the part's longest status write, where a parts file gives it; 0: not given

    constexpr uint32_t rom_bytes() const { return rom_blocks_bytes(size_4k); }
    constexpr uint32_t sector_bytes() const { return rom_blocks_bytes(sector_4k); }
};

// In identification order; the row numbers show in the log lines.
extern const std::span<const SpiModel> spi_models;

// True when an ID answered to this row's instruction is this row's part;
// a third ID byte of 0xFF in the row matches any value.
bool spirom_id_matches(const SpiModel& row, const uint8_t* romid);

const SpiModel* spirom_identify(const KvxHost& host);
const SpiModel* spirom_init(const KvxHost& host);
// The preparation after identification: the part's further control request
// and clearing its write protection. Returns `part` (none stays none).
const SpiModel* spirom_prepare(const KvxHost& host, const SpiModel* part);
// The whole preparation of a part identified earlier in the run (under the
// same run lock): the SPI control request that opens it, then spirom_prepare.
const SpiModel* spirom_prepare_identified(const KvxHost& host, const SpiModel* part);
