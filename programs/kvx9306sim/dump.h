// SPDX-License-Identifier: GPL-2.0-or-later
// The machine as text in the format of `lspci -xxx` (what `lspci -F`
// reads), and a machine file made from such a dump.
#pragma once
#include <string>

namespace twin {

// Writes every function of MACHINE on stdout; returns the exit status.
int dump_main(const std::string& machine_file);
// Reads a dump (a file, or "-" for standard input) and writes a machine
// file on stdout; returns the exit status.
int import_main(const std::string& dump_file);

}  // namespace twin
