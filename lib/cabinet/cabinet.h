// SPDX-License-Identifier: GPL-2.0-or-later
// Firmware cabinets: the MS-CAB archive (libgcab) holding the payload, its
// metainfo and optionally a JCat file of checksums and signatures (libjcat).
// Reading is bounded and refuses, before anything is used, an archive that
// is damaged, unpacks too large, names a path outside itself, or whose
// payload does not match its metainfo or its JCat.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/cabinet/device_ids.h"
#include "lib/cabinet/metainfo.h"

namespace cab {

// A cabinet file: the payload may be a whole 1 MB part, and the archive may
// carry more than the payload (release notes, a JCat, other files).
constexpr size_t CAB_FILE_MAX = 8 * 1024 * 1024;
// All its files unpacked, by their declared sizes, checked before unpacking.
constexpr uint64_t CAB_UNPACKED_MAX = 16 * 1024 * 1024;
constexpr uint32_t CAB_FILES_MAX = 64;
// A JCat file is a few KB of gzip-compressed JSON: inflated here, to at most
// this, before libjcat reads it.
constexpr size_t JCAT_INFLATED_MAX = 1024 * 1024;

struct Member {
    std::string name;
    std::vector<uint8_t> bytes;
};

// True when the bytes start as an MS-CAB archive does.
bool looks_like_cabinet(std::span<const uint8_t> bytes);

// Unpacks every member into memory. False with `error` on a damaged archive,
// a member name that is absolute, holds "..", a backslash path or a control
// character, names twice the same file, or sizes over the bounds: declared
// sizes summed, and, before anything is inflated, where each member ends in
// its folder (what reaching it inflates).
bool cab_unpack(std::span<const uint8_t> archive, std::vector<Member>& members, std::string& error);

struct Loaded {
    Metainfo meta;
    std::string metainfo_name;
    std::vector<uint8_t> payload;
    std::string jcat_name;       // empty when the archive has none
    bool checksum_in_jcat = false;  // the JCat's SHA-256 of the payload was checked
    bool signature_checked = false;  // a signature verified against --trust
    std::string signer;              // who signed, as libjcat names it
};

// Reads and checks a cabinet already in memory: one metainfo, the payload it
// names, its SHA-256 and installed size, the JCat's checksums, and with
// `trust_dir` (may be empty) a signature of the payload by a key or
// certificate in that folder.
bool cab_load(std::span<const uint8_t> archive, const std::string& trust_dir, Loaded& out, std::string& error);

// The cabinet for `payload`: the archive with `meta` (whose checksum and size
// are filled in here), a JCat with the payload's SHA-256 and, with a
// certificate and key (PEM), its PKCS#7 signature.
struct SignWith {
    std::vector<uint8_t> cert, key;
};
bool cab_build(Metainfo meta, std::span<const uint8_t> payload, const std::vector<Member>& extra,
               const std::optional<SignWith>& sign, std::vector<uint8_t>& out, std::string& error);

std::string sha256_hex(std::span<const uint8_t> bytes);

// Reads a whole file of at most CAB_FILE_MAX bytes (a FIFO too).
bool cab_file_read(const std::string& path, std::vector<uint8_t>& out, std::string& error);

// The GUIDs a cabinet for a family provides: the plain instance ID of each
// of its device IDs or, given sub-IDs (sub-vendor << 16 | sub-system), only
// the SUBSYS instance IDs of those boards.
std::vector<devids::InstanceId> family_instance_ids(uint8_t family, const std::vector<uint32_t>& subsys);

}  // namespace cab
