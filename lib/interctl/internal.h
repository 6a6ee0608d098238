// SPDX-License-Identifier: GPL-2.0-or-later
// Reads and writes of any length of the controller's internal memory and
// its ROM, built on the 8-byte mailbox transactions; device facts and reset.
// The addresses that differ by family are in base/family.h.
#pragma once
#include <array>
#include <cstdint>

#include "base/family.h"
#include "base/host.h"
#include "base/status.h"

// The internal memory spaces the routines use: the controller's byte-wide
// registers, and the running firmware version.
constexpr uint32_t SPACE_REGISTERS = 4;
constexpr uint32_t SPACE_FW_VERSION = 8;

constexpr uint32_t FW_VERSION_ADDR = 0x80;  // space 8
constexpr uint32_t HALF_SPEED_ADDR = 0xF341;
constexpr uint32_t PCIe_link_speed = 0xE241;
constexpr uint32_t BC_ADDR = 0xF3D0;
constexpr uint32_t U2_Tx_ADDR = 0xFA94;
constexpr uint32_t PORT1EN_ADDR = 0xF201;
constexpr uint32_t EN_ADDR = 0xF3FB;
constexpr uint32_t PORT2EN_ADDR = 0xF281;
constexpr uint32_t U2ENP1P2_ADDR = 0xF3D1;

// The registers /B shows, in its order: EN_ADDR after each port's enable.
constexpr std::array<uint32_t, 7> DISPLAY_REGISTERS = {BC_ADDR,      U2_Tx_ADDR, PORT1EN_ADDR, EN_ADDR,
                                                       PORT2EN_ADDR, EN_ADDR,    U2ENP1P2_ADDR};

kvx_status interctl_read_internal(const KvxHost& host, uint32_t space, uint32_t address, uint32_t length, uint8_t* out);
kvx_status interctl_read_rom(const KvxHost& host, uint32_t address, uint32_t length, uint8_t* out);
kvx_status interctl_write_internal(const KvxHost& host, uint32_t space, uint32_t address, uint32_t length,
                                   const uint8_t* data);
kvx_status interctl_get_fw_version(const KvxHost& host, uint8_t* version);  // 6 bytes
kvx_status interctl_read_bytes(const KvxHost& host, uint32_t address, uint8_t length, uint8_t* out);
kvx_status interctl_get_chip_type(const KvxHost& host, uint8_t* device_type);
kvx_status interctl_ResetDev(const KvxHost& host);  // by the host's family
