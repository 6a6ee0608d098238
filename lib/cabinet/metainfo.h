// SPDX-License-Identifier: GPL-2.0-or-later
// The metainfo of a firmware cabinet (AppStream's firmware component, as
// fwupd and the LVFS read it): read with bounds, and written, with libxml2.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cab {

constexpr size_t METAINFO_MAX = 256 * 1024;

// One <requires> child.
struct Requirement {
    enum class Kind { firmware_version, other_firmware, hardware, client } kind = Kind::firmware_version;
    std::string compare;  // eq ne lt le gt ge (fwupd's words)
    std::string version;  // for firmware_version and client
    std::string text;     // the element's text: a GUID, an ID, "bootloader"
};

struct Metainfo {
    std::string id, name, summary, description;
    std::string developer_name, metadata_license, project_license;
    std::string url;             // <url type="homepage">
    std::string update_contact;  // who hears of problems with the metainfo
    std::vector<std::string> provides;  // GUIDs of <firmware type="flashed">
    std::vector<Requirement> requires_;
    std::string version_format;  // LVFS::VersionFormat
    // The newest (first) release.
    std::string version, date, urgency, release_description;
    std::string payload;          // the file named by the content checksum
    std::string content_sha256;   // lower-case hex
    std::optional<uint64_t> installed_size;
};

// Parses `xml` (at most METAINFO_MAX bytes, no network, no DTD, no entity
// expansion). Returns false with `error` when it is no XML, no firmware
// component, or lacks what an update needs (a provided GUID, a release with
// a version and a content SHA-256).
bool metainfo_parse(std::string_view xml, Metainfo& out, std::string& error);

// The metainfo document for `m`, UTF-8, indented.
std::string metainfo_build(const Metainfo& m);

}  // namespace cab
