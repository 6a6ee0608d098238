// SPDX-License-Identifier: GPL-2.0-or-later
// The yield counters: DIR/station-yield.json in the state folder, one entry
// per station ID, added to by each run under the run lock.
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "programs/kvx9306/cmd_metrics.h"
#include "programs/kvx9306/state/state_dir.h"
#include "programs/kvx9306/station/station.h"

namespace companion {

namespace {

constexpr const char* kFile = "station-yield.json";

}  // namespace

std::map<std::string, YieldCounters> read_yield(const std::string& state_dir, std::string& error) {
    std::map<std::string, YieldCounters> out;
    std::ifstream in(state_dir + "/" + kFile);
    if (!in) return out;
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (!doc.is_object()) {
        error = state_dir + "/" + kFile + ": not a JSON object; the counters start again";
        return out;
    }
    for (const auto& [station, c] : doc.items()) {
        if (!c.is_object()) continue;
        YieldCounters y;
        auto num = [&](const char* k) { return c.contains(k) && c[k].is_number() ? c[k].get<double>() : 0.0; };
        y.tested = num("tested");
        y.passed = num("passed");
        y.first_pass = num("first_pass");
        y.retries = num("retries");
        if (c.contains("failed") && c["failed"].is_object())
            for (const auto& [reason, n] : c["failed"].items())
                if (n.is_number()) y.failed[reason] = n.get<double>();
        out[station] = y;
    }
    return out;
}

void count_units(YieldCounters& y, const std::vector<Unit>& units) {
    for (const Unit& u : units) {
        if (u.phase_now != "done" || u.outcome == "ABORTED") continue;
        y.tested += 1;
        if (u.outcome == "PASS") {
            y.passed += 1;
            if (u.attempts <= 1) y.first_pass += 1;
        } else {
            y.failed[u.reason.empty() ? "other" : u.reason] += 1;
        }
        if (u.attempts > 1) y.retries += u.attempts - 1;
    }
}

bool add_yield(const std::string& state_dir, const std::string& station, const std::vector<Unit>& units,
               YieldCounters& now, std::string& error) {
    std::string read_error;
    auto all = read_yield(state_dir, read_error);
    YieldCounters& y = all[station];
    count_units(y, units);
    now = y;
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [id, c] : all) {
        nlohmann::ordered_json failed = nlohmann::ordered_json::object();
        for (const auto& [reason, n] : c.failed) failed[reason] = n;
        doc[id] = {{"tested", c.tested}, {"passed", c.passed}, {"first_pass", c.first_pass},
                   {"retries", c.retries}, {"failed", failed}};
    }
    ::mkdir(state_dir.c_str(), 0755);
    return write_file_atomically(state_dir, kFile, doc.dump(2) + "\n", error);
}

void append_yield_metrics(const std::string& state_dir, std::vector<MetricFamily>& out,
                          std::vector<std::string>& problems) {
    std::string error;
    const auto all = read_yield(state_dir, error);
    if (!error.empty()) problems.push_back(error);
    if (all.empty()) return;
    MetricFamily tested{"kvx9306_station_units_tested_total", "counter", "Units the station tested.", {}};
    MetricFamily passed{"kvx9306_station_units_passed_total", "counter", "Units that passed.", {}};
    MetricFamily first{"kvx9306_station_units_passed_first_attempt_total", "counter",
                       "Units that passed at their first attempt.", {}};
    MetricFamily failed{"kvx9306_station_units_failed_total", "counter", "Units that failed, by the phase that failed.",
                        {}};
    MetricFamily retries{"kvx9306_station_retries_total", "counter", "Attempts after the first.", {}};
    MetricFamily yield{"kvx9306_station_first_pass_yield_ratio", "gauge",
                       "Units that passed at their first attempt, of the units tested.", {}};
    for (const auto& [station, c] : all) {
        const std::vector<std::pair<std::string, std::string>> l{{"station", station}};
        tested.samples.push_back({l, c.tested});
        passed.samples.push_back({l, c.passed});
        first.samples.push_back({l, c.first_pass});
        retries.samples.push_back({l, c.retries});
        for (const auto& [reason, n] : c.failed) failed.samples.push_back({{{"station", station}, {"reason", reason}}, n});
        if (c.tested > 0) yield.samples.push_back({l, c.first_pass / c.tested});
    }
    for (MetricFamily* f : {&tested, &passed, &first, &failed, &retries, &yield}) out.push_back(std::move(*f));
}

}  // namespace companion
