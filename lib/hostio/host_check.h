// SPDX-License-Identifier: GPL-2.0-or-later
// The check of a host after its ROM was written and the controller reset:
// it answers the mailbox again within a bound, the whole part read back
// equals the planned ROM, the copy the controller boots (offset 0) is an
// image of the family and version written, the back end kept the change,
// the controller runs that version with its vendor and device IDs unchanged
// and the sub-system IDs the image sets. Reads only.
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
    mailbox,    // the controller answers again after its reset, within kHostBackBoundMs
    rom,        // the whole part as planned
    boot_copy,  // the image at offset 0 passes the image checks, of the family and version written
    kept,       // the back end kept the change (a simulated ROM file that cannot be written does not)
    running_version,  // the version the controller runs is the boot copy's
    ids,              // vendor and device IDs as before the write
    subsystem_ids,    // the sub-system IDs the boot copy's configuration table sets
    driver,           // the kernel driver bound before the write is bound again (once the run lets it go)
};
// "mailbox", "rom", "boot_copy", "kept", "running_version", "ids", "subsystem_ids", "driver"
const char* host_check_name(HostCheckItem item);

// How long a controller may take to answer again after its reset.
constexpr uint32_t kHostBackBoundMs = 5000;

struct HostCheckLine {
    HostCheckItem item = HostCheckItem::rom;
    bool passed = false;
    std::string detail;  // what was found where it failed
};

struct HostCheck {
    std::vector<HostCheckLine> lines;          // in the order they ran
    std::optional<uint32_t> first_difference;  // ROM address where the part differs from the plan
    std::optional<uint32_t> back_after_ms;     // how long the controller took to answer again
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
    // The IDs the function had before the write (configuration offsets 0 and 2).
    uint16_t vendor_id = 0, device_id = 0;
};

// What `rom` holds at offset 0 as the boot copy to expect, when it is a valid image.
std::optional<HostExpectation::BootCopy> boot_copy_of(std::span<const uint8_t> rom);

// Waits for the controller to answer, reads the whole part (`rom_size`
// bytes) and checks it against `expect`; the running version, IDs and
// sub-system IDs where `expect.boot` names the image.
HostCheck check_host_after_write(const KvxHost& h, uint32_t rom_size, const HostExpectation& expect);

// After the drivers the run unbound are bound again: the driver bound
// before the write (`before`) is the one bound now.
HostCheckLine check_driver_back(const KvxHost& h, const std::string& before);

}  // namespace hostio
