// SPDX-License-Identifier: GPL-2.0-or-later
// 9306FW.CFG, and the customised image built from what it sets.
#include <cstdlib>
#include <vector>

#include "lib/image/config_file.h"
#include "lib/image/customize.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    cfg_reset();
    // Read whole, unless past its bound.
    if (cfg_load_file(fuzz::as_file(data, size).c_str()) != (size <= CFG_FILE_MAX ? 1 : 0)) std::abort();
    uint8_t expected[10];
    cfg_get_expected_values(expected);
    (void)cfg_newfile_enabled();
    (void)custom_entry_count(g_cfg.cfg_id_entries);
    return 0;
}
