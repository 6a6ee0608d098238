// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 station: every controller of the image's family as one batch of
// units on a production line. Each round updates the units still to do
// (the update path), verifies them (the verify path) and checks their
// running version and sub-system IDs (the check path); a unit that failed
// for a reason that may pass is tried again. Then one record per unit.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "base/family.h"
#include "base/log.h"
#include "base/run_signals.h"
#include "lib/image/config_file.h"
#include "lib/image/test_image.h"
#include "base/environment.h"
#include "platform/platform.h"
#include "programs/kvx9306/commands.h"
#include "programs/kvx9306/document/events.h"
#include "programs/kvx9306/document/progress.h"
#include "programs/kvx9306/hosts/host_steps.h"
#include "programs/kvx9306/hosts/jobs.h"
#include "programs/kvx9306/state/backup_file.h"
#include "programs/kvx9306/state/sha256.h"
#include "programs/kvx9306/state/state_dir.h"
#include "programs/kvx9306/station/station.h"

namespace companion {

namespace {

using json = nlohmann::ordered_json;

std::string hostname() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
    return buf;
}

// Where a failure is not one a second attempt can mend: the unit cannot
// take the image at all.
bool lasting(const HostResult& h) {
    if (h.skip || h.result == Outcome::not_applicable || !h.flash) return true;
    return h.reason && (h.reason->find("test image") != std::string::npos);
}

// A unit the update passed over because another failed first: no attempt.
bool passed_over(const HostResult& h) {
    return h.result == Outcome::skipped && !h.skip && h.reason && h.reason->rfind("not written", 0) == 0;
}

std::string why_of(const HostResult& h, const Report& r) {
    if (h.reason) return *h.reason;
    if (h.detail) return *h.detail;
    for (const ErrorEntry& e : r.errors)
        if (e.device && *e.device == device_name(h.target)) return e.message;
    return outcome_name(h.result);
}

void unit_errors(Unit& u, const Report& r, const std::string& stage) {
    for (const ErrorEntry& e : r.errors)
        if (e.device && *e.device == u.slot) u.note(stage, "ERROR", e.message);
}

void retry_line(Unit& u, const std::string& stage, const std::string& why) {
    u.note(stage, "WARNING", "attempt " + std::to_string(u.attempts) + " failed: " + why + "; trying again");
}

json range_bytes(const std::vector<Range>& ranges) {
    uint64_t n = 0;
    for (const Range& x : ranges) n += x.size;
    return n;
}

struct StationRun {
    CommandRun& run;
    StationOptions& so;
    StationFacts facts;
    std::vector<Unit> units;
    Screen screen;
    std::optional<std::pair<uint16_t, uint16_t>> subsys;  // what every unit must carry
    int code = EXIT_OK;
    // The units' bars follow their devices' work, told on the workers' threads.
    std::mutex bars;
    std::map<std::string, size_t> by_slot;
    std::string stage;                 // update, verify: set while no worker runs
    std::optional<uint32_t> drawn_ms;  // the program's clock at a worker's last draw
    YieldCounters shift_before;         // the station's counters when the run began

    // The screen now, with the shift's counters and the units done so far.
    void draw() {
        YieldCounters shift = shift_before;
        count_units(shift, units);
        screen.draw(units, &shift);
    }

    StationRun(CommandRun& r, bool screen_on)
        : run(r), so(r.o.station), screen(screen_on, facts) {}
};

void show(StationRun& s, const std::vector<size_t>& which, const char* phase, int progress) {
    const std::lock_guard<std::mutex> lock(s.bars);
    for (size_t i : which) {
        s.units[i].phase_now = phase;
        s.units[i].progress = progress;
    }
    s.draw();
}

// A device's work moved: its unit's bar follows, the screen redrawn at
// most every 100 ms of the program's clock.
void device_moved(StationRun& s, const std::string& device, Phase phase, unsigned percent) {
    const auto it = s.by_slot.find(device);
    if (it == s.by_slot.end()) return;
    const std::lock_guard<std::mutex> lock(s.bars);
    if (!s.units[it->second].follow(s.stage, phase, percent) || !s.screen.on()) return;
    const uint32_t now = plat_clock_ms();
    if (s.drawn_ms && static_cast<int32_t>(now - *s.drawn_ms) < 100) return;
    s.drawn_ms = now;
    s.draw();
}

// The routines' lines of each unit's work in `stage`.
void take_lines(StationRun& s, const std::vector<size_t>& which, const std::string& stage) {
    for (size_t i : which) s.units[i].routine_lines(stage, routine_text_take(s.units[i].slot));
}

void finish_unit(StationRun& s, Unit& u, const std::string& outcome, const std::string& reason,
                 const std::string& details) {
    const std::lock_guard<std::mutex> lock(s.bars);
    u.outcome = outcome;
    u.reason = reason;
    u.details = details;
    u.end = utc_now();
    u.phase_now = "done";
    u.progress = 100;
    s.draw();
}

// One round over `todo`: update, verify, check. Units still to retry are returned.
std::vector<size_t> round(StationRun& s, const std::vector<size_t>& todo) {
    const Options& o = s.run.o;
    const Image& image = s.run.image;
    std::vector<size_t> again;
    std::vector<Target> targets;
    for (size_t i : todo) targets.push_back(*s.units[i].target);

    // update (identify and backup are its first steps)
    Options uo = o;
    uo.yes = true;
    uo.dry_run = false;
    uo.backup_dir = s.so.records_dir + "/backups";
    Report ur;
    show(s, todo, "update", 0);
    s.stage = "update";
    const std::string t0 = utc_now();
    const int ucode = run_update(uo, image, targets, ur);
    const std::string t1 = utc_now();
    take_lines(s, todo, "update");
    std::vector<size_t> updated;
    std::vector<Target> verify_targets;
    for (size_t k = 0; k < todo.size() && k < ur.hosts.size(); ++k) {
        Unit& u = s.units[todo[k]];
        const HostResult& h = ur.hosts[k];
        unit_errors(u, ur, "update");
        if (passed_over(h)) {
            again.push_back(todo[k]);
            continue;
        }
        // Not reached before a signal stopped the update: left to be aborted.
        if (ucode >= 128 && h.result != Outcome::updated && h.result != Outcome::up_to_date &&
            h.result != Outcome::failed && h.result != Outcome::rolled_back)
            continue;
        ++u.attempts;
        UnitPhase& id = u.phase("identify");
        id.start = t0;
        id.end = t1;
        ++id.attempts;
        id.outcome = h.flash ? "PASS" : "FAIL";
        id.measurements["vendor"] = hex4(KVX_VENDOR_ID);
        id.measurements["device"] = hex4(h.target.device_id);
        id.measurements["family"] = family_name(h.target.family);
        if (h.found_version || h.version)
            id.measurements["firmware_version_before"] = version_text(h.found_version ? *h.found_version : *h.version);
        id.measurements["subsystem_vendor"] = hex4(h.svid);
        id.measurements["subsystem"] = hex4(h.ssid);
        if (h.flash) {
            id.measurements["flash_part"] = h.flash->row->model;
            id.measurements["flash_size"] = h.flash->size();
        }
        u.ids = {{"vendor", hex4(KVX_VENDOR_ID)}, {"device", hex4(h.target.device_id)},
                 {"subsystem_vendor", hex4(h.svid)}, {"subsystem", hex4(h.ssid)}};
        if (!u.phase("backup").start.empty() || h.backup) {
            UnitPhase& b = u.phase("backup");
            b.start = t0;
            b.end = t1;
            ++b.attempts;
            b.outcome = h.backup ? "PASS" : "FAIL";
            if (h.backup) {
                b.measurements["file"] = h.backup->path;
                b.measurements["sha256"] = h.backup->sha256;
            }
        }
        UnitPhase& up = u.phase("update");
        up.start = t0;
        up.end = t1;
        ++up.attempts;
        const bool ok = h.result == Outcome::updated || h.result == Outcome::up_to_date;
        up.outcome = ok ? "PASS" : "FAIL";
        up.measurements["result"] = outcome_name(h.result);
        up.measurements["bytes_erased"] = range_bytes(h.erase);
        up.measurements["bytes_written"] = range_bytes(h.write);
        if (h.version) up.measurements["firmware_version_after"] = version_text(*h.version);
        if (h.first_difference) up.measurements["first_difference"] = *h.first_difference;
        if (h.version) u.version_running = version_text(*h.version);
        if (ok) {
            updated.push_back(todo[k]);
            verify_targets.push_back(h.target);
            // A 708-family unit keeps the IDs it had.
            u.ids["svid_before"] = h.svid;
            u.ids["ssid_before"] = h.ssid;
            continue;
        }
        const std::string why = why_of(h, ur);
        // The station's own fault (its backup or journal could not be
        // written) is no fault of the card.
        if (why.rfind("backup failed", 0) == 0 || why.find("journal could not be written") != std::string::npos) {
            finish_unit(s, u, "ERROR", "station", why);
        } else if (lasting(h) || ucode >= 128) {
            finish_unit(s, u, "FAIL", "update", why);
        } else if (u.attempts <= static_cast<int>(s.so.retries)) {
            retry_line(u, "update", why);
            again.push_back(todo[k]);
        } else {
            finish_unit(s, u, "FAIL", "update", why);
        }
    }
    if (ucode >= 128) return {};
    if (verify_targets.empty()) return again;

    // verify
    Report vr;
    show(s, updated, "verify", kBarVerify);
    s.stage = "verify";
    const std::string v0 = utc_now();
    run_verify(o, image, verify_targets, vr);
    const std::string v1 = utc_now();
    take_lines(s, updated, "verify");
    std::vector<size_t> verified;
    // After a signal, a unit whose verify did not run is left unfinished
    // (aborted), not failed.
    const bool stopped = run_signals_pending() != 0;
    for (size_t k = 0; k < updated.size() && k < vr.hosts.size(); ++k) {
        Unit& u = s.units[updated[k]];
        const HostResult& h = vr.hosts[k];
        if (stopped && h.result != Outcome::equal && h.result != Outcome::different) continue;
        UnitPhase& p = u.phase("verify");
        p.start = v0;
        p.end = v1;
        ++p.attempts;
        p.outcome = h.result == Outcome::equal ? "PASS" : "FAIL";
        unit_errors(u, vr, "verify");
        if (h.first_difference) p.measurements["first_difference"] = *h.first_difference;
        if (h.result == Outcome::equal) {
            verified.push_back(updated[k]);
            continue;
        }
        const std::string why = "verify: " + why_of(h, vr);
        if (u.attempts <= static_cast<int>(s.so.retries)) {
            retry_line(u, "verify", why);
            again.push_back(updated[k]);
        } else {
            finish_unit(s, u, "FAIL", "verify", why);
        }
    }

    // check: the running version, and the sub-system IDs expected
    if (run_signals_pending()) return {};
    show(s, verified, "check", kBarCheck);
    for (size_t i : verified) {
        if (run_signals_pending()) break;
        Unit& u = s.units[i];
        std::array<uint8_t, 10> want{};
        std::memcpy(want.data(), image.version.data(), 6);
        uint16_t svid = static_cast<uint16_t>(u.ids["svid_before"].get<int>());
        uint16_t ssid = static_cast<uint16_t>(u.ids["ssid_before"].get<int>());
        if (s.subsys) {
            svid = s.subsys->first;
            ssid = s.subsys->second;
        } else if (u.target->family != DEVICE_TYPE_708 && read_subsystem_ids(*u.target, &svid, &ssid) != KVXT_SUCCESS) {
            // A 607-family image not customised sets the IDs it carries:
            // nothing to hold them to, only the version counts.
            svid = ssid = 0;
        }
        want[6] = static_cast<uint8_t>(svid >> 8);
        want[7] = static_cast<uint8_t>(svid);
        want[8] = static_cast<uint8_t>(ssid >> 8);
        want[9] = static_cast<uint8_t>(ssid);
        Report cr;
        UnitPhase& p = u.phase("check");
        p.start = utc_now();
        {
            const RoutineHost host(u.slot);
            run_check(o, want.data(), {*u.target}, cr);
        }
        p.end = utc_now();
        take_lines(s, {i}, "check");
        unit_errors(u, cr, "check");
        ++p.attempts;
        const HostResult& h = cr.hosts.at(0);
        p.outcome = h.result == Outcome::pass ? "PASS" : "FAIL";
        p.measurements["firmware_version"] = h.check_version.current.value_or("");
        p.measurements["firmware_version_expected"] = h.check_version.expected;
        p.measurements["subsystem_vendor"] = h.check_svid.current.value_or("");
        p.measurements["subsystem_vendor_expected"] = h.check_svid.expected;
        p.measurements["subsystem"] = h.check_ssid.current.value_or("");
        p.measurements["subsystem_expected"] = h.check_ssid.expected;
        if (h.version) u.version_running = version_text(*h.version);
        u.ids["subsystem_vendor"] = hex4(h.svid);
        u.ids["subsystem"] = hex4(h.ssid);
        if (h.result == Outcome::pass) {
            finish_unit(s, u, "PASS", "", u.attempts > 1 ? "passed at attempt " + std::to_string(u.attempts) : "passed");
            continue;
        }
        const std::string why = "check: " + why_of(h, cr);
        // A controller that does not answer after its reset may answer later.
        if (h.result == Outcome::failed && u.attempts <= static_cast<int>(s.so.retries)) {
            retry_line(u, "check", why);
            again.push_back(i);
        } else {
            finish_unit(s, u, "FAIL", "check", why);
        }
    }
    return again;
}

// The serial of each unit: given, scanned, or its slot.
int scan_serials(StationRun& s) {
    const bool given = !s.so.serial_args.empty() || !s.so.serials_file.empty();
    for (size_t i = 0; i < s.units.size(); ++i) {
        Unit& u = s.units[i];
        if (!u.target) continue;
        if (auto it = s.so.serials.find(u.slot); it != s.so.serials.end()) {
            u.serial = it->second;
            u.serial_given = true;
            continue;
        }
        std::string answer;
        if (!given && s.screen.ask(s.units, i, answer) && !answer.empty()) {
            if (std::string why = serial_problem(answer); !why.empty()) {
                s.run.r.error(u.slot, "the serial number typed has " + why);
                return EXIT_USAGE;
            }
            u.serial = answer;
            u.serial_given = true;
        }
    }
    // Two units of one serial would share their records' names.
    for (size_t i = 0; i < s.units.size(); ++i)
        for (size_t j = i + 1; j < s.units.size(); ++j)
            if (s.units[i].serial_given && s.units[i].serial == s.units[j].serial) {
                s.run.r.error(std::nullopt, "serial number " + s.units[i].serial + " given for " + s.units[i].slot +
                                                " and " + s.units[j].slot);
                return EXIT_USAGE;
            }
    return EXIT_OK;
}

// For the life of the run: each unit's routine text kept for its record (as
// the log has it, log or no log), its bar moved by its device's work.
struct Following {
    explicit Following(StationRun& s) {
        for (size_t i = 0; i < s.units.size(); ++i)
            if (s.units[i].target) s.by_slot[s.units[i].slot] = i;
        if (g_tool_log.log_level < 2) g_tool_log.log_level = 2;  // everything, as --log writes it
        routine_text_keep(true);
        events_watch([&s](const std::string& device, Phase phase, unsigned percent) {
            device_moved(s, device, phase, percent);
        });
    }
    ~Following() {
        events_watch({});
        routine_text_keep(false);
    }
    Following(const Following&) = delete;
    Following& operator=(const Following&) = delete;
};

HostResult host_of(const Unit& u) {
    HostResult h;
    if (u.target) h.target = *u.target;
    h.result = u.outcome == "PASS" ? Outcome::pass : Outcome::fail;
    if (u.outcome == "ABORTED") h.result = Outcome::skipped;
    h.reason = u.serial + ": " + u.outcome + (u.details.empty() ? "" : " (" + u.details + ")");
    return h;
}

}  // namespace

std::string cmd_station_inputs(CommandRun& run) {
    StationOptions& so = run.o.station;
    if (!so.slots_text.empty()) {
        unsigned n = 0;
        if (!parse_jobs(so.slots_text, &n) || n > 256) return "--slots " + so.slots_text + ": not a number of slots (1 to 256)";
        so.slots = n;
    }
    if (!so.retries_text.empty()) {
        if (so.retries_text == "0") so.retries = 0;
        else if (!parse_jobs(so.retries_text, &so.retries) || so.retries > 100)
            return "--retries " + so.retries_text + ": not a number of retries (0 to 100)";
    }
    if (!so.expect_subsys.empty()) {
        unsigned a = 0, b = 0;
        char end = 0;
        if (std::sscanf(so.expect_subsys.c_str(), "%4x:%4x%c", &a, &b, &end) != 2)
            return "--expect-subsys " + so.expect_subsys + ": not SVID:SSID (hexadecimal, 1e4c:0001)";
        so.subsys = std::make_pair(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
    } else if (!run.o.config.empty() && run.image.family == DEVICE_TYPE_607) {
        // The IDs the configuration file customises are the ones to find.
        uint8_t rec[10] = {};
        cfg_get_expected_values(rec);
        const uint16_t svid = static_cast<uint16_t>(rec[6] << 8 | rec[7]), ssid = static_cast<uint16_t>(rec[8] << 8 | rec[9]);
        if (svid != 0 || ssid != 0) so.subsys = std::make_pair(svid, ssid);
    }
    if (so.station_id.empty()) so.station_id = hostname();
    if (std::string why = serial_problem(so.station_id); !why.empty()) return "--station-id: " + why;
    if (std::string why = text_problem(so.operator_name); !why.empty()) return "--operator: the name has " + why;
    if (std::string e = collect_serials(so); !e.empty()) return e;
    if (so.screen && so.no_screen) return "--screen and --no-screen: choose one";
    if (!so.ocp_dir.empty()) {
        std::string error;
        if (!usable_folder(so.ocp_dir, error)) return "--ocp: " + error;
    }
    return {};
}

int cmd_station(CommandRun& run) {
    const Options& o = run.o;
    StationOptions& so = run.o.station;
    const bool screen_on = !o.json && !so.no_screen && (so.screen || ::isatty(1));
    StationRun s(run, screen_on);
    if (screen_on) progress_enable(false);
    StationFacts& f = s.facts;
    f.start = utc_now();
    const auto started = std::chrono::steady_clock::now();
    f.station_id = so.station_id;
    f.operator_name = so.operator_name;
    f.image_file = o.image.substr(o.image.rfind('/') == std::string::npos ? 0 : o.image.rfind('/') + 1);
    f.image_sha256 = sha256_hex(run.image.bytes);
    f.image_version = version_text(run.image.version);
    f.image_family = family_name(run.image.family);
    f.command_line = so.command_line;
    f.parameters = {{"image", o.image}, {"slots", so.slots ? json(*so.slots) : json(nullptr)},
                    {"retries", so.retries}, {"jobs", o.jobs}, {"station_id", so.station_id},
                    {"operator", so.operator_name}};
    if (so.subsys) f.parameters["expect_subsys"] = hex4(so.subsys->first) + ":" + hex4(so.subsys->second);
    s.subsys = so.subsys;

    std::vector<Target> found;
    const int sel = select_targets(run.named, so.slots.has_value(), run.r, found);
    if (sel != EXIT_OK) return sel;
    for (const Target& t : found) {
        if (t.family != run.image.family) continue;
        Unit u;
        u.target = t;
        u.slot = device_name(t);
        u.serial = u.slot;
        s.units.push_back(std::move(u));
    }
    const size_t present = s.units.size();
    if (so.slots && present > *so.slots) {
        run.r.error(std::nullopt, "the jig holds " + std::to_string(present) + " controllers of the " +
                                      f.image_family + " family, " + std::to_string(*so.slots) +
                                      " slots expected; nothing written");
        return EXIT_USAGE;
    }
    if (!so.slots && present == 0) {
        run.r.error(std::nullopt, "no controller of the " + f.image_family + " family");
        return EXIT_NO_DEVICE;
    }
    for (const auto& [addr, serial] : so.serials) {
        bool known = false;
        for (const Unit& u : s.units) known = known || u.slot == addr;
        if (!known) {
            run.r.error(std::nullopt, addr + " (serial " + serial + ") is not a controller of the " + f.image_family +
                                          " family here");
            return EXIT_USAGE;
        }
    }
    for (size_t k = present; so.slots && k < *so.slots; ++k) {
        Unit u;
        u.slot = "missing-" + std::to_string(k + 1);
        u.serial = u.slot;
        s.units.push_back(std::move(u));
    }
    if (int c = scan_serials(s); c != EXIT_OK) return c;
    const Following following(s);

    RecordsFolder records;
    std::string error;
    RecordsFolder backups;
    if (!open_records_folder(so.records_dir, records, error) ||
        !open_records_folder(so.records_dir + "/backups", backups, error)) {
        run.r.error(std::nullopt, "--records: " + error);
        return EXIT_USAGE;
    }
    std::optional<RecordsFolder> ocp;
    if (!so.ocp_dir.empty() && !open_records_folder(so.ocp_dir, ocp.emplace(), error)) {
        run.r.error(std::nullopt, "--ocp: " + error);
        return EXIT_USAGE;
    }

    // From here a signal ends the run only once every unit has its record:
    // the write under way is finished, no further one begins, and the
    // station ends itself by the signal after the records.
    run_signals_defer();
    {
        std::string ignored;  // a counters file that cannot be read is said when it is written
        const auto all = read_yield(state_folder(o.state_dir), ignored);
        if (auto it = all.find(so.station_id); it != all.end()) s.shift_before = it->second;
    }

    // Every unit starts now; the missing slots fail at once.
    std::vector<size_t> todo;
    for (size_t i = 0; i < s.units.size(); ++i) {
        Unit& u = s.units[i];
        u.start = utc_now();
        if (!u.target) {
            u.attempts = 1;
            finish_unit(s, u, "FAIL", "missing", "missing: no controller in slot " + std::to_string(i + 1));
        } else {
            todo.push_back(i);
        }
    }
    const bool test_refused =
        run.image.test_image &&
        !test_image_writable(platform_current()->simulated,
                             o.allow_test_image || kvx_env_is(KvxVar::allow_test_image, "1"));
    if (test_refused) {
        for (size_t i : todo) {
            s.units[i].attempts = 1;
            finish_unit(s, s.units[i], "FAIL", "update",
                        test_image_refusal(o.image, platform_current()->name, "--allow-test-image"));
        }
        todo.clear();
    }
    int idle = 0;
    while (!todo.empty() && !run_signals_pending() && idle < 3) {
        int before = 0;
        for (size_t i : todo) before += s.units[i].attempts;
        todo = round(s, todo);
        int after = 0;
        for (size_t i : todo) after += s.units[i].attempts;
        idle = after == before ? idle + 1 : 0;
    }
    const int signo = run_signals_pending();
    for (Unit& u : s.units) {
        if (u.phase_now == "done") continue;
        if (signo != 0)
            finish_unit(s, u, "ABORTED", "aborted", std::string("not finished: the run was interrupted by ") + run_signal_name(signo));
        else
            finish_unit(s, u, "ERROR", "station", "the station could not finish this unit");
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (Unit& u : s.units) u.seconds = f.seconds;

    // The records: a unit without one fails the run.
    bool lost = false;
    for (Unit& u : s.units) {
        const std::string stem = record_stem(u);
        if (write_new_file(records, stem, ".json", record_json(f, u), error).empty()) {
            std::fprintf(stderr, "kvx9306: %s: the record could not be written: %s\n", u.serial.c_str(), error.c_str());
            run.r.error(u.slot, "the record could not be written: " + error);
            lost = true;
        }
        if (ocp && write_new_file(*ocp, stem, ".jsonl", ocp_lines(f, u), error).empty()) {
            run.r.error(u.slot, "--ocp: " + error);
            lost = true;
        }
    }
    if (!so.junit_file.empty()) {
        const size_t slash = so.junit_file.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : so.junit_file.substr(0, slash == 0 ? 1 : slash);
        const std::string name = slash == std::string::npos ? so.junit_file : so.junit_file.substr(slash + 1);
        if (!write_file_atomically(dir, name, junit_xml(f, s.units), error)) {
            run.r.error(std::nullopt, "--junit: " + error);
            lost = true;
        }
    }
    YieldCounters shift;
    if (!add_yield(state_folder(o.state_dir), so.station_id, s.units, shift, error))
        run.r.error(std::nullopt, "the yield counters could not be kept: " + error);
    s.screen.draw(s.units, &shift);

    int code = EXIT_OK;
    for (const Unit& u : s.units) {
        // The screen is the run's output; the lines are for everything else.
        if (!screen_on && u.target) run.r.hosts.push_back(host_of(u));
        if (u.outcome != "PASS") code = EXIT_HOST_FAILED;
        if (u.outcome != "PASS" && u.target)
            run.r.error(u.slot, (u.serial_given ? u.serial + ": " : "") + u.outcome + ": " + u.details);
        if (!u.target) run.r.error(std::nullopt, u.details);
    }
    run.r.changed = true;
    if (lost) code = EXIT_HOST_FAILED;
    if (signo != 0) return 128 + signo;
    return code;
}

}  // namespace companion
