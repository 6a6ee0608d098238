// What the companion asks of one controller, over the tool's own routines.
// Every routine names the host it acts on.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fwtool/core/host.h"
#include "fwtool/core/status.h"
#include "fwtool/spirom/spi_models.h"

namespace companion {

// A supported controller found on the bus (its IDs checked before it is used).
struct Target {
    uint8_t bus = 0, device = 0, function = 0;
    uint16_t device_id = 0;
    uint8_t family = 0xFF;  // DeviceType: 0 (607), 1 (708)
    KvxHost host() const { return KvxHost{bus, device, function, family}; }
};

std::string device_name(uint8_t bus, uint8_t device, uint8_t function);  // 0000:BB:DD.F
inline std::string device_name(const Target& t) { return device_name(t.bus, t.device, t.function); }
const char* family_name(uint8_t family);  // "607", "708"

// Every supported controller on buses 0-255, in bus, device, function order.
std::vector<Target> scan_targets();
// The function at that address as a target, when it is a supported controller;
// only configuration reads reach it otherwise.
std::optional<Target> probe_target(uint8_t bus, uint8_t device, uint8_t function, uint32_t* id_dword);

uint8_t read_link_byte(const Target& t);
kvx_status read_fw_version(const Target& t, std::array<uint8_t, 6>& version);
kvx_status read_subsystem_ids(const Target& t, uint16_t* svid, uint16_t* ssid);
kvx_status read_chip_byte(const Target& t, uint8_t* byte);  // at the family's CHIPTYPE_ADDR

// Identifies the flash part without changing its write protection.
struct FlashPart {
    const SpiModel* row = nullptr;
    std::array<uint8_t, 3> id{};  // as the part answered
    uint32_t size() const { return static_cast<uint32_t>(row->size_4k) * 4096u; }
    uint32_t sector() const { return static_cast<uint32_t>(row->sector_4k) * 4096u; }
};
std::optional<FlashPart> identify_flash(const Target& t);

// Reads ROM bytes in steps; `progress` (may be empty) gets the bytes done so far.
using Progress = std::function<void(uint32_t done, uint32_t total)>;
kvx_status read_rom(const Target& t, uint32_t offset, std::span<uint8_t> out, const Progress& progress);

// Prepares the ROM (write protection cleared) and writes the image through the
// section update, which protects the ROM again and resets the controller.
kvx_status write_image(const Target& t, std::span<const uint8_t> image);

// The kernel driver bound to the function, on the linux-sysfs back end only.
std::optional<std::string> bound_driver(const Target& t);

// The routines' texts go to `log_fd` (-1 drops them), never to the
// companion's standard output; their steps and progress go to the bar that
// is active (progress.h).
void install_routine_sink(int log_fd);

}  // namespace companion
