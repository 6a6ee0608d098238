// SPDX-License-Identifier: GPL-2.0-or-later
// Write protection, erase, program and compare of a host's ROM.
#pragma once
#include <cstdint>
#include <vector>

#include "base/host.h"
#include "base/status.h"
#include "lib/spirom/spi_models.h"

constexpr uint32_t SPIROM_SECTOR_STEP = 2;  // sectors per request in the two-sector erase mode

// The first eight bytes of the part's row, as data 0 and data 1 of an erase request.
void spirom_param_block(const SpiModel& part, uint32_t* data0, uint32_t* data1);
// Parts that take their erases two sectors at a time (C8 40 and 20 20).
bool spirom_two_sector_mode(const SpiModel& part);
// Sectors that one erase covers: the whole part, or the range rounded up.
uint32_t spirom_sector_count(const SpiModel& part, uint32_t size, int whole);

// One CMD_ERASE_SPI_SECTOR: `count` sectors from `address`.
struct SpiEraseRequest {
    uint32_t address = 0;
    uint32_t count = 0;
};
// The requests spirom_erase sends for a range, in order: the one
// source of what an erase clears, for the erase itself and for every plan.
std::vector<SpiEraseRequest> spirom_erase_requests(const SpiModel& part, uint32_t start, uint32_t size, int whole);
// Bytes one request clears: its count of whole sectors from its address.
uint32_t spirom_erase_bytes(const SpiModel& part, const SpiEraseRequest& request);

// `part`, where known, may ask for a longer wait after its status write.
kvx_status spirom_writeprotect_enable(const KvxHost& host, int enable, const SpiModel* part = nullptr);
// The pauses of the write-protection sequence: 200 ms after each request
// unless a front end sets its own. A status write is a self-timed cycle
// the controller does not wait for, during which the part ignores every
// instruction but a status read, so the pause after it is what keeps the
// next instruction off the part; it is the longer of `status_ms` and the
// part's own status_write_ms. `step_ms` follows the write enable and disable.
void spirom_set_protect_pauses(uint32_t step_ms, uint32_t status_ms);
// The pause after the status write for `part` (may be null).
uint32_t spirom_status_write_pause_ms(const SpiModel* part);
// A front end's own wait after that pause, until the part's status write is
// done (unset: none, the pause alone). A status other than success ends the
// write-protection step with it.
using StatusWriteSettle = kvx_status (*)(const KvxHost& host, uint32_t paused_ms);
void spirom_set_status_write_settle(StatusWriteSettle settle);
// The part's status register (read instruction 0x05).
kvx_status spirom_read_status(const KvxHost& host, uint8_t* status);
kvx_status spirom_erase(const KvxHost& host, const SpiModel* part, uint32_t start, uint32_t size, int whole);
kvx_status spirom_write_section(const KvxHost& host, const SpiModel* part, const uint8_t* src, uint32_t offset,
                                  uint32_t size, uint8_t retry);
kvx_status spirom_compare_section(const KvxHost& host, const uint8_t* expected, uint32_t offset, uint32_t size,
                                    uint8_t retry);
kvx_status spirom_compare_bytes(const uint8_t* a, const uint8_t* b, uint32_t length);
