// SPDX-License-Identifier: GPL-2.0-or-later
// A cabinet's metainfo: read, and what was read written and read back the same.
#include <cstdlib>
#include <string_view>

#include "lib/cabinet/metainfo.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    cab::Metainfo m;
    std::string error;
    const bool ok = cab::metainfo_parse(std::string_view(reinterpret_cast<const char*>(data), size), m, error);
    if (ok != error.empty()) std::abort();
    if (!ok) return 0;
    cab::Metainfo again;
    if (!cab::metainfo_parse(cab::metainfo_build(m), again, error)) std::abort();
    if (again.provides != m.provides || again.version != m.version || again.content_sha256 != m.content_sha256 ||
        again.installed_size != m.installed_size || again.payload != m.payload ||
        again.requires_.size() != m.requires_.size())
        std::abort();
    return 0;
}
