// SPDX-License-Identifier: GPL-2.0-or-later
// The INI-like text files (the simulated machine's file, the flash parts
// files): read whole under a size bound, cut into lines under a length bound,
// `#` or `;` starting a comment, blanks trimmed, numbers read one way, and
// every refusal said as "FILE:LINE: reason" (or "FILE: reason").
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct IniReader {
    std::string_view rest;  // the text not yet read
    std::string name;       // the file as named in messages
    size_t line_max = 0;    // characters of a line, its line end not counted
    int line = 0;           // number of the line last read
};

// Reads the regular file `path` whole. Refuses (`error` = "PATH: reason")
// what cannot be opened, what is not a regular file (a folder, a device, a
// FIFO: opening never waits), and a file of more than `max` bytes, which is
// never read past the bound.
enum class IniRead { ok, cannot_open, refused };
IniRead ini_read_file(const std::string& path, size_t max, std::string& text, std::string& error);

// Refuses a text holding a NUL byte ("NAME:LINE: not a text file (NUL byte)").
bool ini_check_text(const IniReader& r, std::string& error);

// The next line that holds something, its comment cut, trimmed. False at
// the end (`error` left empty) and for a line longer than the bound (`error`
// set).
bool ini_next(IniReader& r, std::string_view& line, std::string& error);

// "NAME:LINE: why"; always false, for `return ini_fail(...)`.
bool ini_fail(const IniReader& r, int line, const std::string& why, std::string& error);

// Blanks (spaces, tabs, CR, VT, FF) off both ends.
std::string_view ini_trim(std::string_view s);

// Hexadecimal digits alone (no prefix), at most `max`.
std::optional<uint64_t> ini_hex(std::string_view s, uint64_t max);

// 0x-prefixed hexadecimal or plain decimal, at most `max`; with `sized`, a
// K (1024) or M (1048576) suffix multiplies it.
std::optional<uint64_t> ini_number(std::string_view s, uint64_t max, bool sized = false);
