// SPDX-License-Identifier: GPL-2.0-or-later
// Small machine-file and image helpers shared by the end-to-end tests: the
// simulated machine in a folder (Bench) for KVX9306FWDL's and kvx9306's runs.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fw_images.h"
#include "tests/support/machine_file.h"
#include "tests/support/run.h"

namespace fwmachine {

const std::string kTitle = "\nKVX9306Firmware Update Tool V1.2.3.3\n\n";

// One controller (or other function) of the simulated machine.
struct Ctl {
    std::string bdf = "03:00.0";
    uint16_t vendor = 0x1E4C;
    uint16_t device = 0x6070;
    std::string flash_id = "c2 20 13";  // MX25x4006E, 512 KB
    uint32_t flash_size = 0x80000;
    std::string extra;  // further "key = value" lines
};

inline bool is_controller(const Ctl& c) {
    return c.vendor == 0x1E4C && (c.device >> 8 == 0x60 || c.device >> 8 == 0x70);
}

inline std::string rom_name(const Ctl& c) { return testsupport::default_rom_name(c.bdf); }

inline std::string machine(const std::vector<Ctl>& ctls) {
    std::string m;
    for (const Ctl& c : ctls) {
        std::string more;
        if (is_controller(c))
            more = "flash_id = " + c.flash_id + "\nflash_size = " + std::to_string(c.flash_size) +
                   "\nrom = " + rom_name(c) + "\n";
        m += testsupport::pci_section(c.bdf, c.vendor, c.device, more + c.extra);
    }
    return m;
}

inline std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

inline std::string host_line(int n, int bus, char end) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%d > Bus:0x%02X Device:0x00 Function:0x00%c", n, bus, end);
    return buf;
}

// A machine in a temporary folder: ROM files pre-filled, runs with KVX_SIM.
struct Bench {
    testsupport::TempDir dir;
    std::vector<Ctl> ctls;

    explicit Bench(std::vector<Ctl> c, uint8_t fill = 0xFF) : ctls(std::move(c)) {
        dir.write("machine.ini", machine(ctls));
        for (const Ctl& k : ctls)
            if (is_controller(k))
                dir.write(rom_name(k), std::string(k.flash_size, static_cast<char>(fill)));
    }
    testsupport::RunResult run(const std::vector<std::string>& args,
                               std::map<std::string, std::string> env = {}) const {
        env["KVX_SIM"] = dir.file("machine.ini");
        return testsupport::run("KVX9306FWDL", args, dir.path(), env);
    }
    // Another of our programs on the same machine.
    testsupport::RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                                       std::map<std::string, std::string> env = {}) const {
        env["KVX_SIM"] = dir.file("machine.ini");
        return testsupport::run(program, args, dir.path(), env);
    }
    // kvx9306 on the same machine, its requests traced to the file "trace"
    // unless `env` names another KVX_SIM_TRACE ("" for none).
    testsupport::RunResult companion(const std::vector<std::string>& args,
                                     std::map<std::string, std::string> env = {}) const {
        env["KVX_SIM"] = dir.file("machine.ini");
        if (env.count("KVX_SIM_TRACE") == 0)
            env["KVX_SIM_TRACE"] = dir.file("trace");
        else if (env["KVX_SIM_TRACE"].empty())
            env.erase("KVX_SIM_TRACE");
        return testsupport::run("kvx9306", args, dir.path(), env);
    }
    std::string rom(size_t i) const { return dir.read(rom_name(ctls[i])); }
    void set_rom(size_t i, const std::string& content) const { dir.write(rom_name(ctls[i]), content); }
    std::string trace() const { return dir.exists("trace") ? dir.read("trace") : ""; }
    void clear_trace() const { dir.write("trace", ""); }
};

// Number of READ_MEMORY requests that controller `bdf` carried out up to and
// including the last one at `addr`, from a KVX_SIM_TRACE file (0 if none).
inline int read_index_of_last(const std::string& trace, const std::string& bdf, uint32_t addr) {
    std::istringstream in(trace);
    std::string line;
    int n = 0, found = 0;
    while (std::getline(in, line)) {
        if (line.rfind(bdf + " READ_MEMORY ", 0) != 0) continue;
        ++n;
        auto at = line.find("addr=");
        if (at != std::string::npos && std::strtoul(line.c_str() + at + 5, nullptr, 16) == addr) found = n;
    }
    return found;
}

}  // namespace fwmachine
