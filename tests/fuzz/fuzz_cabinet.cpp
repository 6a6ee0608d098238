// SPDX-License-Identifier: GPL-2.0-or-later
// A whole firmware cabinet as kvx9306 and kvx9306img info read it: the
// archive, its metainfo, its JCat; what is accepted holds the payload its
// metainfo describes.
#include <cstdlib>
#include <span>

#include "lib/cabinet/cabinet.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    cab::Loaded c;
    std::string error;
    const bool ok = cab::cab_load(std::span<const uint8_t>(data, size), "", c, error);
    if (ok != error.empty()) std::abort();
    if (ok && cab::sha256_hex(c.payload) != c.meta.content_sha256) std::abort();
    return 0;
}
