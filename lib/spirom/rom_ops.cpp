// SPDX-License-Identifier: GPL-2.0-or-later
// Write protection, erase, program and compare of a host's ROM.
// Every operation is a short run of mailbox requests on the SPI ROM space.
#include "lib/spirom/rom_ops.h"

#include <atomic>

#include "base/log.h"
#include "base/output.h"
#include "lib/interctl/internal.h"
#include "lib/interctl/mailbox.h"
#include "platform/platform.h"

namespace {

std::atomic<uint32_t> g_step_pause_ms{200};
std::atomic<uint32_t> g_status_pause_ms{200};
std::atomic<StatusWriteSettle> g_status_settle{nullptr};
constexpr uint8_t kLastRetry = 4;

uint32_t le32(const uint8_t* p, uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n && i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

void spirom_set_protect_pauses(uint32_t step_ms, uint32_t status_ms) {
    g_step_pause_ms.store(step_ms, std::memory_order_relaxed);
    g_status_pause_ms.store(status_ms, std::memory_order_relaxed);
}

void spirom_set_status_write_settle(StatusWriteSettle settle) { g_status_settle.store(settle); }

kvx_status spirom_read_status(const KvxHost& host, uint8_t* status) {
    return interctl_read_memory(host, SPACE_SPI_ID, 1, 0, 0x05, 0, status);
}

uint32_t spirom_status_write_pause_ms(const SpiModel* part) {
    const uint32_t ms = g_status_pause_ms.load(std::memory_order_relaxed);
    return part != nullptr && part->status_write_ms > ms ? part->status_write_ms : ms;
}

void spirom_param_block(const SpiModel& part, uint32_t* data0, uint32_t* data1) {
    *data0 = static_cast<uint32_t>(part.id_opcode) | static_cast<uint32_t>(part.id_arg) << 8 |
             static_cast<uint32_t>(part.chip_erase_opcode) << 16 | static_cast<uint32_t>(part.sector_4k) << 24;
    *data1 = static_cast<uint32_t>(part.size_4k) | static_cast<uint32_t>(part.sector_erase_opcode) << 8 |
             static_cast<uint32_t>(part.erase_delay) << 16 | static_cast<uint32_t>(part.id[0]) << 24;
}

bool spirom_two_sector_mode(const SpiModel& part) {
    return part.erase == SpiErase::two_sectors;
}

uint32_t spirom_sector_count(const SpiModel& part, uint32_t size, int whole) {
    if (whole) return part.size_4k;
    uint32_t sector_size = part.sector_bytes();
    if (sector_size == 0) return 0;
    return size / sector_size + (size % sector_size != 0 ? 1u : 0u);
}

std::vector<SpiEraseRequest> spirom_erase_requests(const SpiModel& part, uint32_t start, uint32_t size, int whole) {
    const uint32_t sector_size = part.sector_bytes();
    const uint32_t sector_count = spirom_sector_count(part, size, whole);
    std::vector<SpiEraseRequest> out;
    if (spirom_two_sector_mode(part)) {
        // Two sectors a request: an odd count clears one sector past the range.
        for (uint32_t i = 0; i < sector_count; i += SPIROM_SECTOR_STEP)
            out.push_back({start + i * sector_size, SPIROM_SECTOR_STEP});
    } else {
        out.push_back({start, sector_count});  // sent even with a count of 0
    }
    return out;
}

uint32_t spirom_erase_bytes(const SpiModel& part, const SpiEraseRequest& request) {
    return request.count * part.sector_bytes();
}

kvx_status spirom_writeprotect_enable(const KvxHost& host, int enable, const SpiModel* part) {
    uint32_t ctrl_byte = enable ? 0x9Cu : 0u;
    if (log_level())
        out_printf("\ninterctl_spirom_writeprotect_enable nEnable=[%d], nCtrlByte=[%x]\n", enable, ctrl_byte);

    kvx_status st = interctl_send_command(host, CMD_SPI_INSTRUCTION, SPACE_SPI_ROM, 1, 0, 0x06, 0);
    if (st < 0) {
        out_printf("\nSPI_Instruction_WREN failed\n");
        return st;
    }
    if (uint32_t ms = g_step_pause_ms.load(std::memory_order_relaxed)) plat_delay_ms(ms);

    st = interctl_send_command(host, CMD_SPI_WRITE_STATUS, SPACE_SPI_ROM, 2, 0, 0x01u | (ctrl_byte | 0x03u) << 8, 0);
    if (st < 0) {
        out_printf("SPI_Instruction_WRSR failed, status=%x \n", 0x301u);
        return st;
    }
    const uint32_t paused = spirom_status_write_pause_ms(part);
    plat_delay_ms(paused);
    if (StatusWriteSettle settle = g_status_settle.load(std::memory_order_relaxed)) {
        st = settle(host, paused);
        if (st < 0) return st;
    }
    if (enable == 0) return KVXT_SUCCESS;

    if (log_level()) out_printf("Write Disable, SPI_Instruction_WRDI \n");
    st = interctl_send_command(host, CMD_SPI_INSTRUCTION, SPACE_SPI_ROM, 1, 0, 0x04, 0);
    if (st < 0) {
        out_printf("SPI_Instruction_WRDI failed\n");
        return st;
    }
    if (uint32_t ms = g_step_pause_ms.load(std::memory_order_relaxed)) plat_delay_ms(ms);
    return KVXT_SUCCESS;
}

kvx_status spirom_erase(const KvxHost& host, const SpiModel* part, uint32_t start, uint32_t size, int whole) {
    if (part == nullptr) return KVXT_INVALID_PARAMETER;
    uint32_t sector_size = part->sector_bytes();
    uint32_t sector_count = spirom_sector_count(*part, size, whole);
    uint32_t d0 = 0, d1 = 0;
    spirom_param_block(*part, &d0, &d1);
    if (log_level())
        out_printf("size=%d, sector_size=0x%x, sector_count=0x%x, sector_step=%d\n", static_cast<int>(size),
                   sector_size, sector_count, static_cast<int>(SPIROM_SECTOR_STEP));

    kvx_status st = KVXT_SUCCESS;
    const bool two_sectors = spirom_two_sector_mode(*part);
    if (two_sectors && log_level()) out_printf("Find Giga Device or Micro, use 1 sector erase \n");
    for (const SpiEraseRequest& r : spirom_erase_requests(*part, start, size, whole)) {
        st = interctl_send_command(host, CMD_ERASE_SPI_SECTOR, SPACE_SPI_ROM, static_cast<uint16_t>(r.count),
                                   r.address, d0, d1);
        if (st < 0) {
            if (log_level())
                out_printf("CMD_ERASE_SPI_SECTOR Failed,sector_size=%x, sector_count=%x\n", sector_size,
                           sector_count);
            break;
        }
        if (two_sectors) plat_spin(static_cast<uint32_t>(part->erase_delay) * 10u);
    }
    plat_spin(static_cast<uint32_t>(part->erase_delay) * 100u);
    return st;
}

kvx_status spirom_write_section(const KvxHost& host, const SpiModel* part, const uint8_t* src, uint32_t offset,
                                  uint32_t size, uint8_t retry) {
    if (part == nullptr || (src == nullptr && size != 0)) return KVXT_INVALID_PARAMETER;
    kvx_status st;
    if (part->start == SpiStart::paced) {
        // SST parts need the controller to pace its byte programming.
        uint8_t half_speed = 0;
        st = interctl_read_internal(host, SPACE_REGISTERS, HALF_SPEED_ADDR, 1, &half_speed);
        if (st < 0) return st;
        uint32_t half_speed_enable = (half_speed >> 1) & 1u;
        uint32_t dwDelayCnt_LSB = (half_speed_enable == 1 ? 0x80u : 0xF0u) + static_cast<uint32_t>(retry) * 32u;
        if (log_level()) out_printf("half_speed_enable = %x, dwDelayCnt_LSB=%x\n", half_speed_enable, dwDelayCnt_LSB);
        st = interctl_send_command(host, CMD_START_DELAY, SPACE_SPI_ROM, 0, offset, dwDelayCnt_LSB, 0);
    } else {
        st = interctl_send_command(host, CMD_START, SPACE_SPI_ROM, 0, offset, 0, 0);
    }
    if (st < 0) return st;

    uint32_t remaining = size;
    while (remaining > 8) {
        st = interctl_send_command(host, CMD_LOOP, SPACE_SPI_ROM, 8, offset, le32(src, 4), le32(src + 4, 4));
        if (st < 0) {
            if (retry == kLastRetry || log_level())
                out_printf("CMD_LOOP fail!! offset[%x], retry[%d]\n ", offset, retry);
            return st;
        }
        offset += 8;
        src += 8;
        remaining -= 8;
        if (log_level() && offset % 0x1000 == 0) out_printf("Write offset[%x], retry[%d]\n ", offset, retry);
    }
    uint8_t tail[8] = {};
    for (uint32_t i = 0; i < remaining && i < 8; ++i) tail[i] = src[i];
    st = interctl_send_command(host, CMD_END, SPACE_SPI_ROM, static_cast<uint16_t>(remaining), offset, le32(tail, 4),
                               le32(tail + 4, 4));
    if (st < 0) {
        if (log_level()) out_printf("CMD_END fail!! offset[%x], retry[%d]\n ", offset, retry);
        return st;
    }
    return KVXT_SUCCESS;
}

kvx_status spirom_compare_section(const KvxHost& host, const uint8_t* expected, uint32_t offset, uint32_t size,
                                    uint8_t retry) {
    if (expected == nullptr && size != 0) return KVXT_INVALID_PARAMETER;
    bool loud = retry == kLastRetry || log_level() != 0;
    uint32_t chunk = size < 8 ? size : 8;
    for (uint32_t pos = 0; pos < size;) {
        uint8_t got[8] = {};
        kvx_status st =
            interctl_read_memory(host, SPACE_SPI_ROM, static_cast<uint16_t>(chunk), offset + pos, 0, 0, got);
        if (st < 0) {
            if (loud) out_printf("interctl_read_memory Fail\n");
            return st;
        }
        if (spirom_compare_bytes(expected + pos, got, chunk) != KVXT_SUCCESS) {
            if (loud) {
                out_printf("Miss Compare\nSRC %08X  ", pos);
                for (uint32_t i = 0; i < chunk; ++i) out_printf("%02X ", expected[pos + i]);
                out_printf("\nDST %08X  ", pos);
                for (uint32_t i = 0; i < chunk; ++i) out_printf("%02X ", got[i]);
                out_printf("\n");
            }
            return KVXT_DATA_NOT_MATCH;
        }
        pos += chunk;
        if (size - pos < 8) chunk = size - pos;
    }
    return KVXT_SUCCESS;
}

kvx_status spirom_compare_bytes(const uint8_t* a, const uint8_t* b, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (a[i] != b[i]) return KVXT_DATA_NOT_MATCH;
    return KVXT_SUCCESS;
}
