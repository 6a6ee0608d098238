// SPDX-License-Identifier: GPL-2.0-or-later
// The machine file of the simulated machine.
#include <cstdlib>

#include "sim/machine_file.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::MachineConfig config;
    std::string error;
    const bool ok = sim::parse_machine_file(fuzz::as_file(data, size), config, error);
    // Either a machine or the reason there is none, never both or neither.
    if (ok != error.empty()) std::abort();
    return 0;
}
