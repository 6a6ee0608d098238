// SPDX-License-Identifier: GPL-2.0-or-later
// SHA-256 through OpenSSL's EVP digests.
#include "programs/kvx9306/state/sha256.h"

#include <openssl/evp.h>

#include <cstdio>

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> out{};
    unsigned int length = 0;
    // EVP_Digest fails only when the library cannot allocate a context;
    // the all-zero digest then matches no file and shows as wrong.
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != out.size())
        out.fill(0);
    return out;
}

std::string sha256_hex(std::span<const uint8_t> data) {
    std::string hex;
    for (uint8_t b : sha256(data)) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}
