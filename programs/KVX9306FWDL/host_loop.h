// SPDX-License-Identifier: GPL-2.0-or-later
// The walk over the host table that every command makes: select each row,
// name it, take its chip type, prepare its ROM, run the command's work on
// it, set the write protection again.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "base/host.h"
#include "base/run_signals.h"
#include "base/status.h"
#include "lib/spirom/spi_models.h"

// One host as the loop hands it to a command.
struct HostVisit {
    int32_t index = 0;                 // row, from 0; lines show index + 1
    KvxHost host;                      // family as the chip-type query found it
    const SpiModel* part = nullptr;    // HostLoop::rom: the identified part
    kvx_status status = KVXT_SUCCESS;  // what the command holds for this host; goes out as its verdict
    bool counted = false;              // a failure the command counts
    bool untouchable = false;          // its kernel driver could not be unbound: no mailbox request
};

enum class HostNext { next, stop };

struct HostLoop {
    const char* line_end = "\n";  // the host line's end: /U's goes on after a tab
    bool chip_type = true;        // query the chip type before the body (/D does it inside)
    // ROM commands (/C, /F, /A): prepare the ROM before the body (an unknown
    // part counts the host and skips it), write-protect after it (a failure
    // ends the walk), then an empty line.
    bool rom = false;
    // /U, /F: unbind a bound kernel driver before the host's first mailbox
    // request (bound again when the run ends). A host whose driver cannot be
    // unbound gets none: its chip type comes from its device ID alone and
    // its part counts as not identified.
    bool claim_driver = false;
    // /F: signals held from the first ROM preparation on, in the command's
    // holder, which it lets go after its closing reset.
    std::optional<RunSignalsHeld>* hold_signals = nullptr;
    std::function<HostNext(HostVisit&)> body;
    std::function<void(HostVisit&)> after_protect;  // /A's dump file
};

struct HostLoopResult {
    kvx_status status = KVXT_SUCCESS;  // the last visited host's status (the one that stopped the walk)
    int32_t counted = 0;               // hosts counted as failed
    bool stopped = false;
    bool interrupted = false;  // a signal was held: no further host was started
    std::optional<KvxHost> last;  // the last host visited, with its family
    bool last_untouchable = false;  // ... whose kernel driver could not be unbound
};

// Walks rows 0 to count - 1 of the host table (refreshed by the caller).
// A signal held during a host's ROM change starts no further host.
HostLoopResult for_each_host(int32_t count, const HostLoop& loop);
