// The supported SPI flash parts, one constant row per part, and the
// identification of the part behind a host.
#pragma once
#include <array>
#include <cstdint>

#include "fwtool/core/host.h"

struct SpiModel {
    uint8_t id_opcode;
    uint8_t id_arg;
    uint8_t chip_erase_opcode;
    uint8_t sector_4k;
    uint8_t size_4k;
    uint8_t sector_erase_opcode;
    uint8_t erase_delay;
    uint8_t id[3];
    uint8_t reserved[2];
    const char* vendor;
    const char* model;
};

constexpr int SPI_MODEL_ITEMS = 59;
extern const std::array<SpiModel, SPI_MODEL_ITEMS> spi_models;

// True when an ID answered to this row's instruction is this row's part;
// a third ID byte of 0xFF in the row matches any value.
bool spirom_id_matches(const SpiModel& row, const uint8_t* romid);

const SpiModel* interctl_spirom_identify(const KvxHost& host);
const SpiModel* interctl_spirom_init(const KvxHost& host);
