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
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

namespace {

struct DumpedFunction {
    unsigned bus = 0, device = 0, function = 0;
    std::array<uint8_t, 256> bytes{};
    size_t known = 0;  // bytes given, from offset 0
    int line = 0;
};

bool is_hex(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// "[DDDD:]BB:DD.F" at the start of a header line; false when the line is none.
bool parse_header(const std::string& line, unsigned* domain, DumpedFunction* f) {
    std::string word = line.substr(0, line.find(' '));
    unsigned d = 0, b = 0, dev = 0, fn = 0;
    int end = 0;
    if (std::sscanf(word.c_str(), "%x:%x:%x.%x%n", &d, &b, &dev, &fn, &end) == 4 &&
        static_cast<size_t>(end) == word.size()) {
    } else if (d = 0, std::sscanf(word.c_str(), "%x:%x.%x%n", &b, &dev, &fn, &end) == 3 &&
                          static_cast<size_t>(end) == word.size()) {
    } else {
        return false;
    }
    if (b > 0xFF || dev > 0x1F || fn > 7) return false;
    *domain = d;
    f->bus = b, f->device = dev, f->function = fn;
    return true;
}

std::string hex(unsigned v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
    return buf;
}

}  // namespace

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
    auto fail = [&](int line, const std::string& what) {
        std::fprintf(stderr, "%s: %s:%d: %s\n", kProgram, name.c_str(), line, what.c_str());
        return 2;
    };

    std::vector<DumpedFunction> fns;
    std::string line;
    int lineno = 0;
    while (std::getline(*in, line)) {
        ++lineno;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // A data line: "OO: hh hh ...", offsets in order from 0.
        if (line.size() >= 3 && line[2] == ':' && is_hex(line.substr(0, 2)) && (line.size() == 3 || line[3] == ' ')) {
            if (fns.empty()) return fail(lineno, "data line before any function's header line");
            DumpedFunction& f = fns.back();
            unsigned off = static_cast<unsigned>(std::stoul(line.substr(0, 2), nullptr, 16));
            if (off != f.known) return fail(lineno, "expected the line of offset " + hex(unsigned(f.known), 2));
            std::istringstream words(line.substr(3));
            std::string w;
            size_t n = 0;
            while (words >> w) {
                if (w.size() != 2 || !is_hex(w) || n >= 16) return fail(lineno, "expected 16 hexadecimal bytes");
                f.bytes[off + n++] = static_cast<uint8_t>(std::stoul(w, nullptr, 16));
            }
            if (n != 16) return fail(lineno, "expected 16 hexadecimal bytes");
            f.known += 16;
            continue;
        }
        DumpedFunction f;
        unsigned domain = 0;
        if (!parse_header(line, &domain, &f)) return fail(lineno, "neither a function's header line nor a data line");
        if (domain != 0) return fail(lineno, "a machine file holds PCI domain 0000 only");
        for (const DumpedFunction& g : fns)
            if (g.bus == f.bus && g.device == f.device && g.function == f.function)
                return fail(lineno, "function dumped twice");
        f.line = lineno;
        fns.push_back(f);
    }
    for (const DumpedFunction& f : fns)
        if (f.known < 64) return fail(f.line, "the function's dump has fewer than 64 bytes (use lspci -x or -xxx)");

    std::string out = "# Made by kvx9306sim import from " + name + ".\n";
    for (const DumpedFunction& f : fns) {
        const auto& b = f.bytes;
        char head[32];
        std::snprintf(head, sizeof head, "[pci %02x:%02x.%x]\n", f.bus, f.device, f.function);
        uint16_t vendor = le16(b, 0), device = le16(b, 2);
        uint32_t cls = uint32_t(b[0x09]) | uint32_t(b[0x0A]) << 8 | uint32_t(b[0x0B]) << 16;
        out += std::string("\n") + head;
        out += "vendor = " + hex(vendor, 4) + "\ndevice = " + hex(device, 4) + "\n";
        out += "header_type = " + hex(b[0x0E], 2) + "\nclass = " + hex(cls, 6) + "\nrevision = " + hex(b[0x08], 2) + "\n";
        // Offsets 0x2C and 0x2E are the sub-IDs in an ordinary (type 0) header only.
        if ((b[0x0E] & 0x7F) == 0)
            out += "subsystem_vendor = " + hex(le16(b, 0x2C), 4) + "\nsubsystem = " + hex(le16(b, 0x2E), 4) + "\n";
        if (sim::is_controller_id(vendor, device, nullptr)) {
            if (f.known > 0x92) out += "link_status = " + hex(b[0x92], 2) + "\n";
            else out += "# the dump stops before the link byte (0x92): lspci -xxx holds it\n";
            out +=
                "# A dump holds the configuration header only: not the flash part, its contents,\n"
                "# the running firmware version, the chip byte or the internal registers.\n"
                "# These are the simulation's defaults (a blank 128 KB part, ROM file BB-DD-F.rom).\n"
                "flash_id = c2 20 11\nflash_size = 128K\nfw_version = 00 00 00 00 00 00\n";
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace twin
