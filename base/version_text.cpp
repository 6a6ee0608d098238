// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/version_text.h"

#include <cstdio>

std::string version_text(std::span<const uint8_t, 6> v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x_%02x_%02x_%02x", v[0], v[1], v[2], v[3], v[4], v[5]);
    return buf;
}
