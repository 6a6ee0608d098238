// SPDX-License-Identifier: GPL-2.0-or-later
// The metadata document of a firmware remote, as the LVFS serves it
// (firmware.xml.gz, one component per cabinet), its JCat file, and the
// mirror's PULP_MANIFEST: written by kvx9306img, read with bounds by kvx9306.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cabinet/cabinet.h"
#include "lib/cabinet/metainfo.h"

namespace cab {

// The compressed file, its inflated XML, and what the XML may hold.
constexpr size_t METADATA_FILE_MAX = 8 * 1024 * 1024;
constexpr size_t METADATA_XML_MAX = 32 * 1024 * 1024;
constexpr size_t METADATA_COMPONENTS_MAX = 4096;
constexpr size_t METADATA_RELEASES_MAX = 256;   // in one component
constexpr size_t METADATA_LIST_MAX = 256;       // GUIDs, requirements in one component
constexpr int METADATA_DEPTH_MAX = 12;          // element nesting
// A metadata file's JCat: a few KB of gzip-compressed JSON.
constexpr size_t METADATA_JCAT_MAX = 1024 * 1024;

struct MetaRelease {
    std::string version, urgency;
    uint64_t timestamp = 0;
    std::string location;          // the cabinet's name (or URI)
    std::string container_sha256;  // of the cabinet file, lower-case hex
    std::string content_sha256;    // of the payload
    std::string payload;           // the payload's name in the cabinet
    std::optional<uint64_t> installed_size, download_size;
};

struct MetaComponent {
    std::string id, name, summary, developer_name, version_format;
    std::string description, metadata_license, project_license, url;  // as the cabinet gives them
    std::vector<std::string> provides;  // GUIDs, lower case
    std::vector<Requirement> requires_;
    std::vector<MetaRelease> releases;
};

struct Metadata {
    std::string origin;
    std::vector<MetaComponent> components;
};

// One cabinet of the folder, for the writer: its name, its bytes' SHA-256
// and size, and what it holds (checked by cab_load).
struct CabinetEntry {
    std::string filename;
    std::string sha256;
    uint64_t size = 0;
    Loaded loaded;
};

// The component of one cabinet; `base_uri` (may be empty) is put before the
// cabinet's name in its location.
MetaComponent metadata_component(const CabinetEntry& c, const std::string& base_uri);
// The document, UTF-8, indented.
std::string metadata_build(const Metadata& m);

// Parses the XML: no DOCTYPE or entity, no network, the bounds above. False
// with `error` on anything else than <components> of <component type="firmware">,
// a release without a version or with checksums that are no SHA-256.
bool metadata_parse(std::string_view xml, Metadata& out, std::string& error);

// gzip through GLib's zlib converter; gunzip bounded by `max` bytes out.
bool gzip_bytes(std::span<const uint8_t> in, std::vector<uint8_t>& out, std::string& error);
bool gunzip_bytes(std::span<const uint8_t> in, size_t max, std::vector<uint8_t>& out, std::string& error);

// A JCat file (gzip-compressed JSON) with one item `name`: the SHA-256 of
// `bytes` and, with `sign`, its PKCS#7 signature.
bool jcat_for_file(const std::string& name, std::span<const uint8_t> bytes, const std::optional<SignWith>& sign,
                   std::vector<uint8_t>& out, std::string& error);

// Checks the JCat file `jcat` (compressed) of the file `name` whose bytes are
// `bytes`: an item of that name whose SHA-256 is the bytes', and with
// `trust_dir` (may be empty) a signature of them by a key or certificate in
// that folder. `signer` names who signed.
bool jcat_check_file(std::span<const uint8_t> jcat, const std::string& name, std::span<const uint8_t> bytes,
                     const std::string& trust_dir, std::string& signer, std::string& error);

// Reads the metadata at `path` (the file, or a folder holding
// firmware.xml.gz) with its .jcat beside it, checks the JCat (and under
// `trust_dir` a trusted signature), inflates and parses it. `folder` is
// where the cabinets are looked for. False with `error` when any of it fails.
bool metadata_read(const std::string& path, const std::string& trust_dir, Metadata& out, std::string& folder,
                   std::string& error);

}  // namespace cab
