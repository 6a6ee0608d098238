// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/cmd_metrics.h"
#include "programs/kvx9306/document/signal_document.h"

#include <cmath>
#include <cstdio>
#include <set>

#include "programs/kvx9306/commands.h"
#include "programs/kvx9306/state/backup_file.h"
#include "programs/kvx9306/state/journal.h"
#include "programs/kvx9306/state/state_dir.h"
#include "programs/kvx9306/state/last_update.h"
#include "programs/kvx9306/station/station.h"

namespace companion {

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Hosts with an entry in the update journal. The caller holds the run lock,
// so an entry there is an update that was cut off, not one under way.
std::set<std::string> journaled_devices(const std::string& state_dir, std::vector<std::string>& problems) {
    std::set<std::string> out;
    const JournalScan scan = journal_scan(state_dir);
    for (const JournalEntry& e : scan.entries) out.insert(e.device);
    if (!scan.refused.empty()) problems.push_back(scan.refused + "; nothing in it is read");
    for (const JournalProblem& p : scan.bad) problems.push_back(p.file + ": " + p.reason);
    return out;
}

std::string escape_label(const std::string& v) {
    std::string s;
    for (char c : v) {
        if (c == '\\') s += "\\\\";
        else if (c == '"') s += "\\\"";
        else if (c == '\n') s += "\\n";
        else s += c;
    }
    return s;
}

std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    char buf[32];
    if (v == std::floor(v) && std::fabs(v) < 1e15) std::snprintf(buf, sizeof buf, "%.0f", v);
    else std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

struct Families {
    MetricFamily scrape{"kvx9306_scrape_success", "gauge",
                        "Whether every controller was read (1) or something failed (0).", {}};
    MetricFamily count{"kvx9306_controllers", "gauge", "Number of supported controllers found.", {}};
    MetricFamily info{"kvx9306_controller_info", "gauge",
                      "Identity of a controller: IDs, family, running firmware version, flash part.", {}};
    MetricFamily up{"kvx9306_controller_up", "gauge",
                    "Whether the controller answered through its mailbox (1) or not (0).", {}};
    MetricFamily flash{"kvx9306_flash_size_bytes", "gauge", "Size of the controller's flash part in bytes.", {}};
    MetricFamily gen{"kvx9306_link_generation", "gauge", "PCI Express link generation (1, 2 or 3).", {}};
    MetricFamily width{"kvx9306_link_width_lanes", "gauge", "PCI Express link width in lanes.", {}};
    MetricFamily expected{"kvx9306_firmware_expected", "gauge",
                          "Whether the running firmware version is the expected one (1) or not (0).", {}};
    MetricFamily interrupted{"kvx9306_update_interrupted", "gauge",
                             "Whether an update of the controller was interrupted and not finished (1) or not (0).",
                             {}};
    MetricFamily last_time{"kvx9306_last_update_timestamp_seconds", "gauge",
                           "When kvx9306 last wrote firmware to the controller, in seconds since the epoch.", {}};
    MetricFamily last_ok{"kvx9306_last_update_success", "gauge",
                         "Whether the last update kvx9306 made on the controller succeeded (1) or failed (0).", {}};
    MetricFamily approved{"kvx9306_running_image_approved", "gauge",
                          "Whether the image the controller runs, as its last update recorded it, is approved (1) "
                          "or not (0); only where approved or blocked lists exist and the record tells.",
                          {}};

    MetricFamily rollbacks{"kvx9306_rollbacks_total", "counter",
                           "Updates kvx9306 rolled back to the backup on the controller, by what failed.", {}};

    std::vector<MetricFamily> all() && {
        return {std::move(scrape), std::move(count),       std::move(info),      std::move(up),
                std::move(flash),  std::move(gen),         std::move(width),     std::move(expected),
                std::move(interrupted), std::move(last_time), std::move(last_ok), std::move(approved),
                std::move(rollbacks)};
    }
};

}  // namespace

bool parse_version(const std::string& text, std::array<uint8_t, 6>& out) {
    std::string hex;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_' && (i == 6 || i == 9 || i == 12) && text.size() == 15) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        hex += c;
    }
    if (hex.size() != 12) return false;
    for (size_t i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

int run_metrics(const MetricsInput& in, const std::vector<Target>& targets, Report& r,
                std::vector<MetricFamily>& out) {
    Families f;
    int code = EXIT_OK;
    std::vector<std::string> problems;
    const std::set<std::string> journaled = journaled_devices(in.state_dir, problems);
    const auto records = read_update_records(in.state_dir, problems);
    // The state folder refused is said once, not by each of its readers.
    std::set<std::string> said;
    for (const std::string& p : problems)
        if (said.insert(p).second) r.error(std::nullopt, p);

    f.count.samples.push_back({{}, static_cast<double>(targets.size())});
    for (const Target& t : targets) {
        HostResult h;
        h.target = t;
        h.link = read_link_byte(t);
        std::array<uint8_t, 6> v{};
        if (read_fw_version(t, v) == KVXT_SUCCESS) h.version = v;
        uint16_t svid = 0, ssid = 0;
        bool ids = read_subsystem_ids(t, &svid, &ssid) == KVXT_SUCCESS;
        if (ids) {
            h.svid = svid;
            h.ssid = ssid;
        }
        // Identification only: metrics sends no control request to the part.
        FlashPart part;
        if (hostio::identify_flash(t, hostio::FlashControl::none, &part) >= 0 || part.row != nullptr) {
            if (part.row != nullptr) h.flash = part;
        }
        h.driver = bound_driver(t);
        const bool answered = h.version.has_value() && ids;
        h.result = answered ? Outcome::listed : Outcome::failed;
        if (!answered) {
            h.reason = "the controller did not answer";
            r.error(device_name(t), *h.reason);
            code = EXIT_HOST_FAILED;
        }

        const std::string dev = device_name(t);
        const Labels d{{"device", dev}};
        char id[8];
        std::snprintf(id, sizeof id, "0x%04x", t.device_id);
        f.info.samples.push_back({{{"device", dev},
                                   {"device_id", id},
                                   {"family", family_name(t.family)},
                                   {"firmware_version", h.version ? version_text(*h.version) : ""},
                                   {"subsystem_vendor", ids ? hex4(h.svid) : ""},
                                   {"subsystem", ids ? hex4(h.ssid) : ""},
                                   {"flash_model", h.flash ? h.flash->row->model : ""}},
                                  1});
        f.up.samples.push_back({d, answered ? 1.0 : 0.0});
        if (h.flash) f.flash.samples.push_back({d, static_cast<double>(h.flash->size())});
        const unsigned gen = h.link & 0x0F, lanes = h.link >> 4;
        if (gen >= 1 && gen <= 3) f.gen.samples.push_back({d, static_cast<double>(gen)});
        if (lanes == 1 || lanes == 2 || lanes == 4) f.width.samples.push_back({d, static_cast<double>(lanes)});

        std::optional<std::array<uint8_t, 6>> want = in.expect_version;
        for (const Image& image : in.expect_images)
            if (image.family == t.family) want = image.version;
        if (want && answered)
            f.expected.samples.push_back(
                {{{"device", dev}, {"expected_version", version_text(*want)}}, *h.version == *want ? 1.0 : 0.0});
        f.interrupted.samples.push_back({d, journaled.count(dev) ? 1.0 : 0.0});
        if (const auto rec = records.find(dev); rec != records.end()) {
            const auto ok = running_image_approved(
                in.approvals, h.version ? std::optional<std::string>(version_text(*h.version)) : std::nullopt,
                rec->second.result, rec->second.image_version, rec->second.image_sha256,
                rec->second.cabinet_sha256);
            if (ok) f.approved.samples.push_back({d, *ok ? 1.0 : 0.0});
        }
        r.hosts.push_back(std::move(h));
        signal_document_show(r);
    }
    // Journaled hosts that are no longer found still show, so the alert stays.
    for (const std::string& dev : journaled) {
        bool found = false;
        for (const Target& t : targets) found = found || device_name(t) == dev;
        if (!found) f.interrupted.samples.push_back({{{"device", dev}}, 1});
    }
    for (const auto& [dev, rec] : records) {
        f.last_time.samples.push_back({{{"device", dev}}, static_cast<double>(rec.time)});
        f.last_ok.samples.push_back({{{"device", dev}}, rec.result == "updated" ? 1.0 : 0.0});
        for (const auto& [reason, n] : rec.rollbacks)
            f.rollbacks.samples.push_back({{{"device", dev}, {"reason", reason}}, static_cast<double>(n)});
    }
    std::vector<MetricFamily> station;
    append_yield_metrics(in.state_dir, station, problems);
    if (!problems.empty() && code == EXIT_OK) code = EXIT_HOST_FAILED;
    f.scrape.samples.push_back({{}, code == EXIT_OK ? 1.0 : 0.0});
    out = std::move(f).all();
    for (MetricFamily& m : station) out.push_back(std::move(m));
    return code;
}

std::vector<MetricFamily> failed_scrape_metrics() {
    Families f;
    f.scrape.samples.push_back({{}, 0});
    return std::move(f).all();
}

std::string exposition_text(const std::vector<MetricFamily>& families) {
    std::string s;
    for (const MetricFamily& f : families) {
        if (f.samples.empty()) continue;
        s += "# HELP " + f.name + " " + f.help + "\n";
        s += "# TYPE " + f.name + " " + f.type + "\n";
        for (const MetricSample& m : f.samples) {
            s += f.name;
            if (!m.labels.empty()) {
                s += "{";
                for (size_t i = 0; i < m.labels.size(); ++i)
                    s += (i ? "," : "") + m.labels[i].first + "=\"" + escape_label(m.labels[i].second) + "\"";
                s += "}";
            }
            s += " " + number(m.value) + "\n";
        }
    }
    return s;
}

nlohmann::ordered_json metrics_json(const std::vector<MetricFamily>& families) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const MetricFamily& f : families)
        for (const MetricSample& m : f.samples) {
            nlohmann::ordered_json labels = nlohmann::ordered_json::object();
            for (const auto& [k, v] : m.labels) labels[k] = v;
            a.push_back({{"name", f.name}, {"type", f.type}, {"labels", labels}, {"value", m.value}});
        }
    return a;
}

std::string cmd_metrics_inputs(CommandRun& run) {
    const Options& o = run.o;
    MetricsInput& in = run.metrics.emplace().in;
    in.state_dir = state_folder(o.state_dir);
    in.approvals = run.approvals;
    std::string error;
    std::array<uint8_t, 6> v{};
    if (!o.expect_version.empty() && !parse_version(o.expect_version, v))
        error = "--expect-version " + o.expect_version + ": not a firmware version (190218_01_02_03)";
    else if (!o.expect_version.empty())
        in.expect_version = v;
    for (const std::string& path : o.expect_images) {
        Image expected_image;
        if (!error.empty()) break;
        if (!load_image(path, "", expected_image, error)) error = "--expect-image: " + error;
        else in.expect_images.push_back(std::move(expected_image));
    }
    if (error.empty() && !o.textfile_dir.empty() && !usable_folder(o.textfile_dir, error))
        error = "--textfile: " + error;
    return error;
}

int cmd_metrics(CommandRun& run) {
    std::vector<Target> targets;
    int code = select_targets(run.named, true, run.r, targets);
    if (code == EXIT_OK) code = run_metrics(run.metrics->in, targets, run.r, run.metrics->families);
    return code;
}

}  // namespace companion
