// SPDX-License-Identifier: GPL-2.0-or-later
// Builds a man page from its roff source: @VERSION@ becomes the release and
// a line holding only @FLASH_PARTS@ becomes a table of the flash parts,
// made from the part table that KVX9306FWDL itself searches, so the page
// can never list a part the program does not know or miss one it does.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/spirom/spi_models.h"

namespace {

// A row that an earlier row with the same ID instruction always answers
// first is never chosen by the identification, so it is not listed.
bool shadowed(size_t i) {
    const SpiModel& row = spi_models[i];
    for (size_t j = 0; j < i; ++j) {
        const SpiModel& earlier = spi_models[j];
        if (earlier.id_opcode != row.id_opcode || earlier.id_arg != row.id_arg) continue;
        if (earlier.id[0] != row.id[0] || earlier.id[1] != row.id[1]) continue;
        if (earlier.id[2] == 0xFF || earlier.id[2] == row.id[2]) return true;
    }
    return false;
}

std::string size_text(unsigned bytes) {
    char s[32];
    if (bytes % (1024 * 1024) == 0)
        std::snprintf(s, sizeof s, "%u MB", bytes / (1024 * 1024));
    else
        std::snprintf(s, sizeof s, "%u KB", bytes / 1024);
    return s;
}

// roff: a backslash prints as \e; a line must not start with a dot or quote.
std::string roff_text(const char* text) {
    std::string out;
    for (const char* c = text; *c; ++c) {
        if (*c == '\\')
            out += "\\e";
        else
            out += *c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

std::string flash_table() {
    std::ostringstream t;
    // nokeep: a table kept whole breaks for the page with an empty line.
    t << ".TS\n"
         "nokeep tab(@);\n"
         "l l l r r.\n"
         "Maker@Model@ID@Size@Sector\n"
         "_\n";
    for (size_t i = 0; i < spi_models.size(); ++i) {
        if (shadowed(i)) continue;
        const SpiModel& row = spi_models[i];
        // The instruction is named only where it is not the usual 9F.
        char instr[16] = "", third[8], id[40];
        if (row.id_opcode != 0x9F) std::snprintf(instr, sizeof instr, "(%02X) ", row.id_opcode);
        if (row.id[2] == 0xFF)
            std::snprintf(third, sizeof third, "any");
        else
            std::snprintf(third, sizeof third, "%02X", row.id[2]);
        std::snprintf(id, sizeof id, "%s%02X %02X %s", instr, row.id[0], row.id[1], third);
        t << roff_text(row.vendor) << '@' << roff_text(row.model) << '@' << id << '@'
          << size_text(row.size_4k * 4096u) << '@' << size_text(row.sector_4k * 4096u) << '\n';
    }
    t << ".TE\n";
    return t.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: mangen SOURCE OUTPUT VERSION\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "mangen: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string version = argv[3];
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
        if (line == "@FLASH_PARTS@") {
            out << flash_table();
            continue;
        }
        for (size_t at; (at = line.find("@VERSION@")) != std::string::npos;) line.replace(at, 9, version);
        out << line << '\n';
    }
    std::ofstream file(argv[2], std::ios::binary);
    file << out.str();
    if (!file.flush()) {
        std::fprintf(stderr, "mangen: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
