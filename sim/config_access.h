// SPDX-License-Identifier: GPL-2.0-or-later
// Configuration accesses of a whole buffer, as the kernel's sysfs `config`
// file makes them: the range is cut into naturally aligned 1-, 2- and
// 4-byte pieces, and each piece is one address write and one data access
// of its size on the machine's ports. The sysfs twin serves its `config`
// files through these; the dump reads through them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/machine.h"

namespace sim {

constexpr uint32_t CONFIG_FILE_SIZE = 256;

// Reads bytes from `offset` into `out` (clipped at the end of the space);
// returns the number of bytes read.
size_t config_file_read(Machine& m, uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                        std::span<uint8_t> out);
// Writes `in` from `offset` (clipped likewise); returns the number of bytes written.
size_t config_file_write(Machine& m, uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                         std::span<const uint8_t> in);

}  // namespace sim
