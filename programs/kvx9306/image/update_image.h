// SPDX-License-Identifier: GPL-2.0-or-later
// The image an update writes: the file, validated, customised from a
// configuration file for the 607 family, and the ROM it leaves behind.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace companion {

// What a firmware cabinet says about the hosts it is for (cab_image.h).
struct CabinetFacts {
    std::string file;
    std::vector<std::string> provides;  // GUIDs
    struct Condition {
        std::string element;  // firmware, hardware, id
        std::string compare, version, text;
    };
    std::vector<Condition> requires_;
    bool jcat_checksum = false, signature_checked = false;
    std::string signer;
    std::string sha256;  // of the cabinet file
};

struct Image {
    std::vector<uint8_t> bytes;  // what the section update is handed
    uint8_t family = 0xFF;
    std::array<uint8_t, 6> version{};
    bool customised = false;
    bool test_image = false;  // made by kvx9306img build: no working firmware
    std::string given_sha256;  // of the image (a cabinet's payload) as given, before any customising
    std::optional<CabinetFacts> cabinet;  // when the image came in a cabinet
};

// Loads and validates `path`; with `config` (may be empty) a 607-family image
// is customised from that file as the update command does. On failure
// returns false with a message for the user.
bool load_image(const std::string& path, const std::string& config, Image& image, std::string& error);
// The same for bytes already read; `name` names them in messages.
bool load_image_bytes(std::vector<uint8_t> bytes, const std::string& name, const std::string& config, Image& image,
                      std::string& error);

// The ROM ranges an update of `image_size` bytes writes on a part of
// `rom_size` bytes: the image at 0 and, where there is room, its second copy.
struct Placement {
    uint32_t address;
    uint32_t size;
};
std::vector<Placement> image_placements(uint32_t image_size, uint32_t rom_size);

}  // namespace companion
