// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
#include <string>
#include <vector>

// kvx9306img cab IMAGE -o FILE.cab [options]
int cmd_cab(int argc, char** argv);
// Shows a cabinet's metainfo, then its payload's fields with `image_info`;
// the exit status is the payload's (1 also for a cabinet that fails its checks).
int cab_info(const std::string& path, const std::vector<uint8_t>& bytes,
             int (*image_info)(const std::vector<uint8_t>&));
