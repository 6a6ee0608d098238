// SPDX-License-Identifier: GPL-2.0-or-later
// A backup's side file (BACKUP.json), read to restore the backup: any
// content is taken or refused with a reason, never anything else.
#include <cstdlib>
#include <fstream>
#include <string>

#include "programs/kvx9306/state/backup_side.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = fuzz::scratch_folder();
    static const std::string backup = folder + "/backup.bin";
    static const bool made = [] {
        std::ofstream b(backup, std::ios::binary);
        b << std::string(65536, '\xff');
        return b.good();
    }();
    if (!made) std::abort();
    {
        std::ofstream out(companion::side_file_of(backup), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    companion::BackupSide side;
    std::vector<uint8_t> bytes;
    std::string why;
    const bool ok = companion::read_backup_side(backup, side, bytes, why);
    if (ok != why.empty() && !ok) std::abort();  // a refusal always has its reason
    return 0;
}
