// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/hosts/select.h"

#include <cstdio>
#include <set>

namespace companion {

namespace {

std::string address_name(const Address& a) {
    char name[20];
    std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", a.domain, a.bus, a.device, a.function);
    return name;
}

}  // namespace

int select_targets(const std::vector<Address>& named, bool none_is_an_answer, Report& r, std::vector<Target>& out) {
    if (named.empty()) {
        out = scan_targets();
        if (out.empty() && !none_is_an_answer) {
            r.error(std::nullopt, "no supported controller found");
            return EXIT_NO_DEVICE;
        }
        // An empty list is an answer, not an error; a person still hears it.
        if (out.empty()) std::fputs("kvx9306: no supported controller found\n", stderr);
        return EXIT_OK;
    }
    std::set<std::string> seen;
    int code = EXIT_OK;
    for (const Address& a : named) {
        const std::string name = address_name(a);
        if (!seen.insert(name).second) continue;
        if (a.domain != 0) {
            r.error(name, "no such device (only PCI domain 0000 is reachable)");
            code = EXIT_NO_DEVICE;
            continue;
        }
        uint32_t id = 0;
        auto t = probe_target({a.bus, a.device, a.function}, &id);
        if (t) {
            out.push_back(*t);
            continue;
        }
        char why[96];
        if (id == 0xFFFFFFFFu)
            std::snprintf(why, sizeof why, "no such device");
        else
            std::snprintf(why, sizeof why, "not a supported controller (%04x:%04x)", id & 0xFFFF, id >> 16);
        r.error(name, why);
        code = EXIT_NO_DEVICE;
    }
    if (code != EXIT_OK) out.clear();
    return code;
}

std::vector<std::string> address_names(const std::vector<Address>& named) {
    std::vector<std::string> names;
    for (const Address& a : named) names.push_back(address_name(a));
    return names;
}

}  // namespace companion
