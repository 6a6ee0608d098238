// SPDX-License-Identifier: GPL-2.0-or-later
// Progress as events: one JSON line per change of a device's phase, status
// or percent, in fwupd's words, written to the file or descriptor of
// --events as it happens. The terminal's progress bars are drawn from the
// same events (progress.h), so both always tell the same story.
//
// A line: {"time":"2027-01-03T15:26:36.123Z","device":"0000:03:00.0",
// "phase":"write","percent":42,"status":"device-write"}; a device's last
// line adds "result" (its `result` in the JSON document) and has status idle.
// `percent` is that of the work under way: the two reads of a backup, the
// whole write (its erases, programming and read-back: erase, write and
// verify are its steps, so it carries on from one to the next), a health
// check, a rollback's write. It never goes down within a phase.
//
// Lines that only move `percent` are written at most once per 1 % and once
// per second of the program's clock (the fewer of the two), and at 100 %;
// a device gets at most kEventLinesPerDevice lines, its last line always.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/output.h"
#include "programs/kvx9306/document/progress.h"

namespace companion {

struct Report;

enum class Phase : uint8_t { identify, backup, erase, write, verify, health, rollback };
const char* phase_name(Phase p);  // "identify", ...

// fwupd's FwupdStatus names, those a device of ours goes through.
enum class DeviceStatus : uint8_t {
    idle,
    loading,
    device_read,
    device_erase,
    device_write,
    device_verify,
    device_restart,
    device_busy,
    waiting_for_auth,
};
const char* device_status_name(DeviceStatus s);  // "device-write", ...

constexpr unsigned kEventLinesPerDevice = 500;

// Opens --events WHERE: "fd:N" (an open descriptor, written as it is) or a
// file, created or emptied (a FIFO waits for its reader as --log does).
// Empty answer: open; else the reason, for the usage error.
std::string events_open(const std::string& where);
bool events_on();
// The first write that failed, as "--events WHERE: REASON", or empty.
std::string events_error();

// The phase of the innermost DeviceWork of this thread, if any.
std::optional<Phase> events_phase_now();

// The work of this thread on one device, in one phase, for the life of the
// object; scopes nest (a backup's reads inside an update). The routines'
// steps and byte counts (the output sink) go to the innermost one: within
// erase, write or verify the steps move the phase on (never back), within
// the other phases they change the status alone. Work inside a health or
// rollback scope of the same device (the rollback's write) stays in that
// phase. Cheap when events and bars are both off.
//
// A health check or a rollback: `DeviceWork work(device, Phase::health)`,
// then work.status(DeviceStatus::device_restart) while the controller comes
// back, work.progress(checks_done, checks) as it goes.
class DeviceWork {
public:
    DeviceWork(std::string device, Phase phase);
    ~DeviceWork();  // ends the terminal's bar line of this work
    DeviceWork(const DeviceWork&) = delete;
    DeviceWork& operator=(const DeviceWork&) = delete;

    void phase(Phase p);          // moves to `p` (its status the phase's own, percent from 0)
    void status(DeviceStatus s);  // the same phase, another status
    void progress(uint64_t done, uint64_t total);  // percent of the phase's work
    void step(Step s);                            // a routine's step (see above)
    void done();  // the phase's work is whole: 100 %, in the events only

private:
    friend std::optional<Phase> events_phase_now();
    void emit(bool change);
    std::string device_;
    Phase phase_, shown_phase_;
    DeviceStatus status_;
    unsigned percent_ = 0;
    bool pinned_;         // a phase the routines' steps do not move
    bool bytes_ = false;  // a count came: the terminal's bar is drawn from then on
    ProgressLine line_;
    DeviceWork* outer_ = nullptr;
};

// The routines' events, for the innermost DeviceWork of this thread.
void events_step(Step step);
void events_bytes(uint64_t done, uint64_t total);
// Told each change of a DeviceWork's phase or percent, on the thread doing
// the work, whether or not the events are written (the station's screen
// follows its units so). Set while no work is under way; empty: none.
using EventsWatch = std::function<void(const std::string& device, Phase phase, unsigned percent)>;
void events_watch(EventsWatch watch);

// One line for `device`, outside any DeviceWork, in the phase it stands in:
// a host waiting for the question's answer (waiting-for-auth).
void events_status(const std::string& device, DeviceStatus status);

// A device's last line: `result` as the JSON document names it. Once per
// device; later calls for it write nothing.
void events_result(const std::string& device, const std::string& result);
// The last line of every host of the report that has none yet: the run's
// ending calls it (report.cpp; a command with its own loop, as a station,
// may call events_result for each device as it is done).
void events_results(const Report& r);

}  // namespace companion
