// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/image/update_image.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "programs/kvx9306/device/device.h"
#include "programs/kvx9306/state/sha256.h"
#include "base/fifo_open.h"
#include "lib/image/config_file.h"
#include "lib/image/customize.h"
#include "lib/image/fw_image.h"
#include "lib/image/image_file.h"
#include "lib/image/test_image.h"
#include "lib/spirom/update.h"

namespace companion {

namespace {

const char* check_text(const FwImageInfo& info) {
    switch (info.failed) {
        case FwCheck::cfg_signature: return "no configuration signature";
        case FwCheck::cfg_sum: return "configuration block checksum wrong";
        case FwCheck::cfg_crc: return "configuration block CRC wrong";
        case FwCheck::fw_signature: return "firmware signature wrong";
        case FwCheck::code_sum: return "code checksum wrong";
        case FwCheck::code_crc: return "code CRC wrong";
        case FwCheck::truncated: return "image truncated";
        case FwCheck::none: break;
    }
    return "invalid";
}

}  // namespace

bool load_image(const std::string& path, const std::string& config, Image& image, std::string& error) {
    ImageFile file = image_file_read(path);
    if (file.result != ImageRead::ok) {
        error = file.why;
        return false;
    }
    return load_image_bytes(std::move(file.bytes), path, config, image, error);
}

bool load_image_bytes(std::vector<uint8_t> bytes, const std::string& path, const std::string& config, Image& image,
                      std::string& error) {
    FwImageInfo info;
    if (fw_image_examine(bytes.data(), static_cast<uint32_t>(bytes.size()), &info) < 0 || !info.has_version) {
        error = path + ": not a valid firmware image (" + check_text(info) + ")";
        return false;
    }
    image.family = info.fw_type;
    image.given_sha256 = sha256_hex(bytes);
    image.test_image = test_image_marked(bytes.data(), static_cast<uint32_t>(bytes.size()), info);
    std::memcpy(image.version.data(), info.version, 6);

    if (!config.empty() && info.fw_type == DEVICE_TYPE_607) {
        // The name as given only (no other case), and read once: a FIFO has one writer.
        if (::access(config.c_str(), R_OK) != 0 || cfg_load_file(config.c_str()) != 1) {
            error = config + ": " + cfg_error_text(errno);
            return false;
        }
        const uint32_t entries = custom_entry_count(g_cfg.cfg_id_entries);
        CustomFit fit = custom_image_fit(bytes.data(), static_cast<uint32_t>(bytes.size()), entries);
        if (fit != CustomFit::ok) {
            error = path + ": cannot be customised from " + config +
                    (fit == CustomFit::too_large ? " (too large for a 64 KB image)" : " (incomplete)");
            return false;
        }
        std::vector<uint8_t> custom(CUSTOM_IMAGE_SIZE);
        CustomSums sums{};
        custom_build_image(bytes.data(), g_cfg.cfg_id_entries, custom.data(), &sums);
        custom.resize(custom_write_length(custom.data(), static_cast<uint32_t>(bytes.size())));
        bytes = std::move(custom);
        image.customised = true;
    }
    image.bytes = std::move(bytes);
    return true;
}

std::vector<Placement> image_placements(uint32_t image_size, uint32_t rom_size) {
    std::vector<Placement> p{{0, image_size}};
    if (update_writes_second_copy(rom_size, image_size)) p.push_back({image_size, image_size});
    return p;
}

}  // namespace companion
