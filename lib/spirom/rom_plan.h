// SPDX-License-Identifier: GPL-2.0-or-later
// Plans of ROM writes and the differential write: from the ROM as it is and
// the ROM as it must become, the erase blocks and ranges to change, written
// with the part's own erase, programming start and protection, then every
// touched byte read back.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/host.h"
#include "base/status.h"
#include "lib/spirom/spi_models.h"

struct RomRange {
    uint32_t address = 0;
    uint32_t size = 0;
    bool operator==(const RomRange&) const = default;
};

// One step of a plan: at most one erase (handed to spirom_erase as
// one range), then its programming runs.
struct RomStep {
    std::optional<RomRange> erase;
    std::vector<RomRange> program;
};

// An erase request that reaches past the part's end: the part's addresses
// wrap, so it also clears `wrapped` at the start, which the plan needs.
struct RomPlanConflict {
    RomRange request;  // from the request's address, as long as it clears (past the end)
    RomRange wrapped;  // what it clears from address 0 on
};

struct RomPlan {
    std::vector<RomStep> steps;      // in the order they are written
    // What each erase request clears, one range a request; a request past
    // the part's end gives a second range from 0, as the part wraps.
    std::vector<RomRange> erase;
    std::vector<RomRange> program;   // every programming run
    std::vector<RomRange> verify;    // read back after the writes: every erased or programmed byte
    // Set where an erase would clear what the update needs: such a plan is
    // never written.
    std::optional<RomPlanConflict> conflict;
    bool empty() const { return steps.empty(); }
};

// The reason a plan with a conflict is refused, for the report.
std::string spirom_conflict_text(const RomPlanConflict& c);

// The plan of spirom_update_firmware for an image of `image_size` bytes: its erase
// requests as it sends them, the image and its copy as programmed and compared.
RomPlan spirom_full_update_plan(const SpiModel& part, uint32_t image_size);

// The ROM that spirom_update_firmware means to leave on a part that held `rom`
// (the whole part): every byte its erase requests clear within the part is
// blank, then the image and its second copy where it writes one. Empty when
// the image does not fit. (Where a request wraps, the plan has a conflict.)
std::vector<uint8_t> spirom_full_update_result(const SpiModel& part, std::span<const uint8_t> rom,
                                        std::span<const uint8_t> image);

// The erase unit of a part: one sector, or two for the parts that erase two a request.
uint32_t spirom_erase_block(const SpiModel& part);

// The differential plan from `current` to `target` (both the whole part).
// Blocks that hold their target bytes get no request. A block whose target
// only clears bits of what it holds is programmed without an erase when
// `program_without_erase` is set (NOR programming stores old AND new); any
// other changed block is erased and its non-blank target bytes programmed.
// Runs of changed blocks share one erase of at most 16 sectors.
RomPlan spirom_diff_update_plan(const SpiModel& part, std::span<const uint8_t> current, std::span<const uint8_t> target,
                         bool program_without_erase = true);

// How the last write went, for the caller's report.
struct RomWriteOutcome {
    int attempts = 0;             // 1 to 5
    bool erase_failed = false;    // the write stopped at a failed erase
    bool verify_failed = false;   // the last attempt read back other bytes
    std::optional<uint32_t> first_difference;  // ROM address, when the read-back differed
};

// Writes `target` over `current` on the current host with `plan` (from
// spirom_diff_update_plan of the same two), after spirom_init. Each attempt
// runs the plan's steps, then reads back every range of its `verify` list and
// compares it with `target`. A failed programming run or read-back starts the
// next of 5 attempts, which erases and programs every block of the plan
// whatever it held (what a failed attempt left is unknown). A failed erase
// ends the write at once. The ROM is protected again on every path; a
// successful write resets the controller (`device_type` as for
// interctl_ResetDev). Returns KVXT_SUCCESS or the code of the failure.
kvx_status spirom_write_plan(const KvxHost& host, const SpiModel* part, const RomPlan& plan,
                          std::span<const uint8_t> current, std::span<const uint8_t> target, uint8_t device_type,
                          RomWriteOutcome* outcome = nullptr);
