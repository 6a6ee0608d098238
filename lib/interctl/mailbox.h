// SPDX-License-Identifier: GPL-2.0-or-later
// The controller's mailbox in configuration space: one control byte and
// two 8-byte windows. Every request goes to the host it is given.
#pragma once
#include <cstdint>

#include "base/host.h"
#include "base/status.h"

constexpr uint32_t MBOX_CTRL_ADDR = 0xE0;
constexpr uint32_t MBOX_READ_ADDR = 0xF0;
constexpr uint32_t MBOX_WRITE_ADDR = 0xF8;
constexpr uint8_t MBOX_READ_READY = 0x01;
constexpr uint8_t MBOX_WRITE_BUSY = 0x02;

constexpr uint32_t MBOX_POLL_SPIN = 2500;     // empty turns before each write-window poll
constexpr uint32_t MBOX_WRITE_TIMEOUT_S = 20;  // whole seconds
constexpr uint32_t MBOX_READ_TIMEOUT_S = 2;

constexpr uint8_t SPACE_SPI_ROM = 0x10;
constexpr uint8_t SPACE_SPI_ID = 0x20;

constexpr uint8_t CMD_READ_MEMORY = 0x40;
constexpr uint8_t CMD_WRITE_MEMORY = 0x23;
constexpr uint8_t CMD_SPI_INSTRUCTION = 0x19;
constexpr uint8_t CMD_SPI_CONTROL = 0x1B;
constexpr uint8_t CMD_SPI_WRITE_STATUS = 0x1C;
constexpr uint8_t CMD_ERASE_SPI_SECTOR = 0x30;
constexpr uint8_t CMD_START = 0x11;
constexpr uint8_t CMD_START_DELAY = 0x1D;
constexpr uint8_t CMD_LOOP = 0x1E;
constexpr uint8_t CMD_END = 0x1F;

// A front end's own wait once a request is handed over, before the next
// poll of the mailbox (the requests stay the same). Unset, nothing waits
// beyond the routines' own pacing; kvx9306 waits out the part's busy time,
// so that its polls do not crowd a bus shared with other hosts.
using MailboxPacing = void (*)(const KvxHost& host, uint8_t command, uint16_t length, uint32_t data0, uint32_t data1);
void mailbox_set_pacing(MailboxPacing pacing);
// The empty turns before each write-window poll (MBOX_POLL_SPIN unless a
// front end sets its own); the polls themselves stay as they are.
void mailbox_set_poll_spin(uint32_t turns);

kvx_status wait_write_ready(const KvxHost& host);
kvx_status wait_read_ready(const KvxHost& host);
kvx_status interctl_send_command(const KvxHost& host, uint8_t command, uint8_t space, uint16_t length, uint32_t address,
                                 uint32_t data0, uint32_t data1);
kvx_status interctl_read_memory(const KvxHost& host, uint8_t space, uint16_t length, uint32_t address, uint32_t data0,
                                uint32_t data1, uint8_t* out);
kvx_status interctl_write_memory(const KvxHost& host, uint8_t space, uint16_t length, uint32_t address,
                                 const uint8_t* data);
