// SPDX-License-Identifier: GPL-2.0-or-later
#include <algorithm>
#include <cstdio>

#include "programs/kvx9306/station/station.h"

namespace companion {

using json = nlohmann::ordered_json;

// Collects what happens to a unit while it is worked on, and writes it out afterwards as a JSON
// record, a JUnit report and a stream of OCP lines. During the work the phases, the log and the
// progress bar are filled in; the writers take the unit as const, so its outcome, details and
// times must be set before they run. A log line is tied to its phase only by the phase's name,
// which is how the OCP writer sorts lines into steps. The writers only return text, and storing it
// is left to the caller.
UnitPhase& Unit::phase(const std::string& name) {
    for (UnitPhase& p : phases)
        if (p.name == name) return p;
    // A name asked for the first time is added as SKIP with no times and no attempts, so a phase
    // that is never filled in shows as skipped. The records list phases in this order of first
    // use. Adding one can move the vector's elements, so a reference returned earlier must not be
    // used after a call with a new name.
    phases.push_back(UnitPhase{name, "SKIP", {}, {}, 0, json::object()});
    return phases.back();
}

void Unit::note(const std::string& in, const char* severity, const std::string& text) {
    log.push_back(UnitLine{in, severity, text});
}

void Unit::routine_lines(const std::string& stage, const std::vector<RoutineLine>& lines) {
    for (const RoutineLine& l : lines) {
        // Only the update stage hands its identify and backup lines to those phases. The same
        // reads made during verify or check stay under the stage's own name.
        const bool read_first = stage == "update" && l.phase && (*l.phase == Phase::identify || *l.phase == Phase::backup);
        note(read_first ? phase_name(*l.phase) : stage, "INFO", l.text);
    }
}

bool Unit::follow(const std::string& stage, Phase p, unsigned percent) {
    // The bands of the bar, as a whole write of a blank part spends its
    // time: the update's reads to 20 %, its write (erase, program,
    // read-back) to 80 %, the verify's read to 98 %; the check and the
    // verdict end it.
    int from = 0, span = 0;
    // The name shown is the device phase, except in the verify stage, where it stays "verify"
    // whatever the device is doing.
    std::string name = phase_name(p);
    if (stage == "verify") {
        from = kBarVerify, span = kBarCheck - kBarVerify, name = "verify";
    } else {
        switch (p) {
            case Phase::identify:
            case Phase::backup: from = 0, span = kBarWrite; break;
            // Erase, write and read-back share one band, 20 to 80. If each counts from 0 again,
            // the bar holds at its highest point until it is passed.
            case Phase::erase:
            case Phase::write:
            case Phase::verify: from = kBarWrite, span = kBarVerify - kBarWrite; break;
            case Phase::health:
            case Phase::rollback: from = kBarVerify, span = 0; break;
        }
    }
    // Percent is capped at 100 and the division drops fractions: an update's write at 50 gives 20
    // + 60 * 50 / 100 = 50, a verify at 50 gives 80 + 18 * 50 / 100 = 89. The bar never moves back
    // here, so a new attempt starts from zero only if the caller resets progress.
    const int at = std::max(progress, from + span * static_cast<int>(std::min(percent, 100u)) / 100);
    // A change of phase name alone still counts as news, so a step from erase to write is reported
    // even when the bar stands still.
    if (at == progress && name == phase_now) return false;
    progress = at;
    phase_now = name;
    return true;
}

std::string record_stem(const Unit& u) {
    // 2027-01-03T15:25:19.123Z -> 20270103T152519.123Z
    std::string t;
    for (char c : u.start)
        if (c != '-' && c != ':') t += c;
    // Serial and outcome go in unchanged, so the serial must already be fit for a file name and
    // the outcome must be final.
    return u.serial + "_" + t + "_" + u.outcome;
}

namespace {

json image_json(const StationFacts& f) {
    return {{"file", f.image_file}, {"sha256", f.image_sha256}, {"version", f.image_version}, {"family", f.image_family}};
}

// Also UTF-8 throughout, as the document says: a name given in other bytes
// must not make the file one that JUnit readers refuse.
std::string xml_escape(const std::string& text) {
    const std::string s = utf8_text(text);
    std::string o;
    // The bytes are read as unsigned so that those of multi-byte characters, 0x80 and up, do not
    // compare as below 0x20 and turn into '?'.
    for (unsigned char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&apos;"; break;
        default:
            // XML 1.0 holds no other control character.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') o += '?';
            else o += static_cast<char>(c);
        }
    }
    return o;
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

}  // namespace

std::string record_json(const StationFacts& f, const Unit& u) {
    json phases = json::array();
    // A phase that never began or ended gets null for that time, not an empty string.
    for (const UnitPhase& p : u.phases)
        phases.push_back({{"name", p.name},
                          {"outcome", p.outcome},
                          {"start", p.start.empty() ? json(nullptr) : json(p.start)},
                          {"end", p.end.empty() ? json(nullptr) : json(p.end)},
                          {"attempts", p.attempts},
                          {"measurements", p.measurements}});
    // The ordered JSON type keeps keys as inserted, so this list is also the order in the file.
    // The log starts as an empty array so that a unit without lines still has one.
    json doc = {{"dut_id", u.serial},
                {"serial_given", u.serial_given},
                {"station_id", f.station_id},
                {"operator", f.operator_name},
                {"slot", u.slot},
                {"start", u.start},
                {"end", u.end},
                {"outcome", u.outcome},
                {"outcome_details", u.details},
                {"attempts", u.attempts},
                {"image", image_json(f)},
                {"phases", phases},
                {"log", json::array()}};
    // Only the text is kept here; the severity and phase of each line appear in the OCP output.
    for (const UnitLine& l : u.log) doc["log"].push_back(l.text);
    // A byte that is not UTF-8 (a name given so) must not cost the record.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string junit_xml(const StationFacts& f, const std::vector<Unit>& units) {
    int failures = 0, errors = 0, skipped = 0;
    // These counts must agree with the tags chosen per test case below. There, an outcome other
    // than PASS, FAIL or ERROR is written as skipped, while only ABORTED is counted here, so a new
    // outcome needs both places changed.
    for (const Unit& u : units) {
        failures += u.outcome == "FAIL";
        errors += u.outcome == "ERROR";
        skipped += u.outcome == "ABORTED";
    }
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    // The first 19 characters of the start time drop the milliseconds and the Z:
    // 2027-01-03T15:25:19.123Z becomes 2027-01-03T15:25:19.
    x += "  <testsuite name=\"kvx9306 station\" hostname=\"" + xml_escape(f.station_id) + "\" tests=\"" +
         std::to_string(units.size()) + "\" failures=\"" + std::to_string(failures) + "\" errors=\"" +
         std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + seconds_text(f.seconds) +
         "\" timestamp=\"" + xml_escape(f.start.substr(0, 19)) + "\">\n";
    x += "    <properties>\n";
    // The first entry spells out its pair type because the list's type is deduced from it; the
    // bare braces after it convert to that type.
    for (const auto& [k, v] : {std::pair<const char*, std::string>{"station_id", f.station_id},
                               {"operator", f.operator_name},
                               {"image", f.image_file},
                               {"image_sha256", f.image_sha256},
                               {"image_version", f.image_version}})
        x += "      <property name=\"" + std::string(k) + "\" value=\"" + xml_escape(v) + "\"/>\n";
    x += "    </properties>\n";
    for (const Unit& u : units) {
        x += "    <testcase classname=\"" + xml_escape(f.station_id) + "\" name=\"" + xml_escape(u.serial) +
             "\" time=\"" + seconds_text(u.seconds) + "\"";
        if (u.outcome == "PASS") {
            x += "/>\n";
            continue;
        }
        x += ">\n";
        const char* tag = u.outcome == "FAIL" ? "failure" : u.outcome == "ERROR" ? "error" : "skipped";
        x += std::string("      <") + tag + " message=\"" + xml_escape(u.details) + "\">" + xml_escape(u.slot) +
             ": " + xml_escape(u.details) + "</" + tag + ">\n";
        x += "    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

std::string ocp_lines(const StationFacts& f, const Unit& u) {
    std::string out;
    int seq = 0;
    // Every line goes through this lambda, so sequence numbers run from 0 without gaps in the
    // order of output. The compact dump escapes newlines inside strings, which keeps each object
    // on one line.
    auto emit = [&](const char* key, json body, const std::string& when) {
        json line = {{key, std::move(body)}, {"sequenceNumber", seq++}, {"timestamp", when}};
        out += line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    };
    json dut = {{"dutInfoId", u.serial}, {"name", u.serial}};
    // A missing slot has no hardware entry, so the later references to hardware id "1" are guarded
    // by this same test.
    if (u.target) {
        json hw = {{"hardwareInfoId", "1"}, {"name", "USB 3.1 host controller"}, {"location", u.slot}};
        // Without a given serial, the serial field holds the slot's name, which must not pass for
        // the hardware's number.
        if (u.serial_given) hw["serialNumber"] = u.serial;
        // The ids are const here, and indexing a const object by an absent key is undefined.
        // Whoever fills in vendor must also fill in device, and likewise subsystem_vendor with
        // subsystem, all as strings.
        if (u.ids.contains("vendor")) {
            hw["partNumber"] = u.ids["vendor"].get<std::string>() + ":" + u.ids["device"].get<std::string>();
            if (u.ids.contains("subsystem_vendor"))
                hw["revision"] = u.ids["subsystem_vendor"].get<std::string>() + ":" +
                                 u.ids["subsystem"].get<std::string>();
        }
        dut["hardwareInfos"] = json::array({hw});
        if (u.version_running)
            dut["softwareInfos"] = json::array({{{"softwareInfoId", "1"},
                                                 {"name", "controller firmware"},
                                                 {"version", *u.version_running},
                                                 {"softwareType", "FIRMWARE"}}});
    }
    emit("schemaVersion", {{"major", 2}, {"minor", 0}}, u.start);
    emit("testRunArtifact",
         {{"testRunStart",
           {{"name", "kvx9306 station"},
            {"version", KVX_VERSION},
            {"commandLine", f.command_line},
            {"parameters", f.parameters},
            {"dutInfo", dut}}}},
         u.start);
    int step = 0;
    for (const UnitPhase& p : u.phases) {
        const std::string id = "step" + std::to_string(step++);
        // A phase without times of its own, such as a skipped one, takes the unit's end for both.
        const std::string start = p.start.empty() ? u.end : p.start, end = p.end.empty() ? u.end : p.end;
        auto step_line = [&](json body, const std::string& when) {
            body["testStepId"] = id;
            emit("testStepArtifact", std::move(body), when);
        };
        step_line({{"testStepStart", {{"name", p.name}}}}, start);
        // Strings, numbers and booleans go out as they are; anything else is written as its JSON
        // text, so an array [1,2] becomes the string "[1,2]".
        for (const auto& [name, value] : p.measurements.items()) {
            json m = {{"name", name}, {"value", value.is_string() || value.is_number() || value.is_boolean()
                                                    ? value
                                                    : json(value.dump())}};
            if (u.target) m["hardwareInfoId"] = "1";
            step_line({{"measurement", m}}, end);
        }
        // A skipped phase gets no diagnosis. Any other outcome than PASS reads as a failure, for
        // example "verify-fail".
        if (p.outcome != "SKIP") {
            json d = {{"verdict", p.name + (p.outcome == "PASS" ? "-pass" : "-fail")}, {"type", p.outcome}};
            if (u.target) d["hardwareInfoId"] = "1";
            step_line({{"diagnosis", d}}, end);
        }
        step_line({{"log", {{"severity", "INFO"},
                            {"message", p.name + ": " + p.outcome + " after " + std::to_string(p.attempts) +
                                            " attempt" + (p.attempts == 1 ? "" : "s")}}}},
                  end);
        // Log lines carry no time, so they are stamped with the phase's end.
        for (const UnitLine& l : u.log)
            if (l.phase == p.name) step_line({{"log", {{"severity", l.severity}, {"message", l.text}}}}, end);
        // COMPLETE means only that the step ran; a failed phase ends so too, and its diagnosis
        // carries the verdict.
        step_line({{"testStepEnd", {{"status", p.outcome == "SKIP" ? "SKIP" : "COMPLETE"}}}}, end);
    }
    // The lines of no phase of this unit are the run's.
    for (const UnitLine& l : u.log)
        if (std::none_of(u.phases.begin(), u.phases.end(), [&](const UnitPhase& p) { return p.name == l.phase; }))
            emit("testRunArtifact", {{"log", {{"severity", l.severity}, {"message", l.text}}}}, u.end);
    if (u.outcome != "PASS" && !u.details.empty())
        emit("testRunArtifact", {{"error", {{"symptom", u.reason.empty() ? "failed" : u.reason}, {"message", u.details}}}},
             u.end);
    // Status says whether the run finished, result what it found: FAIL gives COMPLETE with FAIL,
    // ERROR gives ERROR with NOT_APPLICABLE, and ABORTED gives SKIP with NOT_APPLICABLE.
    const char* status = u.outcome == "ERROR" ? "ERROR" : u.outcome == "ABORTED" ? "SKIP" : "COMPLETE";
    const char* result = u.outcome == "PASS" ? "PASS" : u.outcome == "FAIL" ? "FAIL" : "NOT_APPLICABLE";
    emit("testRunArtifact", {{"testRunEnd", {{"status", status}, {"result", result}}}}, u.end);
    return out;
}

}  // namespace companion
