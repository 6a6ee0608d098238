// SPDX-License-Identifier: GPL-2.0-or-later
// The firmware version as every program shows it.
#pragma once
#include <cstdint>
#include <span>
#include <string>

// The six version bytes as "190218_01_02_03".
std::string version_text(std::span<const uint8_t, 6> version);
