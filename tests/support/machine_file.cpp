// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/machine_file.h"

#include <cstdio>

namespace testsupport {

std::string pci_section(const std::string& bdf, uint16_t vendor, uint16_t device, const std::string& more) {
    char head[96];
    std::snprintf(head, sizeof head, "[pci %s]\nvendor = 0x%04x\ndevice = 0x%04x\n", bdf.c_str(), vendor, device);
    std::string s = head + more;
    if (!more.empty() && more.back() != '\n') s += '\n';
    return s;
}

std::string default_rom_name(const std::string& bdf) {
    std::string n = bdf;
    for (char& ch : n)
        if (ch == ':' || ch == '.') ch = '-';
    return n + ".rom";
}

}  // namespace testsupport
