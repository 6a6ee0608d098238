// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 metrics: the controllers' state in the Prometheus text exposition
// format, for node_exporter's textfile collector. Only reads.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "programs/kvx9306/device/device.h"
#include "programs/kvx9306/image/approved.h"
#include "programs/kvx9306/image/update_image.h"
#include "programs/kvx9306/document/report.h"

namespace companion {

struct MetricSample {
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
};

struct MetricFamily {
    std::string name, type, help;
    std::vector<MetricSample> samples;
};

struct MetricsInput {
    std::optional<std::array<uint8_t, 6>> expect_version;  // for every host
    std::vector<Image> expect_images;                      // for the hosts of each image's family
    std::string state_dir;
    ApprovalLists approvals;  // --approved, --blocked and the configuration folder's lists
};

// Reads every target (no request that changes anything) and fills `out`
// and the report's hosts. Returns the exit code: 1 when a host did not answer.
int run_metrics(const MetricsInput& in, const std::vector<Target>& targets, Report& r,
                std::vector<MetricFamily>& out);

// The families of a run that ended before any host was read (machine not
// reachable, a named device missing): only the scrape's own series.
std::vector<MetricFamily> failed_scrape_metrics();

// A metrics run: what the figures are held against, and the figures, which
// until the hosts are read are those of a failed scrape.
struct MetricsRun {
    MetricsInput in;
    std::vector<MetricFamily> families = failed_scrape_metrics();
};

// The text exposition format (version 0.0.4), families without samples left out.
std::string exposition_text(const std::vector<MetricFamily>& families);
// The same figures for --json: one entry per sample.
nlohmann::ordered_json metrics_json(const std::vector<MetricFamily>& families);

// 190218_01_02_03 or 190218010203.
bool parse_version(const std::string& text, std::array<uint8_t, 6>& out);

}  // namespace companion
