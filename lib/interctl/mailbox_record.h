// SPDX-License-Identifier: GPL-2.0-or-later
// The record of the mailbox transaction under way on a function. The
// controller cannot be asked whether it holds the first half of a request
// (its control byte shows only busy and reply-ready), so a run that is
// killed between two halves leaves this record behind, and the next run
// completes exactly that transaction before it sends its own.
//
// A record is a small file in the records folder (KVX_RUN_DIR, else for
// root /run/kvx9306), one per configuration file, mapped into memory so
// that keeping it costs no system call per request. It counts only while
// the controller has outlived the run that wrote it: the same boot and the
// same configuration file (device and inode numbers, which change when a
// sysfs folder is served anew). The in-process simulated machine keeps none.
#pragma once
#include <cstdint>
#include <string>

#include "base/run_records.h"
#include "platform/platform.h"

enum class MboxPhase : uint32_t {
    IDLE = 0,
    HALF1_ABOUT = 1,    // the first half is about to be handed over (undecidable)
    HALF1_GIVEN = 2,    // the controller took the first half; the second is owed
    HALF2_ABOUT = 3,    // the second half is about to be handed over (undecidable)
    REPLIES_OWED = 4,   // both halves handed over; `replies` replies still to take and release
};

// What a record holds of its transaction.
struct MboxTransaction {
    MboxPhase phase = MboxPhase::IDLE;
    uint32_t half1[2] = {0, 0};  // dwords at 0xF8 and 0xFC
    uint32_t half2[2] = {0, 0};
    uint32_t replies = 0;        // replies still to be released
};

struct MboxRecord;  // a mapped record

// The record of the function, created (idle) when missing, or null when
// this back end keeps none or the folder cannot be used (said once on
// stderr). `found` gets what an earlier run left, when it counts; a record
// that does not count is cleared without a word.
MboxRecord* mbox_record_open(const PciAddr& at, MboxTransaction* found);

// The same for a named configuration file (tests, and the back ends above).
MboxRecord* mbox_record_open_file(const std::string& config_file, MboxTransaction* found);

// Updates: the halves and the reply count first, the phase last, so that a
// record cut short between two stores still names a phase whose data are
// in place.
void mbox_record_set(MboxRecord* r, const MboxTransaction& t);
void mbox_record_phase(MboxRecord* r, MboxPhase phase, uint32_t replies = 0);
void mbox_record_clear(MboxRecord* r);

// The configuration file of a function on the current back end ("" when it
// has none, as on the simulated machine).
std::string mbox_config_file(const PciAddr& at);

// The records folder (run_records_dir()).
std::string mbox_records_dir();

// One function's record as the mailbox keeps it for the run: opened at the
// function's first transaction. `left` is what an earlier run left that
// counts; the mailbox completes it (then sets `settled`) or refuses the host.
struct MboxHostRecord {
    MboxRecord* record = nullptr;  // null: none kept for this function
    MboxTransaction left;
    bool settled = false;  // `left` dealt with
    bool refused = false;  // the controller needs a power cycle: no request goes to it
};
MboxHostRecord& mbox_host_record(const PciAddr& at);

// Forgets every mapping (a new back end, the end of the run); the file of a
// record with nothing unfinished is removed.
void mbox_records_forget();
