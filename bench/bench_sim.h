// SPDX-License-Identifier: GPL-2.0-or-later
// What the simulated-machine benchmarks share: a machine file in a private
// folder, a fresh trace per run with the one controller made current
// without a bus scan, and the trace's stats line.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/pci/host_table.h"
#include "platform/platform.h"

namespace benchsim {

// The one controller of every benchmark machine.
inline const KvxHost kHost{1, 0, 0, 0};

struct TraceStats {
    double ports = 0, requests = 0, vtime_us = 0;
};

struct SimBench {
    std::string program;
    std::string dir;
    std::string machine_file;
    int trace_no = 0;
};

// Writes the machine file (whose controller is at 01:00.0) into a new folder.
inline void make(SimBench& b, const std::string& program, const std::string& machine_text) {
    b.program = program;
    std::string tmpl = "/tmp/" + program + ".XXXXXX";
    b.dir = mkdtemp(tmpl.data()) ? tmpl : "/tmp";
    b.machine_file = b.dir + "/machine.ini";
    std::ofstream(b.machine_file) << machine_text;
}

// Starts the machine with a fresh trace and makes 01:00.0 current; the
// trace's path, or "" when the machine did not start.
inline std::string start(SimBench& b) {
    std::string trace = b.dir + "/trace" + std::to_string(++b.trace_no) + ".txt";
    setenv("KVX_SIM", b.machine_file.c_str(), 1);
    setenv("KVX_SIM_TRACE", trace.c_str(), 1);
    if (platform_start(b.program.c_str()) != 0) return "";
    host_table_reset();
    host_assign(1, 0, 0);
    return trace;
}

// The stats line of a finished run's trace; the trace is removed.
inline TraceStats stats_of(const std::string& trace) {
    TraceStats s;
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long p = 0, r = 0, v = 0;
        if (std::sscanf(line.c_str(), "stats ports=%llu requests=%llu vtime_us=%llu", &p, &r, &v) == 3)
            s = TraceStats{double(p), double(r), double(v)};
    }
    std::remove(trace.c_str());
    return s;
}

// Removes the folder with the machine file and `files` beside it.
inline void cleanup(const SimBench& b, std::initializer_list<const char*> files) {
    std::remove(b.machine_file.c_str());
    for (const char* f : files) std::remove((b.dir + "/" + f).c_str());
    rmdir(b.dir.c_str());
}

}  // namespace benchsim
