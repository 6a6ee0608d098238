// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306sim import: any dump it takes becomes a machine file that the
// simulated machine reads.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "programs/kvx9306sim/import.h"
#include "sim/machine_file.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::string machine, error;
    if (!twin::import_dump(in, "dump.txt", machine, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    const std::string& path = fuzz::as_file(reinterpret_cast<const uint8_t*>(machine.data()), machine.size());
    sim::MachineConfig config;
    if (!sim::parse_machine_file(path, config, error)) {
        std::fprintf(stderr, "the import made a machine file that does not load: %s\n%s", error.c_str(),
                     machine.c_str());
        std::abort();
    }
    return 0;
}
