// SPDX-License-Identifier: GPL-2.0-or-later
// SHA-256 of a byte buffer, for the checksums the backups report.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
std::string sha256_hex(std::span<const uint8_t> data);
