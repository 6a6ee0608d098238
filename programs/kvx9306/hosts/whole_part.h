// SPDX-License-Identifier: GPL-2.0-or-later
// Writing a whole part back (resume, restore): the device at an address,
// and the write under the ROM-change rules.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "lib/hostio/host_check.h"
#include "programs/kvx9306/device/device.h"

namespace companion {

// The device at the journaled or named address, when it is a supported controller.
std::optional<Target> target_at(uint8_t bus, uint8_t dev, uint8_t fn, std::string& why);

// Makes the whole part equal to `target_of(current ROM)`: the blocks that
// differ are erased and programmed (differential write), then the whole part
// is read back and compared byte for byte. `image` non-empty: the target is
// what a full update with it leaves; else `backup` (the whole part). The
// check after the write goes to `health` when given.
kvx_status write_whole_part(const Target& t, std::span<const uint8_t> image, std::span<const uint8_t> backup,
                            std::string& why, hostio::HostCheck* health = nullptr);

// Writes one host under the ROM-change rules: driver unbound, signals held.
// Several hosts at once (`claims` held for the driver claim): the drivers
// come back when all of them are done.
kvx_status write_whole_host(const Target& t, std::span<const uint8_t> image, std::span<const uint8_t> backup,
                            std::string& why, std::mutex& claims, bool one_by_one,
                            hostio::HostCheck* health = nullptr);
// One host alone.
kvx_status write_whole_host(const Target& t, std::span<const uint8_t> image, std::span<const uint8_t> backup,
                            std::string& why);

}  // namespace companion
