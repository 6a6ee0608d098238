// SPDX-License-Identifier: GPL-2.0-or-later
// A machine file made from the text of `lspci -x`, `-xxx` or `-xxxx`, with
// or without `-v` and `-n`.
#pragma once
#include <istream>
#include <string>

namespace twin {

// Reads the dump from `in` (named `name` in messages) and sets `machine` to
// the machine file's text. On a dump it cannot read returns false with
// `error` set to "NAME:LINE: problem".
bool import_dump(std::istream& in, const std::string& name, std::string& machine, std::string& error);

}  // namespace twin
