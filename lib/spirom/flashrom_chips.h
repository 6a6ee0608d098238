// SPDX-License-Identifier: GPL-2.0-or-later
// The name under which flashrom knows each part of the part table, for the
// recovery of a controller that no longer enumerates (an external SPI
// programmer). Kept beside the part table, row for row; the tests check it
// against the part table, docs/real-hardware.md and `flashrom -L`.
#pragma once
#include <cstdint>

#include "lib/spirom/spi_models.h"

// How flashrom reads the ID bytes of the part.
enum class FlashromId : uint8_t {
    none,         // flashrom knows no part with these ID bytes
    same,         // with the instruction this row uses, the same bytes
    other_read,   // the same first two bytes, read with another instruction
};

struct FlashromChip {
    FlashromId id = FlashromId::none;
    const char* name = nullptr;  // as `flashrom -L` lists it (its -c argument)
    uint32_t kib = 0;            // the chip's size in flashrom, in KiB
};

// The entry of a row of the built-in table; none for any other row (a
// parts file's).
FlashromChip spirom_flashrom_chip(const SpiModel& part);
