// SPDX-License-Identifier: GPL-2.0-or-later
// A remote's metadata: read, and what was read written and read back the
// same; the same bytes as a JCat file of a metadata file.
#include <cstdlib>
#include <string_view>

#include "lib/cabinet/metadata.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    cab::Metadata m;
    std::string error, signer;
    const std::span<const uint8_t> bytes(data, size);
    // As a JCat file: it never vouches for bytes whose SHA-256 it does not give.
    if (cab::jcat_check_file(bytes, "firmware.xml.gz", std::span<const uint8_t>(), "", signer, error) !=
        error.empty())
        std::abort();
    error.clear();
    std::vector<uint8_t> inflated;
    if (cab::gunzip_bytes(bytes, 1 << 20, inflated, error) && inflated.size() > (1 << 20)) std::abort();
    error.clear();
    const bool ok = cab::metadata_parse(std::string_view(reinterpret_cast<const char*>(data), size), m, error);
    if (ok != error.empty()) std::abort();
    if (!ok) return 0;
    if (m.components.size() > cab::METADATA_COMPONENTS_MAX) std::abort();
    cab::Metadata again;
    if (!cab::metadata_parse(cab::metadata_build(m), again, error)) std::abort();
    if (again.components.size() != m.components.size()) std::abort();
    for (size_t i = 0; i < m.components.size(); ++i) {
        const cab::MetaComponent &a = m.components[i], &b = again.components[i];
        if (a.provides != b.provides || a.releases.size() != b.releases.size() ||
            a.requires_.size() != b.requires_.size())
            std::abort();
        for (size_t k = 0; k < a.releases.size(); ++k)
            if (a.releases[k].version != b.releases[k].version ||
                a.releases[k].container_sha256 != b.releases[k].container_sha256 ||
                a.releases[k].location != b.releases[k].location)
                std::abort();
    }
    return 0;
}
