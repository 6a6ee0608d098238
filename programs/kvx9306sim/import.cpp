// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306sim/import.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <vector>

#include "lib/pci/pci_config.h"
#include "sim/machine_file.h"

namespace twin {

namespace {

// The configuration space lspci -xxxx shows: the extended space too.
constexpr size_t kConfigSize = 4096;

struct DumpedFunction {
    unsigned bus = 0, device = 0, function = 0;
    std::array<uint8_t, kConfigSize> bytes{};
    size_t known = 0;  // bytes given, from offset 0
    std::string driver;  // "Kernel driver in use" of lspci -v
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
    if (word.size() > 16) return false;
    if (std::sscanf(word.c_str(), "%4x:%2x:%2x.%1x%n", &d, &b, &dev, &fn, &end) == 4 &&
        static_cast<size_t>(end) == word.size()) {
    } else if (d = 0, std::sscanf(word.c_str(), "%2x:%2x.%1x%n", &b, &dev, &fn, &end) == 3 &&
                          static_cast<size_t>(end) == word.size()) {
    } else {
        return false;
    }
    if (b > 0xFF || dev > 0x1F || fn > 7 || !std::isxdigit(static_cast<unsigned char>(word[0]))) return false;
    *domain = d;
    f->bus = b, f->device = dev, f->function = fn;
    return true;
}

std::string hex(unsigned v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
    return buf;
}

uint16_t le16(const std::array<uint8_t, kConfigSize>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// The offset of a data line ("OO: " or, past 0xff in lspci -xxxx, "OOO: "),
// or -1 when the line is none.
long data_offset(const std::string& line) {
    size_t colon = line.find(':');
    if (colon < 2 || colon > 4) return -1;
    if (!is_hex(line.substr(0, colon))) return -1;
    if (line.size() != colon + 1 && line[colon + 1] != ' ') return -1;
    return std::stol(line.substr(0, colon), nullptr, 16);
}

// The file's name in the comment line: no line break or control byte ends it early.
std::string comment_text(const std::string& s) {
    std::string out;
    for (char c : s) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    return out;
}

}  // namespace

bool import_dump(std::istream& in, const std::string& name, std::string& machine, std::string& error) {
    auto fail = [&](int line, const std::string& what) {
        error = name + ":" + std::to_string(line) + ": " + what;
        return false;
    };

    std::vector<DumpedFunction> fns;
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // What lspci -v adds between a header line and its data: indented lines.
        if (line[0] == '\t' || line[0] == ' ') {
            if (fns.empty()) return fail(lineno, "indented line before any function's header line");
            const std::string tag = "Kernel driver in use:";
            size_t at = line.find_first_not_of(" \t");
            if (at != std::string::npos && line.compare(at, tag.size(), tag) == 0) {
                std::string driver = line.substr(at + tag.size());
                driver.erase(0, driver.find_first_not_of(' '));
                if (sim::is_driver_name(driver)) fns.back().driver = driver;
            }
            continue;
        }
        // A data line: "OO: hh hh ...", offsets in order from 0.
        long at = data_offset(line);
        if (at >= 0) {
            if (fns.empty()) return fail(lineno, "data line before any function's header line");
            DumpedFunction& f = fns.back();
            size_t off = static_cast<size_t>(at);
            if (off != f.known) return fail(lineno, "expected the line of offset " + hex(unsigned(f.known), 2));
            if (off >= kConfigSize) return fail(lineno, "a line past the 4096 bytes of a configuration space");
            std::istringstream words(line.substr(line.find(':') + 1));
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
        if (!parse_header(line, &domain, &f))
            return fail(lineno,
                        "neither a function's header line nor a data line (lspci -x, -xxx or -xxxx output, "
                        "with or without -v and -n, is read)");
        if (domain != 0) return fail(lineno, "a machine file holds PCI domain 0000 only");
        for (const DumpedFunction& g : fns)
            if (g.bus == f.bus && g.device == f.device && g.function == f.function)
                return fail(lineno, "function dumped twice");
        f.line = lineno;
        fns.push_back(std::move(f));
    }
    for (const DumpedFunction& f : fns)
        if (f.known < 64) return fail(f.line, "the function's dump has fewer than 64 bytes (use lspci -x or -xxx)");

    std::string out = "# Made by kvx9306sim import from " + comment_text(name) + ".\n";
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
        if (!f.driver.empty()) out += "driver = " + f.driver + "\n";
        if (sim::is_controller_id(vendor, device, nullptr)) {
            if (f.known > LINK_STATUS_REG) out += "link_status = " + hex(b[LINK_STATUS_REG], 2) + "\n";
            else out += "# the dump stops before the link byte (0x92): lspci -xxx holds it\n";
            out +=
                "# A dump holds the configuration header only: not the flash part, its contents,\n"
                "# the running firmware version, the chip byte or the internal registers.\n"
                "# These are the simulation's defaults (a blank 128 KB part, ROM file BB-DD-F.rom).\n"
                "flash_id = c2 20 11\nflash_size = 128K\nfw_version = 00 00 00 00 00 00\n";
        }
    }
    machine = std::move(out);
    return true;
}

}  // namespace twin
