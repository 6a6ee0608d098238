// SPDX-License-Identifier: GPL-2.0-or-later
// What a machine file describes: the PCI functions of the simulated
// machine and, for the supported controllers, their flash part, running
// state and injected faults.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// Size of internal space 4 (the registers); reaches past the 708 family's 0x150B2.
constexpr uint32_t SPACE4_SIZE = 0x20000;

struct ControllerConfig {
    uint8_t link_status = 0x43;
    std::array<uint8_t, 3> flash_id{0xC2, 0x20, 0x11};
    uint8_t flash_id_opcode = 0x9F;
    uint32_t flash_size = 128 * 1024;
    // The part's own erase geometry; with either set, erase requests follow it
    // and not the parameter block they carry. 0: from the block.
    uint32_t flash_sector_size = 0;
    enum class EraseMode : uint8_t { from_block, one_request, two_sectors } flash_erase_mode = EraseMode::from_block;
    std::string rom_path;  // absolute or relative to the current directory, already resolved
    std::array<uint8_t, 6> fw_version{};
    uint8_t chip_byte = 0x00;
    uint8_t half_speed = 0x00;
    std::vector<std::pair<uint32_t, uint8_t>> registers;  // space 4, in file order
    // boot = rom: a reset runs the image at 0, else the one at 0x10000, else
    // no firmware (version zeros); without it an invalid ROM runs fw_version.
    bool boot_rom = false;

    // Busy times: the table's typical or maximum figures, or each operation
    // drawn between them from the seed. An override (-1: none) fixes that
    // operation's time whatever the timing.
    enum class FlashTiming : uint8_t { typical, max, spread } flash_timing = FlashTiming::typical;
    uint64_t flash_timing_seed = 0;
    int64_t flash_erase_ms = -1;         // one sector, whatever its size
    int64_t flash_program_us = -1;       // one 256-byte page
    int64_t flash_status_write_ms = -1;  // the self-timed status-write cycle

    bool fault_dead = false;
    std::string fault_hang_cmd;  // command name without CMD_, or "ANY"; empty for none
    uint32_t fault_hang_n = 0;
    uint32_t fault_noreply = 0;
    uint32_t fault_flaky = 0;
    uint32_t fault_corrupt_program = 0;
    uint32_t fault_powercut = 0;  // the N-th request to this controller cuts the power; 0 for none
    uint32_t fault_noboot = 0;    // from the N-th reset on the controller never answers; 0 for none
};

struct FunctionConfig {
    uint8_t bus = 0, device = 0, function = 0;
    uint16_t vendor = 0, device_id = 0;
    uint8_t header_type = 0;
    uint16_t subsystem_vendor = 0, subsystem = 0;
    uint32_t class_code = 0;  // 24 bits: programming interface, sub-class, base class
    uint8_t revision = 0;
    std::string driver;  // kernel driver bound to the function (the sysfs twin shows it); empty for none
    bool is_controller = false;
    uint8_t family = 0;  // 0: 607 family, 1: 708 family (controllers only)
    ControllerConfig controller;
    int line = 0;  // line of the section header
};

struct MachineConfig {
    std::string path;  // the machine file as given
    std::string dir;   // its folder, for relative paths
    std::vector<FunctionConfig> functions;  // in file order
};

// The class a controller has unless its section says otherwise: USB xHCI.
constexpr uint32_t CONTROLLER_CLASS = 0x0C0330;

// True for vendor 0x1E4C with a device ID of the 607 or 708 family.
bool is_controller_id(uint16_t vendor, uint16_t device_id, uint8_t* family);

// A driver name the machine file takes: letters, digits, '_', '-', '.', at
// most 64, not "." or "..".
bool is_driver_name(const std::string& name);

// Bounds of a machine file: a few lines per function, the longest a register list.
constexpr size_t MACHINE_FILE_MAX = 1024 * 1024;
constexpr size_t MACHINE_LINE_MAX = 4096;

// Parses a machine file (a regular file within the bounds). On failure returns false with `error` set to
// "FILE:LINE: problem" (or "FILE: problem" when the file cannot be read).
bool parse_machine_file(const std::string& path, MachineConfig& out, std::string& error);

// The mailbox command names used by fault_hang and the trace.
const char* command_name(uint8_t code);          // nullptr for an unknown code
bool command_code(const std::string& name, uint8_t* code);

}  // namespace sim
