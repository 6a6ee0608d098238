// SPDX-License-Identifier: GPL-2.0-or-later
// The hosts a run works on: every supported controller, or the named ones.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "programs/kvx9306/device/device.h"
#include "programs/kvx9306/document/report.h"

namespace companion {

// [DDDD:]BB:DD.F as given with -d.
struct Address {
    uint32_t domain, bus, device, function;
};

// A named device that is not a supported controller ends the run (exit 3);
// so does a machine without any, unless `none_is_an_answer` (the run then
// reports the empty list).
int select_targets(const std::vector<Address>& named, bool none_is_an_answer, Report& r, std::vector<Target>& out);

// DDDD:BB:DD.F of each address.
std::vector<std::string> address_names(const std::vector<Address>& named);

}  // namespace companion
