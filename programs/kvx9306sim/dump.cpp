// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306sim/dump.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/std_streams.h"
#include "programs/kvx9306sim/import.h"
#include "sim/config_access.h"
#include "sim/machine.h"

namespace twin {

namespace {

const char* kProgram = "kvx9306sim";

uint16_t le16(const std::array<uint8_t, 256>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

}  // namespace

int dump_main(const std::string& machine_file) {
    sim::Machine m;
    m.set_program(kProgram);
    m.set_look_only();  // a dump only reads: no ROM file is made
    std::string error;
    if (!m.load(machine_file, "", error)) {
        std::fprintf(stderr, "%s: simulated machine: %s\n", kProgram, error.c_str());
        return 2;
    }
    std::string out;
    for (const sim::FunctionConfig& c : m.config().functions) {
        std::array<uint8_t, 256> b{};
        sim::config_file_read(m, c.bus, c.device, c.function, 0, b);
        // The header line as `lspci -n` writes it.
        char line[80];
        std::snprintf(line, sizeof line, "%02x:%02x.%x %02x%02x: %04x:%04x", c.bus, c.device, c.function, b[0x0B],
                      b[0x0A], le16(b, 0), le16(b, 2));
        out += line;
        if (b[0x08]) {
            std::snprintf(line, sizeof line, " (rev %02x)", b[0x08]);
            out += line;
        }
        out += "\n";
        for (size_t row = 0; row < 256; row += 16) {
            std::snprintf(line, sizeof line, "%02zx:", row);
            out += line;
            for (size_t i = 0; i < 16; ++i) {
                std::snprintf(line, sizeof line, " %02x", b[row + i]);
                out += line;
            }
            out += "\n";
        }
        out += "\n";
    }
    std::string ignored;
    m.finish(ignored);  // nothing changed; closes what the run opened
    stdout_write(out);
    stdout_flush();  // a failure is reported at the end of main
    return 0;
}

int import_main(const std::string& dump_file) {
    std::ifstream file;
    std::istream* in = &std::cin;
    std::string name = dump_file == "-" ? "standard input" : dump_file;
    if (dump_file != "-") {
        file.open(dump_file, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "%s: %s: cannot open the dump\n", kProgram, dump_file.c_str());
            return 2;
        }
        in = &file;
    }
    std::string out, error;
    if (!import_dump(*in, name, out, error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 2;
    }
    stdout_write(out);
    stdout_flush();  // a failure is reported at the end of main
    return 0;
}

}  // namespace twin
