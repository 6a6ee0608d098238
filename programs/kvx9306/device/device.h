// SPDX-License-Identifier: GPL-2.0-or-later
// What the companion asks of one controller, over the tool's own routines
// (the reads in lib/hostio/). Every routine names the host it acts on.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/status.h"
#include "lib/hostio/hostio.h"
#include "lib/spirom/extra_parts.h"
#include "programs/kvx9306/document/events.h"

namespace companion {

// The reads are the shared ones; a Target is its own host.
using hostio::bound_driver;
using hostio::device_name;
using hostio::family_name;
using hostio::FlashPart;
using hostio::Progress;
using hostio::probe_target;
using hostio::read_chip_byte;
using hostio::read_fw_version;
using hostio::read_link_byte;
using hostio::read_rom;
using hostio::read_subsystem_ids;
using hostio::scan_targets;
using hostio::Target;

// Where the parts files live unless KVX_PARTS_DIR names another folder.
#define PARTS_DIR "/etc/kvx9306/parts.d"

// The rows of the parts files, tried where no built-in row answers; set once
// at start-up, before any device is touched.
void set_extra_parts(const ExtraPartTable* table, const std::string& dir);
const ExtraPartTable& extra_parts();
const std::string& parts_dir();  // the folder that was read

// Identifies the flash part after the preparation's control requests, without
// changing its write protection; the ID bytes are the row's when they cannot be read.
std::optional<FlashPart> identify_flash(const Target& t);
// For a part that nobody knows: what it answers to the ID instructions.
std::optional<IdAnswer> read_unknown_id(const Target& t);

// Prepares the ROM of the part identified as `row` for a write (write
// protection cleared); the part, or none.
const SpiModel* prepare_flash(const Target& t, const SpiModel* row);

// Prepares the ROM of the part identified as `row` (write protection
// cleared) and writes the image through the section update, which
// protects the ROM again and resets the controller.
kvx_status write_image(const Target& t, const SpiModel* row, std::span<const uint8_t> image);

// The routines' texts go to `log_fd` (-1 drops them), never to the
// companion's standard output; their steps and progress go to the events
// of the work under way (events.h).
void install_routine_sink(int log_fd);
// The errno of the first write to the log that failed, if any.
std::optional<int> routine_log_error();

// On: this thread's routine text is kept back; off: written to the log in
// one piece. A worker holds it for each host, so each host's text stays together.
void routine_log_hold(bool on);

// This thread works on `host` for the life of the object (for_hosts says so
// for each host it hands out): its routine text is that host's.
class RoutineHost {
public:
    explicit RoutineHost(const std::string& host);
    ~RoutineHost();
    RoutineHost(const RoutineHost&) = delete;
    RoutineHost& operator=(const RoutineHost&) = delete;

private:
    std::string outer_;
};

// A line of a host's routine text, as the log has it.
struct RoutineLine {
    std::optional<Phase> phase;  // of the work it came from (events.h), if any
    std::string text;            // without its line end and its edge blanks
};
// On: each host's routine text is kept too, by host, log or no log; off:
// nothing more is kept and what was is dropped.
void routine_text_keep(bool on);
// The lines kept of `host` so far, taken (a line cut short is taken whole).
std::vector<RoutineLine> routine_text_take(const std::string& host);

}  // namespace companion
