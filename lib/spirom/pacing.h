// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306's own waits after an erase, programming or status-write request.
// The part's expected busy time is waited out before the first poll of the
// mailbox, so that hosts worked on at once do not crowd the shared bus
// with polls; a part that is still busy then gets a few more polls after
// growing waits, and the next request of that host expects it to be as
// slow. After a status write nothing goes to the part for the margin of
// lib/spirom/part_busy.h. The requests are the same; only the polls become fewer.
#pragma once
#include <cstdint>

namespace companion {

// The part's expected busy time after the request, in microseconds (0: none
// worth waiting for; a status write is not waited for here, see spirom_set_protect_pauses).
uint32_t spirom_busy_us(uint8_t command, uint16_t length, uint32_t data0);

// Installs the wait in the mailbox routines, and the write-protection
// sequence's pauses: none after the write enable and disable, the margin
// after the status write (KVX_TEST_STATUS_MARGIN_MS replaces it on the
// simulated machine only, for tests that must see a too-short margin fail).
void spirom_install_busy_waits();

}  // namespace companion
