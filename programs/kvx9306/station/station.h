// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 station: the units of one production run, their records (JSON,
// JUnit, OCP Test and Validation Output), serial numbers, the yield counters
// and the operator's screen.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/owned_folder.h"
#include "programs/kvx9306/device/device.h"

namespace companion {

struct MetricFamily;

// What `kvx9306 station` is given besides the options every command has.
struct StationOptions {
    std::string slots_text;                     // --slots, as typed
    std::optional<unsigned> slots;              // parsed
    std::string expect_subsys;                  // --expect-subsys SVID:SSID
    std::optional<std::pair<uint16_t, uint16_t>> subsys;
    std::string station_id, operator_name;      // --station-id (default: host name), --operator
    std::string records_dir = "/var/lib/kvx9306/station";
    std::string junit_file, ocp_dir;
    std::string retries_text;
    unsigned retries = 1;
    std::vector<std::string> serial_args;       // --serial ADDR=SN
    std::string serials_file;                   // --serials FILE
    std::map<std::string, std::string> serials; // 0000:BB:DD.F -> serial, from both
    bool screen = false, no_screen = false;
    std::string command_line;                   // as the records name the run
};

// A serial number may name a file: printable UTF-8 text, no path separator, 1 to 64 characters.
std::string serial_problem(const std::string& serial);
// What the records cannot hold of a name: a control character, or bytes that
// are not UTF-8 text; empty when none.
std::string text_problem(const std::string& text);
// `s` with each byte that is not part of UTF-8 text replaced by U+FFFD.
std::string utf8_text(const std::string& s);
// Reads --serial and --serials into `so.serials` (addresses as 0000:BB:DD.F);
// the answer is the usage error, empty when all is well.
std::string collect_serials(StationOptions& so);
// 0000:BB:DD.F of an address typed as [DDDD:]BB:DD.F, empty when it is none.
std::string canonical_address(const std::string& text);

// One step of a unit's test, as its record shows it.
struct UnitPhase {
    std::string name;     // identify, backup, update, verify, check
    std::string outcome;  // PASS, FAIL, SKIP
    std::string start, end;
    int attempts = 0;
    nlohmann::ordered_json measurements = nlohmann::ordered_json::object();
};

// A line of a unit's log: the routines' text of its work, or the station's own.
struct UnitLine {
    std::string phase;     // the phase it belongs to (identify ... check); empty: the run's
    std::string severity;  // INFO, WARNING, ERROR (the OCP log's words)
    std::string text;
};

// Where a unit's bar stands as each stage begins (percent).
constexpr int kBarWrite = 20, kBarVerify = 80, kBarCheck = 98;

// One slot of the jig: a controller found, or a slot found empty.
struct Unit {
    std::optional<Target> target;  // none: a missing slot
    std::string slot;              // the PCI address, or "missing-N"
    std::string serial;            // the serial, or the slot when none was given
    bool serial_given = false;
    std::string outcome = "ABORTED";  // PASS, FAIL, ERROR, ABORTED
    std::string details;
    std::string reason;               // the failure's cause for the yield counters
    std::string start, end;
    int attempts = 0;
    double seconds = 0;
    std::vector<UnitPhase> phases;
    std::vector<UnitLine> log;
    nlohmann::ordered_json ids = nlohmann::ordered_json::object();  // vendor, device, sub-system
    std::optional<std::string> version_running;
    std::string phase_now = "waiting";  // what the screen shows
    int progress = 0;                   // percent of this attempt
    UnitPhase& phase(const std::string& name);
    void note(const std::string& phase, const char* severity, const std::string& text);
    // The routines' lines of this unit's work in `stage` (update, verify,
    // check): those of its identification and backup reads go to those phases.
    void routine_lines(const std::string& stage, const std::vector<RoutineLine>& lines);
    // The bar follows the device's work in `stage` (update, verify): false
    // where it stands as it stood.
    bool follow(const std::string& stage, Phase phase, unsigned percent);
};

// The run: who, where, with what.
struct StationFacts {
    std::string station_id, operator_name;
    std::string image_file, image_sha256, image_version, image_family;
    std::string command_line;
    nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
    std::string start;
    double seconds = 0;
};

// UTC now, ISO 8601 with milliseconds (2027-01-03T15:25:19.123Z).
std::string utc_now();

// The records folder: made 0700 where missing, refused where it is a link,
// not a folder, another user's, or writable by others, or where another user
// can change a folder above it (the state folder's rules). Opened once; every
// file goes in through it (openat).
struct RecordsFolder {
    OwnedFolder folder;  // opened by the state folder's rules (base/owned_folder.h)
    int fd = -1;         // folder's descriptor
    std::string path;
};
bool open_records_folder(const std::string& path, RecordsFolder& out, std::string& error);
// Writes NAME.EXT (or NAME_2.EXT, NAME_3.EXT... where a name is taken)
// through a temporary file that is synced and renamed without replacing
// anything. Returns the name used, empty with `error` set on failure.
std::string write_new_file(const RecordsFolder& folder, const std::string& stem, const std::string& ext,
                           const std::string& text, std::string& error);

// SERIAL_YYYYMMDDTHHMMSS.mmmZ_PASS (no extension).
std::string record_stem(const Unit& u);
std::string record_json(const StationFacts& f, const Unit& u);
std::string junit_xml(const StationFacts& f, const std::vector<Unit>& units);
std::string ocp_lines(const StationFacts& f, const Unit& u);

// The shift's counters, by station, kept in the state folder.
struct YieldCounters {
    double tested = 0, passed = 0, first_pass = 0, retries = 0;
    std::map<std::string, double> failed;  // by reason
};
std::map<std::string, YieldCounters> read_yield(const std::string& state_dir, std::string& error);
bool add_yield(const std::string& state_dir, const std::string& station, const std::vector<Unit>& units,
               YieldCounters& now, std::string& error);
// Adds the units done (not aborted) to `y`, as add_yield counts them.
void count_units(YieldCounters& y, const std::vector<Unit>& units);
// The counters as metric families (kvx9306 metrics).
void append_yield_metrics(const std::string& state_dir, std::vector<MetricFamily>& out,
                          std::vector<std::string>& problems);

// The operator's screen: a row or two per slot, redrawn in place, the
// verdicts in block letters where the window has room.
class Screen {
public:
    Screen(bool on, const StationFacts& facts);
    ~Screen();
    bool on() const { return on_; }
    void draw(const std::vector<Unit>& units, const YieldCounters* shift, const std::string& prompt = "");
    // Asks for a serial on the screen's last line; false at end of input.
    bool ask(const std::vector<Unit>& units, size_t slot, std::string& answer);

private:
    void paint(const std::vector<Unit>& units, const YieldCounters* shift, const std::string& prompt);
    bool on_;
    bool color_;
    bool utf8_;          // block letters of half blocks, else of '#'
    bool clear_ = true;  // the next paint clears the window first
    bool painted_ = false;
    const StationFacts& facts_;
    // What was drawn last, drawn again after a window-size change.
    std::vector<Unit> last_units_;
    std::optional<YieldCounters> last_shift_;
    std::string last_prompt_;
    std::thread watcher_;
    std::atomic<bool> stop_{false};
};

}  // namespace companion
