// SPDX-License-Identifier: GPL-2.0-or-later
// Read-only questions to one PCI function or controller, over the tool's own
// routines, for the front ends other than KVX9306FWDL (kvx9306, kvx9306sim
// capture). Every routine names the host it acts on; none of them sends an
// erase, programming, status-write or write-enable request.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/host.h"
#include "base/status.h"
#include "lib/spirom/parts_file.h"
#include "platform/platform.h"
#include "lib/spirom/spi_models.h"

namespace hostio {

// A supported controller found on the bus (its IDs checked before it is used).
struct Target : KvxHost {
    uint16_t device_id = 0;
};

std::string device_name(const KvxHost& h);  // 0000:BB:DD.F
// The kernel driver bound to the function, on a back end with kernel
// drivers; none when unbound or unreadable.
std::optional<std::string> bound_driver(const KvxHost& h);
const char* family_name(uint8_t family);    // its name in the family table, or "unsupported"

// Every supported controller on buses 0-255, in bus, device, function order.
std::vector<Target> scan_targets();
// The function at that address as a target, when it is a supported controller;
// only configuration reads reach it otherwise.
std::optional<Target> probe_target(const PciAddr& at, uint32_t* id_dword);

// Configuration space: the first 0x40 bytes (the header) by dword reads, and
// the link byte (LINK_STATUS_REG).
std::array<uint8_t, 0x40> read_config_header(const KvxHost& h);
uint8_t read_link_byte(const KvxHost& h);

// Through the mailbox.
kvx_status read_chip_type(const KvxHost& h, uint8_t* family);  // from the device ID; the chip byte only logged
kvx_status read_chip_byte(const KvxHost& h, uint8_t* byte);     // at the family's CHIPTYPE_ADDR
kvx_status read_fw_version(const KvxHost& h, std::array<uint8_t, 6>& version);
kvx_status read_subsystem_ids(const KvxHost& h, uint16_t* svid, uint16_t* ssid);
kvx_status read_internal_byte(const KvxHost& h, uint32_t address, uint8_t* byte);  // space 4
kvx_status read_link_register(const KvxHost& h, uint8_t* byte);                    // PCIe_link_speed
// The registers /B shows, in its order (EN_ADDR twice).
std::span<const uint32_t> display_registers();

// The flash part behind the host: its row and the ID bytes it answered.
struct FlashPart {
    const SpiModel* row = nullptr;
    std::array<uint8_t, 3> id{};
    std::string parts_file;  // FILE:LINE of the row when a parts file gave it, else empty
    uint32_t size() const { return row->rom_bytes(); }
    uint32_t sector() const { return row->sector_bytes(); }
};
enum class FlashControl {
    none,     // identification reads only
    prepare,  // also the ROM preparation's control requests (SPI_CONTROL 0x80, and 0x20 for the parts that take it)
};
// Identifies the part and reads its ID bytes; the write protection stays as
// found either way. KVXT_UNMATCH (part->row null) when no row answers,
// otherwise the status of the ID read (part->row set even when it failed).
// With `extra`, its rows are tried when no built-in row answers.
kvx_status identify_flash(const KvxHost& h, FlashControl control, FlashPart* part,
                          const ExtraPartTable* extra = nullptr);

// Reads ROM bytes in steps; `progress` (may be empty) gets the bytes done so far.
using Progress = std::function<void(uint32_t done, uint32_t total)>;
kvx_status read_rom(const KvxHost& h, uint32_t offset, std::span<uint8_t> out, const Progress& progress);

}  // namespace hostio
