// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/cabinet/device_ids.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdio>

namespace devids {

namespace {

// RFC 4122 appendix C: the name space of fully qualified domain names.
constexpr std::array<uint8_t, 16> kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

std::string id_text(const char* fmt, const PciIdentity& p, bool subsys, bool rev) {
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, fmt, p.vendor, p.device);
    if (subsys) n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "&SUBSYS_%04X%04X",
                                   p.subsystem_vendor, p.subsystem);
    if (rev) std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "&REV_%02X", p.revision);
    return buf;
}

}  // namespace

std::string guid_from_instance_id(const std::string& text) {
    std::array<uint8_t, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, kDnsNamespace.data(), kDnsNamespace.size()) == 1 &&
              EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 && EVP_DigestFinal_ex(ctx, md.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || len < 16) return {};
    md[6] = static_cast<uint8_t>((md[6] & 0x0F) | 0x50);  // version 5
    md[8] = static_cast<uint8_t>((md[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char out[40];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", md[0],
                  md[1], md[2], md[3], md[4], md[5], md[6], md[7], md[8], md[9], md[10], md[11], md[12], md[13],
                  md[14], md[15]);
    return out;
}

std::vector<InstanceId> pci_instance_ids(const PciIdentity& p) {
    const char* base = "PCI\\VEN_%04X&DEV_%04X";
    std::vector<std::string> ids = {id_text(base, p, false, false), id_text(base, p, false, true)};
    if (p.subsystem_vendor != 0 && p.subsystem != 0) {
        ids.push_back(id_text(base, p, true, false));
        ids.push_back(id_text(base, p, true, true));
    }
    std::vector<InstanceId> out;
    for (std::string& id : ids) out.push_back({id, guid_from_instance_id(id)});
    return out;
}

bool looks_like_guid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace devids
