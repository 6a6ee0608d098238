// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/document/json_text.h"
#include "programs/kvx9306/state/backup_side.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "programs/kvx9306/state/backup_file.h"
#include "programs/kvx9306/state/journal.h"
#include "programs/kvx9306/state/sha256.h"
#include "programs/kvx9306/state/state_dir.h"
#include "lib/spirom/flashrom_chips.h"
#include "base/family.h"

namespace companion {

namespace {
using ojson = nlohmann::ordered_json;
}

std::string side_file_of(const std::string& backup) { return backup + ".json"; }

namespace {

// The side file of the backup `h.backup`.
std::string side_text(const HostResult& h) {
    const std::string& path = h.backup->path;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char id[8], flash[16];
    std::snprintf(id, sizeof id, "0x%04x", h.target.device_id);
    std::snprintf(flash, sizeof flash, "%02x %02x %02x", h.flash->id[0], h.flash->id[1], h.flash->id[2]);
    ojson j;
    j["backup"] = name;
    j["device"] = device_name(h.target);
    j["vendor"] = "0x1e4c";
    j["device_id"] = id;
    j["family"] = family_name(h.target.family);
    j["flash_id"] = flash;
    j["part"] = h.flash->row->model;
    j["part_size"] = h.flash->size();
    // For a recovery with an external programmer: the chip as flashrom -c
    // names it, and its size there (docs/real-hardware.md).
    const FlashromChip chip = spirom_flashrom_chip(*h.flash->row);
    if (chip.name != nullptr) {
        j["flashrom_chip"] = chip.name;
        j["flashrom_chip_size"] = chip.kib * 1024;
    } else {
        j["flashrom_chip"] = nullptr;
        j["flashrom_chip_size"] = nullptr;
    }
    j["firmware_version"] = h.version ? version_text(*h.version) : "unknown";
    j["sha256"] = h.backup->sha256;
    j["size"] = h.backup->size;
    j["time"] = utc_stamp("%Y-%m-%dT%H:%M:%SZ");
    return json_dump(j, 2) + "\n";
}

}  // namespace

bool save_backup_files(HostResult& h, const std::string& dir, std::span<const uint8_t> rom, std::string& error) {
    const BackupFile file{"", sha256_hex(rom), static_cast<uint32_t>(rom.size())};
    const std::string path = write_backup(
        dir, device_name(h.target), h.version ? version_text(*h.version) : "unknown", rom,
        [&](const std::string& named) {
            h.backup = file;
            h.backup->path = named;
            return side_text(h);
        },
        error);
    if (path.empty()) {
        h.backup.reset();
        return false;
    }
    h.backup = file;
    h.backup->path = path;
    return true;
}

bool read_backup_side(const std::string& backup, BackupSide& s, std::vector<uint8_t>& bytes, std::string& why) {
    const std::string path = side_file_of(backup);
    std::vector<uint8_t> text;
    if (!read_whole_file(path, text, why, 1u << 20)) {
        why = "the backup's side file " + why;
        return false;
    }
    try {
        ojson j = json_parse_lossless(std::string(text.begin(), text.end()));
        s.backup = backup;
        s.device = j.at("device").get<std::string>();
        s.vendor = static_cast<uint16_t>(std::stoul(j.at("vendor").get<std::string>(), nullptr, 16));
        s.device_id = static_cast<uint16_t>(std::stoul(j.at("device_id").get<std::string>(), nullptr, 16));
        const std::string family = j.at("family").get<std::string>();
        const FamilyFacts* named = family_named(family);
        if (named == nullptr) throw std::runtime_error("\"family\" is neither 607 nor 708");
        s.family = named->device_type;
        unsigned a = 0, b = 0, c = 0;
        if (std::sscanf(j.at("flash_id").get<std::string>().c_str(), "%2x %2x %2x", &a, &b, &c) != 3)
            throw std::runtime_error("\"flash_id\" is not three bytes");
        s.flash_id = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)};
        s.part = j.at("part").get<std::string>();
        s.part_size = json_integer<uint32_t>(j.at("part_size"));
        s.version = j.at("firmware_version").get<std::string>();
        s.sha256 = j.at("sha256").get<std::string>();
        s.time = j.at("time").get<std::string>();
        if (json_integer<uint32_t>(j.at("size")) != s.part_size) throw std::runtime_error("\"size\" is not the part's size");
    } catch (const std::exception& ex) {
        why = path + ": does not parse: " + ex.what();
        return false;
    }
    if (!read_whole_file(backup, bytes, why, 64u << 20)) return false;
    if (bytes.size() != s.part_size) {
        why = backup + ": holds " + std::to_string(bytes.size()) + " bytes, its side file says " +
              std::to_string(s.part_size);
        return false;
    }
    if (sha256_hex(bytes) != s.sha256) {
        why = backup + ": does not match the SHA-256 of its side file " + path;
        return false;
    }
    return true;
}

}  // namespace companion
