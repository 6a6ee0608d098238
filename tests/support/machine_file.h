// SPDX-License-Identifier: GPL-2.0-or-later
// The one writer of simulated-machine files for tests and benchmarks.
#pragma once
#include <cstdint>
#include <string>

namespace testsupport {

// One "[pci BB:DD.F]" section: vendor and device, then `more` ("key = value"
// lines) as given, ended with a line feed.
std::string pci_section(const std::string& bdf, uint16_t vendor, uint16_t device, const std::string& more = "");

// A supported controller's section (vendor 0x1E4C).
inline std::string controller_section(const std::string& bdf, uint16_t device, const std::string& more = "") {
    return pci_section(bdf, 0x1E4C, device, more);
}

// The ROM file name the simulation uses by default for a function: BB-DD-F.rom.
std::string default_rom_name(const std::string& bdf);

}  // namespace testsupport
