// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

// The command line of kvx9306img cab IMAGE -o FILE.cab [options]: what was
// given, as given; cmd_cab checks the values.
struct CabArgs {
    std::optional<std::string> image, output, id, name, summary, version, urgency, release_notes,
        requires_version, vendor, license, date, sign_cert, sign_key, homepage, update_contact;
    std::vector<std::string> subsys;
};

int cmd_cab(const CabArgs& a);

// kvx9306img metadata DIR -o FILE [--base-uri URI] [--sign-cert PEM --sign-key PEM].
struct MetadataArgs {
    std::optional<std::string> dir, output, base_uri, sign_cert, sign_key;
};
int cmd_metadata(const MetadataArgs& a);
// Shows a cabinet's metainfo, then its payload's fields with `image_info`;
// the exit status is the payload's (1 also for a cabinet that fails its checks).
int cab_info(const std::string& path, const std::vector<uint8_t>& bytes,
             int (*image_info)(const std::vector<uint8_t>&));
