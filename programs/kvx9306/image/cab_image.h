// SPDX-License-Identifier: GPL-2.0-or-later
// Updates and verifies from a firmware cabinet: the archive's own checks
// refuse the run; the checks against a host (its GUIDs, the cabinet's
// requirements) make that host one that cannot take the image.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/cabinet/metadata.h"

#include "programs/kvx9306/image/update_image.h"
#include "programs/kvx9306/document/report.h"

namespace companion {

// A cabinet by its name (*.cab) or its first bytes.
bool is_cabinet(const std::string& path);

// Reads, checks and unpacks the cabinet, then loads its payload as an image
// file (customised from `config` as an image would be). `trust_dir` (may be
// empty) holds the keys and certificates a signature must verify against.
// With `container_sha256` (not empty) the file's bytes must have that
// SHA-256 before anything else of them is read.
bool load_cabinet(const std::string& path, const std::string& trust_dir, const std::string& config, Image& image,
                  std::string& error, const std::string& container_sha256 = "");

// Reads a remote's metadata (a file with its .jcat beside it, or a folder
// holding firmware.xml.gz) and checks its JCat (under `trust_dir`, its
// signature); `folder` is where its cabinets are.
bool load_metadata(const std::string& path, const std::string& trust_dir, cab::Metadata& md, std::string& folder,
                   std::string& error);

// "190218_01_02_03" (or 12 hex digits) as the six bytes of a version.
std::optional<std::array<uint8_t, 6>> version_bytes(const std::string& text);

// A metainfo's (or a metadata component's) requirements as kvx9306 checks them.
std::vector<CabinetFacts::Condition> conditions_of(const std::vector<cab::Requirement>& requires_);

// Why this host cannot take the cabinet's image, or empty when it can.
std::string cabinet_obstacle(const CabinetFacts& c, const HostResult& h);

}  // namespace companion
