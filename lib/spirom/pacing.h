// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306's own wait after an erase, programming or status-write request: the part's
// documented busy time is waited out before the first poll of the
// mailbox, so that hosts worked on at once do not crowd the shared bus
// with polls. The requests are the same; only the polls become fewer.
#pragma once
#include <cstdint>

namespace companion {

// The part's busy time after the request, in microseconds (0: none worth waiting for).
uint32_t spirom_busy_us(uint8_t command, uint16_t length, uint32_t data0);

// Installs the wait in the mailbox routines, and the write-protection
// sequence's pause of one status-write time.
void spirom_install_busy_waits();

}  // namespace companion
