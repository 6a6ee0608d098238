// SPDX-License-Identifier: GPL-2.0-or-later
// Shared by the SPI ROM tests: machine files, ROM files, the request trace
// of the simulated machine, and that machine run inside the test process.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "lib/pci/host_table.h"
#include "platform/platform.h"
#include "tests/support/machine_file.h"
#include "tests/support/run.h"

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

// One run of the simulated machine inside the test process, as the programs
// start it (KVX_SIM, KVX_SIM_TRACE): the machine file and the trace in a
// folder of its own.
class Session {
public:
    testsupport::TempDir dir;
    KvxHost host{};     // the first row, which start() selects
    std::string trace;  // the requests, once finished

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { finish(); }

    // Writes the machine file of `hosts` and starts the platform on it; the
    // host table is left empty.
    void begin(const std::vector<Host>& hosts) {
        dir.write("machine.ini", machine_text(hosts));
        setenv("KVX_SIM", dir.file("machine.ini").c_str(), 1);
        setenv("KVX_SIM_TRACE", dir.file("trace.txt").c_str(), 1);
        host_table_reset();
        g_tool_log.log_level = 0;
        running_ = platform_start("test") == 0;
        ASSERT_TRUE(running_);
    }
    // ... then finds the hosts and selects the first, with the log at `level`.
    void start(const std::vector<Host>& hosts, int level = 0) {
        begin(hosts);
        if (!running_) return;
        host_table_refresh();
        ASSERT_GE(host_count(), 1);
        ASSERT_EQ(host_select(0), KVXT_SUCCESS);
        host = *host_at(0);
        g_tool_log.log_level = level;
    }

    // Ends the run (the ROM files are written back) and returns the
    // requests; once more returns them again.
    std::vector<Request> finish() {
        if (running_) {
            g_tool_log.log_level = 0;
            platform_finish();
            unsetenv("KVX_SIM");
            unsetenv("KVX_SIM_TRACE");
            host_table_reset();
            running_ = false;
            trace = dir.exists("trace.txt") ? dir.read("trace.txt") : "";
        }
        return parse_trace(trace);
    }

private:
    bool running_ = false;
};

}  // namespace spiromtest
