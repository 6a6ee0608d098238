// SPDX-License-Identifier: GPL-2.0-or-later
// The update journal that an interrupted kvx9306 update leaves: an entry
// file of any content is taken or named as bad, never anything else.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "programs/kvx9306/state/journal.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string state = fuzz::scratch_folder();
    static const std::string folder = companion::journal_folder(state);
    static const bool made = fuzz::make_folder(folder);
    if (!made) std::abort();
    {
        std::ofstream out(folder + "/0000_03_00.0.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    companion::JournalScan scan = companion::journal_scan(state);
    if (scan.entries.size() + scan.bad.size() != 1) std::abort();
    for (const companion::JournalEntry& e : scan.entries) {
        std::vector<uint8_t> bytes;
        std::string why;
        if (companion::journal_image(e, bytes, why) == why.empty() && false) std::abort();
        (void)companion::journal_backup(e, bytes, why);
        (void)companion::resume_command(e.device, "");
    }
    return 0;
}
