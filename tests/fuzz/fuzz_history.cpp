// SPDX-License-Identifier: GPL-2.0-or-later
// The history kvx9306 keeps in its state folder: a file of any content is
// read whole (at most the bound of entries) or refused with its reason.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "programs/kvx9306/state/history.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string state = fuzz::scratch_folder();
    {
        std::ofstream out(state + "/history.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::vector<companion::HistoryEntry> entries;
    std::string why;
    const bool read = companion::history_read(state, entries, why);
    if (read ? entries.size() > companion::kHistoryMax : (why.empty() || !entries.empty())) std::abort();
    return 0;
}
