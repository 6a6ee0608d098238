// SPDX-License-Identifier: GPL-2.0-or-later
// An approved list: read from a file; every entry kept is a SHA-256.
#include <cstdlib>

#include "programs/kvx9306/image/approved.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    companion::ApprovalLists lists;
    std::string error;
    const bool ok = companion::approval_lists_load({fuzz::as_file(data, size)}, {}, lists, error);
    if (ok != error.empty()) std::abort();
    if (ok && !lists.any_approved) std::abort();
    for (const std::string& s : lists.approved)
        if (s.size() != 64 || s.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
    return 0;
}
