// SPDX-License-Identifier: GPL-2.0-or-later
// The option reader of KVX9306FWDL: '-' or '/' switches, letters in either
// case, several options in one argument, and arguments for L, P and U.
#pragma once
#include <cstdint>

struct OptionReader {
    int argc = 0;
    char** argv = nullptr;
    int index = 1;          // argument being read
    const char* next = nullptr;  // where the next option letter is looked for inside it
    const char* optarg = nullptr;
    char letter = 0;        // the letter as typed
};

// Returns the next option letter as typed, '?' for a letter outside the
// option string, ':' for a letter that wants an argument and has none, or 0
// when option reading has ended. `optarg` is set for L, P and U.
char option_next(OptionReader& r);

// The hexadecimal reading of /L and /P: white space, sign, 0x, digits;
// clamped to the 32-bit signed range.
int32_t parse_hex_clamped(const char* text);
