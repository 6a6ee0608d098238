// SPDX-License-Identifier: GPL-2.0-or-later
// Plans of ROM writes, and the differential write with its read-back.
#include "lib/spirom/rom_plan.h"

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "base/output.h"
#include "lib/interctl/internal.h"
#include "lib/interctl/mailbox.h"
#include "lib/spirom/rom_ops.h"
#include "lib/spirom/update.h"

namespace {

constexpr int kAttempts = 5;
constexpr uint32_t kStepSectors = 16;  // the most one erase takes, as in the section update
// Bytes that need no programming between two that do: below this the run
// goes on through them (a LOOP carries 8), from here on a new run starts
// (a run costs a start and an end request).
constexpr uint32_t kProgramGap = 24;
constexpr uint8_t kBlank = 0xFF;

uint32_t rom_size_of(const SpiModel& part) { return part.rom_bytes(); }
uint32_t sector_of(const SpiModel& part) { return part.sector_bytes(); }

// Appends `r` to `out`, joining it to the last range when they touch.
void add_range(std::vector<RomRange>& out, RomRange r) {
    if (r.size == 0) return;
    if (!out.empty() && out.back().address + out.back().size >= r.address) {
        const uint32_t end = std::max(out.back().address + out.back().size, r.address + r.size);
        out.back().size = end - out.back().address;
        return;
    }
    out.push_back(r);
}

// Programming runs over the bytes of [from, to) that `needs` picks.
template <typename Needs>
void program_runs(uint32_t from, uint32_t to, Needs needs, std::vector<RomRange>& out) {
    bool open = false;
    uint32_t start = 0, last = 0;
    for (uint32_t a = from; a < to; ++a) {
        if (!needs(a)) continue;
        if (open && a - last - 1 >= kProgramGap) {
            out.push_back({start, last + 1 - start});
            open = false;
        }
        if (!open) {
            start = a;
            open = true;
        }
        last = a;
    }
    if (open) out.push_back({start, last + 1 - start});
}

// What one request clears on the part: from its address to the part's end,
// and what wraps round from 0 (the part's addresses wrap at its size; one
// request never clears more than the whole part).
struct Cleared {
    RomRange in_place;
    RomRange wrapped;  // size 0 when the request stays inside the part
};
Cleared cleared_by(const SpiModel& part, const SpiEraseRequest& r) {
    const uint64_t rom = rom_size_of(part);
    const uint64_t bytes = std::min<uint64_t>(spirom_erase_bytes(part, r), rom);
    const uint64_t from = rom == 0 ? 0 : r.address % rom;
    const uint64_t end = from + bytes;
    if (end <= rom) return {{static_cast<uint32_t>(from), static_cast<uint32_t>(bytes)}, {}};
    return {{static_cast<uint32_t>(from), static_cast<uint32_t>(rom - from)}, {0, static_cast<uint32_t>(end - rom)}};
}

bool overlaps(const RomRange& a, const RomRange& b) {
    return a.size != 0 && b.size != 0 && a.address < b.address + b.size && b.address < a.address + a.size;
}

// The plan's summary lists from its steps. A request that wraps round onto
// bytes an earlier step programmed is a conflict.
void finish_plan(const SpiModel& part, RomPlan& plan) {
    std::vector<RomRange> touched;
    for (const RomStep& s : plan.steps) {
        if (s.erase) {
            for (const SpiEraseRequest& r : spirom_erase_requests(part, s.erase->address, s.erase->size, 0)) {
                const Cleared c = cleared_by(part, r);
                for (const RomRange& cleared : {c.in_place, c.wrapped}) {
                    if (cleared.size == 0) continue;
                    plan.erase.push_back(cleared);
                    touched.push_back(cleared);
                }
                if (c.wrapped.size == 0 || plan.conflict) continue;
                for (const RomRange& p : plan.program)
                    if (overlaps(p, c.wrapped)) {
                        plan.conflict = RomPlanConflict{{r.address, spirom_erase_bytes(part, r)}, c.wrapped};
                        break;
                    }
            }
        }
        for (const RomRange& p : s.program) {
            plan.program.push_back(p);
            touched.push_back(p);
        }
    }
    std::sort(touched.begin(), touched.end(),
              [](const RomRange& a, const RomRange& b) { return a.address < b.address; });
    for (const RomRange& r : touched) add_range(plan.verify, r);
}

enum class BlockChange { none, program_only, erase };

bool same_size(const SpiModel& part, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == rom_size_of(part) && b.size() == rom_size_of(part);
}

// Reads back `r` in 8-byte requests and compares it with `target`; the
// first differing address goes to `*diff`.
kvx_status read_back(const KvxHost& host, const RomRange& r, std::span<const uint8_t> target, uint8_t retry,
                     std::optional<uint32_t>* diff) {
    for (uint32_t pos = 0; pos < r.size;) {
        const uint32_t n = std::min<uint32_t>(8, r.size - pos);
        uint8_t got[8] = {};
        kvx_status st =
            interctl_read_memory(host, SPACE_SPI_ROM, static_cast<uint16_t>(n), r.address + pos, 0, 0, got);
        if (st < 0) {
            if (log_level()) out_printf("read back failed at [%X], retry[%d]\n", r.address + pos, retry);
            return st;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (got[i] != target[r.address + pos + i]) {
                *diff = r.address + pos + i;
                if (log_level())
                    out_printf("read back differs at [%X]: %02X, expected %02X, retry[%d]\n", **diff, got[i],
                               target[**diff], retry);
                return KVXT_DATA_NOT_MATCH;
            }
        }
        pos += n;
    }
    return KVXT_SUCCESS;
}

// The part as the plan's steps leave it from `current`: erases as the part
// does them, programming storing old AND new.
std::vector<uint8_t> plan_result(const SpiModel& part, const RomPlan& plan, std::span<const uint8_t> current,
                                 std::span<const uint8_t> target) {
    std::vector<uint8_t> out(current.begin(), current.end());
    for (const RomStep& s : plan.steps) {
        if (s.erase)
            for (const SpiEraseRequest& r : spirom_erase_requests(part, s.erase->address, s.erase->size, 0)) {
                const Cleared c = cleared_by(part, r);
                for (const RomRange& cleared : {c.in_place, c.wrapped})
                    std::fill_n(out.begin() + cleared.address, cleared.size, kBlank);
            }
        for (const RomRange& p : s.program)
            for (uint32_t a = p.address; a < p.address + p.size; ++a) out[a] &= target[a];
    }
    return out;
}

}  // namespace

std::string spirom_conflict_text(const RomPlanConflict& c) {
    char buf[200];
    const uint64_t end = static_cast<uint64_t>(c.request.address) + c.request.size;
    std::snprintf(buf, sizeof buf,
                  "the erase at 0x%05x clears 0x%05x-0x%05llx, past the part's end: it would clear 0x%05x-0x%05x, "
                  "which the update needs; not written",
                  c.request.address, c.request.address, static_cast<unsigned long long>(end - 1), c.wrapped.address,
                  c.wrapped.address + c.wrapped.size - 1);
    return buf;
}

uint32_t spirom_erase_block(const SpiModel& part) {
    return sector_of(part) * (spirom_two_sector_mode(part) ? SPIROM_SECTOR_STEP : 1u);
}

RomPlan spirom_full_update_plan(const SpiModel& part, uint32_t image_size) {
    RomPlan plan;
    for (const SectionStep& s : spirom_section_update_steps(part, image_size)) {
        RomStep step;
        if (s.erases) step.erase = RomRange{s.erase_start, s.erase_size};
        step.program.push_back({s.address, s.size});
        plan.steps.push_back(std::move(step));
    }
    finish_plan(part, plan);
    // The section update compares what it programs, step by step.
    plan.verify.clear();
    for (const RomRange& p : plan.program) add_range(plan.verify, p);
    return plan;
}

std::vector<uint8_t> spirom_full_update_result(const SpiModel& part, std::span<const uint8_t> rom,
                                        std::span<const uint8_t> image) {
    const uint32_t size = rom_size_of(part);
    if (rom.size() != size || image.size() > size) return {};
    std::vector<uint8_t> out(rom.begin(), rom.end());
    const uint32_t image_size = static_cast<uint32_t>(image.size());
    for (const SectionStep& s : spirom_section_update_steps(part, image_size)) {
        if (s.erases)
            for (const SpiEraseRequest& r : spirom_erase_requests(part, s.erase_start, s.erase_size, 0)) {
                // The part's addresses wrap at its size, and one request never clears more than the part.
                // What it would clear past the part's end is the plan's conflict, not its result.
                const RomRange in_place = cleared_by(part, r).in_place;
                std::fill_n(out.begin() + in_place.address, in_place.size, kBlank);
            }
        std::copy_n(image.begin() + s.image_offset, s.size, out.begin() + s.address);
    }
    return out;
}

RomPlan spirom_diff_update_plan(const SpiModel& part, std::span<const uint8_t> current, std::span<const uint8_t> target,
                         bool program_without_erase) {
    RomPlan plan;
    if (!same_size(part, current, target)) return plan;
    const uint32_t rom = rom_size_of(part);
    const uint32_t block = spirom_erase_block(part);
    const uint32_t max_erase = kStepSectors * sector_of(part);
    if (block == 0) return plan;

    auto change_of = [&](uint32_t from, uint32_t to) {
        bool differs = false, sets_bits = false;
        for (uint32_t a = from; a < to; ++a) {
            if (current[a] == target[a]) continue;
            differs = true;
            if ((current[a] & target[a]) != target[a]) sets_bits = true;
        }
        if (!differs) return BlockChange::none;
        return sets_bits || !program_without_erase ? BlockChange::erase : BlockChange::program_only;
    };

    RomStep step;
    BlockChange step_kind = BlockChange::none;
    uint32_t step_from = 0, step_to = 0;
    auto close_step = [&] {
        if (step_kind == BlockChange::none) return;
        if (step_kind == BlockChange::erase) {
            step.erase = RomRange{step_from, step_to - step_from};
            program_runs(step_from, step_to, [&](uint32_t a) { return target[a] != kBlank; }, step.program);
        } else {
            program_runs(step_from, step_to, [&](uint32_t a) { return target[a] != current[a]; }, step.program);
        }
        if (step.erase || !step.program.empty()) plan.steps.push_back(std::move(step));
        step = RomStep{};
        step_kind = BlockChange::none;
    };
    for (uint32_t b = 0; b < rom; b += block) {
        const uint32_t end = std::min(rom, b + block);
        const BlockChange kind = change_of(b, end);
        const bool joins = kind == step_kind && step_to == b &&
                           (kind != BlockChange::erase || end - step_from <= max_erase);
        if (!joins) {
            close_step();
            step_kind = kind;
            step_from = b;
        }
        step_to = end;
    }
    close_step();
    finish_plan(part, plan);
    // A request that wraps may also clear bytes no step programs again.
    if (!plan.conflict) {
        const std::vector<uint8_t> left = plan_result(part, plan, current, target);
        for (const RomStep& s : plan.steps) {
            if (!s.erase || plan.conflict) continue;
            for (const SpiEraseRequest& r : spirom_erase_requests(part, s.erase->address, s.erase->size, 0)) {
                const RomRange w = cleared_by(part, r).wrapped;
                if (w.size != 0 && !std::equal(left.begin() + w.address, left.begin() + w.address + w.size,
                                               target.begin() + w.address)) {
                    plan.conflict = RomPlanConflict{{r.address, spirom_erase_bytes(part, r)}, w};
                    break;
                }
            }
        }
    }
    return plan;
}

kvx_status spirom_write_plan(const KvxHost& host, const SpiModel* part, const RomPlan& plan,
                          std::span<const uint8_t> current, std::span<const uint8_t> target, uint8_t device_type,
                          RomWriteOutcome* outcome) {
    RomWriteOutcome local;
    RomWriteOutcome& out = outcome ? *outcome : local;
    out = RomWriteOutcome{};
    if (part == nullptr || !same_size(*part, current, target)) return KVXT_INVALID_PARAMETER;
    const uint32_t rom = rom_size_of(*part);
    // A request that clears past the end would wrap round onto what the update needs.
    if (plan.conflict) return KVXT_INVALID_PARAMETER;
    for (const RomRange& r : plan.erase)
        if (static_cast<uint64_t>(r.address) + r.size > rom) return KVXT_INVALID_PARAMETER;
    for (const RomRange& r : plan.program)
        if (static_cast<uint64_t>(r.address) + r.size > rom) return KVXT_INVALID_PARAMETER;

    // What a failed attempt left is unknown: the next ones erase and program
    // every block the plan touches.
    RomPlan again;
    {
        std::vector<uint8_t> unknown(current.begin(), current.end());
        const uint32_t block = spirom_erase_block(*part);
        for (const RomRange& r : plan.verify)
            for (uint32_t b = r.address / block * block; b < r.address + r.size; b += block)
                unknown[b] = static_cast<uint8_t>(target[b] ^ 0xFF);
        again = spirom_diff_update_plan(*part, unknown, target, false);
    }
    const bool may_retry = !again.conflict;

    kvx_status result = KVXT_SUCCESS;
    bool failed = false;
    for (int attempt = 0; attempt < (may_retry ? kAttempts : 1); ++attempt) {
        const uint8_t retry = static_cast<uint8_t>(attempt);
        const RomPlan& p = attempt == 0 ? plan : again;
        out.attempts = attempt + 1;
        out.verify_failed = false;
        out.first_difference.reset();
        uint64_t total = 0, done = 0;
        for (const RomRange& r : p.program) total += r.size;
        for (const RomRange& r : p.verify) total += r.size;
        out_progress(0, static_cast<uint32_t>(total));
        failed = false;
        for (const RomStep& s : p.steps) {
            if (s.erase) {
                out_step(Step::erase);
                if (log_level()) out_printf("erase [%X] size[%X], retry[%d]\n", s.erase->address, s.erase->size, retry);
                kvx_status st = spirom_erase(host, part, s.erase->address, s.erase->size, 0);
                if (st < 0) {
                    out_printf("erase failed at [%X], retry[%d]\n", s.erase->address, retry);
                    out.erase_failed = true;
                    out_step(Step::protect);
                    (void)spirom_writeprotect_enable(host, 1, part);
                    return st;
                }
            }
            out_step(Step::program);
            for (const RomRange& r : s.program) {
                if (log_level()) out_printf("program [%X] size[%X], retry[%d]\n", r.address, r.size, retry);
                kvx_status st = spirom_write_section(host, part, target.data() + r.address, r.address, r.size, retry);
                if (st < 0) {
                    if (log_level()) out_printf("program failed at [%X], retry[%d]\n", r.address, retry);
                    result = st;
                    failed = true;
                    break;
                }
                done += r.size;
                out_progress(static_cast<uint32_t>(done), static_cast<uint32_t>(total));
            }
            if (failed) break;
        }
        if (!failed) {
            out_step(Step::verify);
            for (const RomRange& r : p.verify) {
                kvx_status st = read_back(host, r, target, retry, &out.first_difference);
                if (st < 0) {
                    result = st;
                    failed = true;
                    out.verify_failed = st == KVXT_DATA_NOT_MATCH;
                    break;
                }
                done += r.size;
                out_progress(static_cast<uint32_t>(done), static_cast<uint32_t>(total));
            }
        }
        if (log_level()) out_printf("write %s, retry[%d]\n", failed ? "failed" : "done", retry);
        if (!failed) {
            result = KVXT_SUCCESS;
            break;
        }
    }

    out_step(Step::protect);
    kvx_status st = spirom_writeprotect_enable(host, 1, part);
    if (st < 0) return st;
    if (!failed) {
        out_step(Step::reset);
        (void)interctl_ResetDev(with_family(host, device_type));
    }
    return result;
}
