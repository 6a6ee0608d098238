// SPDX-License-Identifier: GPL-2.0-or-later
// Flash parts the built-in table does not know, described in text files
// (/etc/kvx9306/parts.d/*.conf, --parts FILE). Each section is one row of
// the part table; every row is checked before any is used, and a file with a
// bad row is refused as a whole with its name, line and reason.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/spirom/spi_models.h"

// One row read from a file. `row.vendor` and `row.model` point into this
// record, which therefore never moves (the table holds it by pointer).
struct ExtraPart {
    SpiModel row;
    std::string vendor, model;
    std::string file;  // the file it came from
    int line = 0;      // of its section header
};

struct ExtraPartTable {
    std::vector<std::unique_ptr<ExtraPart>> parts;  // in file order, files in name order
    // Notes for the user (a row the built-in table already answers, a
    // repeated ID); the rows stay, they are simply never chosen.
    std::vector<std::string> notes;
    const ExtraPart* find(const SpiModel* row) const;
};

// Bounds of a parts file and of all of them together.
constexpr size_t PARTS_FILE_MAX = 64 * 1024;
constexpr size_t PARTS_ROWS_MAX = 256;

// Parses `text` (the contents of `name`) and appends its rows to `table`.
// On failure returns false with `error` = "NAME:LINE: reason" and leaves the
// table as it was.
bool spirom_parts_parse(std::string_view text, const std::string& name, ExtraPartTable& table, std::string& error);

// Reads one file (bounded), or every *.conf in a folder in name order (a
// missing folder holds no rows). Same failure convention, "NAME: reason"
// when a file cannot be read.
bool spirom_parts_load_file(const std::string& path, ExtraPartTable& table, std::string& error);
bool spirom_parts_load_dir(const std::string& dir, ExtraPartTable& table, std::string& error);
