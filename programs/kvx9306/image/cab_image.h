// SPDX-License-Identifier: GPL-2.0-or-later
// Updates and verifies from a firmware cabinet: the archive's own checks
// refuse the run; the checks against a host (its GUIDs, the cabinet's
// requirements) make that host one that cannot take the image.
#pragma once
#include <string>

#include "programs/kvx9306/image/update_image.h"
#include "programs/kvx9306/document/report.h"

namespace companion {

// A cabinet by its name (*.cab) or its first bytes.
bool is_cabinet(const std::string& path);

// Reads, checks and unpacks the cabinet, then loads its payload as an image
// file (customised from `config` as an image would be). `trust_dir` (may be
// empty) holds the keys and certificates a signature must verify against.
bool load_cabinet(const std::string& path, const std::string& trust_dir, const std::string& config, Image& image,
                  std::string& error);

// Why this host cannot take the cabinet's image, or empty when it can.
std::string cabinet_obstacle(const CabinetFacts& c, const HostResult& h);

}  // namespace companion
