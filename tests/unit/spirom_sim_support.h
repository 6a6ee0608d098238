// SPDX-License-Identifier: GPL-2.0-or-later
// Shared by the SPI ROM tests: machine files, ROM files and the request
// trace of the simulated machine.
#pragma once
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/machine_file.h"

namespace spiromtest {

struct Request {
    std::string bdf;
    std::string name;
    uint32_t space = 0, len = 0, addr = 0, d0 = 0, d1 = 0;
};

inline std::vector<Request> parse_trace(const std::string& text) {
    std::vector<Request> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        Request r;
        char bdf[16] = {}, name[40] = {};
        unsigned space = 0, len = 0, addr = 0, d0 = 0, d1 = 0;
        if (std::sscanf(line.c_str(), "%15s %39s space=0x%x len=%u addr=0x%x d0=0x%x d1=0x%x", bdf, name, &space, &len,
                        &addr, &d0, &d1) == 7) {
            out.push_back(Request{bdf, name, space, len, addr, d0, d1});
        }
    }
    return out;
}

inline std::vector<Request> only(const std::vector<Request>& all, const std::string& name) {
    std::vector<Request> out;
    for (const Request& r : all)
        if (r.name == name) out.push_back(r);
    return out;
}

inline bool has_stats_line(const std::string& trace) { return trace.find("stats ports=") != std::string::npos; }

// One controller section of a machine file.
struct Host {
    std::string bdf = "02:00.0";
    uint16_t device = 0x6070;
    std::string flash_id = "c2 20 11";
    unsigned flash_id_opcode = 0x9f;
    uint32_t flash_size = 0x20000;
    std::string rom;     // file name beside the machine file
    std::string extra;   // further lines
};

inline std::string machine_text(const std::vector<Host>& hosts) {
    std::string s;
    char buf[128];
    for (const Host& h : hosts) {
        std::snprintf(buf, sizeof buf, "flash_id = %s\nflash_id_opcode = 0x%x\nflash_size = 0x%x\n", h.flash_id.c_str(),
                      h.flash_id_opcode, h.flash_size);
        std::string more = buf;
        if (!h.rom.empty()) more += "rom = " + h.rom + "\n";
        s += testsupport::controller_section(h.bdf, h.device, more + h.extra);
    }
    return s;
}

inline std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A ROM of `size` bytes: `content` at offset 0 (and again at `copy_at` when
// non-zero), 0xFF elsewhere.
inline std::string rom_image(uint32_t size, const std::vector<uint8_t>& content, uint32_t copy_at = 0) {
    std::string rom(size, '\xff');
    for (size_t i = 0; i < content.size() && i < size; ++i) rom[i] = static_cast<char>(content[i]);
    if (copy_at)
        for (size_t i = 0; i < content.size() && copy_at + i < size; ++i)
            rom[copy_at + i] = static_cast<char>(content[i]);
    return rom;
}

}  // namespace spiromtest
