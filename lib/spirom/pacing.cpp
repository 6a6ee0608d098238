// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/spirom/pacing.h"

#include "lib/interctl/mailbox.h"
#include "lib/spirom/part_busy.h"
#include "lib/spirom/rom_ops.h"
#include "platform/platform.h"

namespace companion {

uint32_t spirom_busy_us(uint8_t command, uint16_t length, uint32_t data0) {
    uint64_t ns = 0;
    switch (command) {
        case CMD_ERASE_SPI_SECTOR:  // the parameter block's byte 3: the sector size in 4 KB units
            ns = uint64_t(length) * part_erase_ns((data0 >> 24) & 0xFF);
            break;
        case CMD_LOOP:
        case CMD_END:
            ns = uint64_t(length > 8 ? 8 : length) * kPartProgramNsPerByte;
            break;
        case CMD_SPI_WRITE_STATUS:
            ns = kPartStatusWriteNs;
            break;
        default:
            return 0;
    }
    return static_cast<uint32_t>(ns / 1000u);
}

namespace {
void wait_out(uint8_t command, uint16_t length, uint32_t data0, uint32_t) {
    if (uint32_t us = spirom_busy_us(command, length, data0)) plat_delay_us(us);
}
}  // namespace

void spirom_install_busy_waits() {
    mailbox_set_pacing(wait_out);
    // The status write is waited out above; a pause of the same length after
    // each step of the write-protection sequence keeps a margin without the
    // 200 ms during which every host of a parallel run would leave the bus idle.
    spirom_set_protect_pause_ms(static_cast<uint32_t>(kPartStatusWriteNs / 1'000'000));
}

}  // namespace companion
