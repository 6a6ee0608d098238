// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/interctl/internal.h"

#include <array>
#include <cstring>

#include "base/log.h"
#include "base/output.h"
#include "lib/interctl/mailbox.h"
#include "lib/pci/pci_config.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kMaxChunk = 8;
constexpr uint32_t kResetPauseMs = 10;

bool readable_space(uint32_t space) {
    uint8_t s = static_cast<uint8_t>(space);
    return s == 1 || s == 2 || s == SPACE_REGISTERS || s == SPACE_FW_VERSION;
}

bool writable_space(uint32_t space) {
    uint8_t s = static_cast<uint8_t>(space);
    return s == 1 || s == 2 || s == SPACE_REGISTERS;
}

kvx_status read_chunked(const KvxHost& host, uint8_t space, uint32_t address, uint32_t length, uint8_t* out) {
    uint32_t chunk = length < kMaxChunk ? length : kMaxChunk;
    uint32_t pos = 0;
    while (pos < length) {
        kvx_status st = interctl_read_memory(host, space, static_cast<uint16_t>(chunk), address + pos, 0, 0, out + pos);
        if (st != KVXT_SUCCESS) return st;
        pos += chunk;
        if (length - pos < kMaxChunk) chunk = length - pos;
    }
    return KVXT_SUCCESS;
}

}  // namespace

kvx_status interctl_read_internal(const KvxHost& host, uint32_t space, uint32_t address, uint32_t length,
                                  uint8_t* out) {
    if (!readable_space(space)) return KVXT_INVALID_PARAMETER;
    return read_chunked(host, static_cast<uint8_t>(space), address, length, out);
}

kvx_status interctl_read_rom(const KvxHost& host, uint32_t address, uint32_t length, uint8_t* out) {
    return read_chunked(host, SPACE_SPI_ROM, address, length, out);
}

kvx_status interctl_write_internal(const KvxHost& host, uint32_t space, uint32_t address, uint32_t length,
                                   const uint8_t* data) {
    if (!writable_space(space)) return KVXT_INVALID_PARAMETER;
    const uint8_t s = static_cast<uint8_t>(space);
    uint32_t remaining = length;
    while (remaining > kMaxChunk) {
        kvx_status st = interctl_write_memory(host, s, static_cast<uint16_t>(kMaxChunk), address, data);
        if (st != KVXT_SUCCESS) return st;
        address += kMaxChunk;
        data += kMaxChunk;
        remaining -= kMaxChunk;
    }
    if (remaining > 0) {
        kvx_status st = interctl_write_memory(host, s, static_cast<uint16_t>(remaining), address, data);
        if (st != KVXT_SUCCESS) return st;
    }
    return KVXT_SUCCESS;
}

kvx_status interctl_get_fw_version(const KvxHost& host, uint8_t* version) {
    std::array<uint8_t, 6> local{};
    kvx_status st = interctl_read_internal(host, SPACE_FW_VERSION, FW_VERSION_ADDR, static_cast<uint32_t>(local.size()), local.data());
    if (st != KVXT_SUCCESS) return st;
    std::memcpy(version, local.data(), local.size());
    return KVXT_SUCCESS;
}

kvx_status interctl_read_bytes(const KvxHost& host, uint32_t address, uint8_t length, uint8_t* out) {
    std::array<uint8_t, 256> local{};
    kvx_status st = interctl_read_internal(host, SPACE_REGISTERS, address, length, local.data());
    if (st != KVXT_SUCCESS) return st;
    std::memcpy(out, local.data(), length);
    return KVXT_SUCCESS;
}

kvx_status interctl_get_chip_type(const KvxHost& host, uint8_t* device_type) {
    const uint16_t id = host_read_device_id(host);
    const uint8_t type = device_type_of(id);
    *device_type = type;
    const FamilyFacts* family = family_facts(type);
    if (log_level()) {
        if (family != nullptr)
            out_printf("chip %s[%X]\n", family->name, id);
        else
            out_printf("unsupport DeviceID [%X]\n", id);
    }
    if (family == nullptr) return KVXT_SUCCESS;
    // The byte is only shown; the type comes from the device ID alone.
    uint8_t chip_byte = 0;
    interctl_read_internal(host, SPACE_REGISTERS, family->chiptype_addr, 1, &chip_byte);
    if (log_level()) out_printf("CHIPTYPE_ADDR=%x\n", chip_byte);
    return KVXT_SUCCESS;
}

kvx_status interctl_ResetDev(const KvxHost& host) {
    if (log_level()) out_printf("interctl_ResetDev!!\n ");
    const FamilyFacts* family = family_facts(host.family);
    if (family == nullptr) return KVXT_RESET_FAIL;
    const uint8_t step1 = 2, step2 = 1;
    if (interctl_write_internal(host, SPACE_REGISTERS, family->reset_step1_addr, 1, &step1) != KVXT_SUCCESS) return KVXT_RESET_FAIL;
    plat_delay_ms(kResetPauseMs);
    if (interctl_write_internal(host, SPACE_REGISTERS, family->reset_step2_addr, 1, &step2) != KVXT_SUCCESS) return KVXT_RESET_FAIL;
    return KVXT_SUCCESS;
}
