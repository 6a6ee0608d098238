// SPDX-License-Identifier: GPL-2.0-or-later
// The section update with retries, and the two read-back routines.
#pragma once
#include <cstdint>
#include <vector>

#include "base/rom_layout.h"
#include "base/host.h"
#include "base/status.h"
#include "lib/spirom/spi_models.h"

constexpr uint32_t VERIFY_BUFFER_SIZE = SECTION_SIZE_128K;
constexpr uint32_t DUMP_BUFFER_SIZE = SECTION_SIZE_128K;

// Whether the section update writes a second copy of an image of
// `image_size` bytes behind the first, on a part of `rom_size` bytes.
constexpr bool update_writes_second_copy(uint32_t rom_size, uint32_t image_size) {
    return rom_size >= SECTION_SIZE_128K && image_size <= SECTION_SIZE_64K;
}

// One erase, program and compare step of the section update.
struct SectionStep {
    int copy = 1;               // 1: the image at 0, 2: its second copy
    uint32_t address = 0;       // ROM address of the step's bytes
    uint32_t image_offset = 0;  // where in the image they come from
    uint32_t size = 0;          // dwWriteSize
    bool erases = false;        // the second copy's first step may find its bytes erased already
    uint32_t erase_start = 0, erase_size = 0;  // the range handed to spirom_erase
};
// Every step of one attempt, in order: what spirom_update_firmware does and what a
// plan of it reports, from this one routine.
std::vector<SectionStep> spirom_section_update_steps(const SpiModel& part, uint32_t image_size);

// The host's family decides the reset (update) and the sections (verify).
kvx_status spirom_update_firmware(const KvxHost& host, const SpiModel* part, const uint8_t* image, uint32_t size);
kvx_status spirom_verify_sections(const KvxHost& host, const SpiModel* part, uint8_t* buffer);
kvx_status spirom_read_whole_rom(const KvxHost& host, const SpiModel* part, uint8_t* buffer, uint32_t capacity);
