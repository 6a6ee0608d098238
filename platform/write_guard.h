// SPDX-License-Identifier: GPL-2.0-or-later
// The write guard of the real back ends: a configuration write reaches a
// function only when its vendor ID is 0x1E4C. A typing mistake in /P must
// not write into a network card or a bridge.
#pragma once
#include <cstdint>

// The only vendor whose functions may be written.
constexpr uint16_t WRITE_GUARD_VENDOR = 0x1E4C;

// Reads the vendor ID (offset 0x00) of the function that `address` (a
// configuration address as written to 0xCF8) names; 0xFFFF when it cannot.
using GuardVendorReader = uint16_t (*)(uint32_t address);

// Whether a write to the function that `address` names may go out. The
// first write to each function reads its vendor ID once; a function of
// another vendor has all its writes dropped, says so once on stderr
// (program, back end, function, vendor ID, why) and from then on reads as
// an absent function, so the command fails as for a /P address where
// nothing answers.
bool write_guard_allows(const char* backend, uint32_t address, GuardVendorReader read_vendor);

// Whether writes to the function that `address` names were refused.
bool write_guard_refused(uint32_t address);

// Forgets every verdict (start state).
void write_guard_reset();
