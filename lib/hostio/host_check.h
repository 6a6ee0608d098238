// SPDX-License-Identifier: GPL-2.0-or-later
// The check of a host after its ROM was written: the whole part read back
// against the planned ROM, and the copy the controller boots (offset 0)
// examined as an image of the family and version written. Reads only.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/host.h"
#include "lib/spirom/rom_plan.h"

namespace hostio {

enum class HostCheckItem : uint8_t {
    rom,        // the whole part as planned
    boot_copy,  // the image at offset 0 passes the image checks, of the family and version written
    kept,       // the back end kept the change (a simulated ROM file that cannot be written does not)
};
const char* host_check_name(HostCheckItem item);  // "rom", "boot_copy", "kept"

struct HostCheckLine {
    HostCheckItem item = HostCheckItem::rom;
    bool passed = false;
    std::string detail;  // what was found where it failed
};

struct HostCheck {
    std::vector<HostCheckLine> lines;          // in the order they ran
    std::optional<uint32_t> first_difference;  // ROM address where the part differs from the plan
    bool passed() const;
    // "the ROM read back differs from the planned ROM" and the like:
    // the first failed line's sentence, empty when every line passed.
    std::string failure() const;
};

struct HostExpectation {
    std::span<const uint8_t> planned;  // the whole part as the write leaves it
    // The ranges of `planned` that are known (empty: all of it). An update
    // that did not read the part first knows only what it erased and wrote.
    std::span<const RomRange> known;
    // The image the controller boots (offset 0) must hold; none where the
    // planned ROM holds no valid image there (a backup of a blank card).
    struct BootCopy {
        uint8_t family = 0;                // its fw_type
        std::array<uint8_t, 6> version{};
    };
    std::optional<BootCopy> boot;
};

// What `rom` holds at offset 0 as the boot copy to expect, when it is a valid image.
std::optional<HostExpectation::BootCopy> boot_copy_of(std::span<const uint8_t> rom);

// Reads the whole part (`rom_size` bytes) and checks it against `expect`.
HostCheck check_host_after_write(const KvxHost& h, uint32_t rom_size, const HostExpectation& expect);

}  // namespace hostio
