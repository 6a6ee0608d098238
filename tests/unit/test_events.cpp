// SPDX-License-Identifier: GPL-2.0-or-later
// The progress events on the program's clock (a fake one here): a line per
// 1 % or per second, whichever gives fewer; at most 500 lines a device with
// its last line kept; the routines' steps moving a write's phase on, never
// back; a rollback's write staying in the rollback phase.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "programs/kvx9306/document/events.h"
#include "tests/support/run.h"

namespace {

using companion::DeviceStatus;
using companion::DeviceWork;
using companion::Phase;
using json = nlohmann::json;

uint32_t g_ms = 0;

struct Events : ::testing::Test {
    testsupport::TempDir dir;
    PlatformOps ops{};
    void SetUp() override {
        ops.name = "fake clock";
        ops.clock_ms = [] { return g_ms; };
        platform_install(&ops);
        ASSERT_EQ(companion::events_open(dir.file("ev")), "");
    }
    void TearDown() override { platform_install(nullptr); }
    std::vector<json> lines(const std::string& device) const {
        std::vector<json> out;
        std::istringstream in(dir.read("ev"));
        std::string line;
        while (std::getline(in, line)) {
            json e = json::parse(line);
            if (e["device"] == device) out.push_back(e);
        }
        return out;
    }
};

// 1000 counts of a write, the clock moving `ms_per_count` each: lines of
// percent alone at most once per second and once per 1 %.
TEST_F(Events, ThePercentLinesAreTheFewerOfPerSecondAndPerPercent) {
    struct Case {
        const char* device;
        uint32_t ms_per_count;
        size_t lines;  // the phase's first line, then the percent lines
    };
    for (const Case& c : {Case{"fast", 10, 1 + 10}, Case{"slow", 1000, 1 + 100}, Case{"still", 0, 1 + 1}}) {
        SCOPED_TRACE(c.device);
        {
            DeviceWork work(c.device, Phase::write);
            for (int i = 1; i <= 1000; ++i) {
                g_ms += c.ms_per_count;
                work.progress(i, 1000);
            }
        }
        const auto got = lines(c.device);
        EXPECT_EQ(got.size(), c.lines);
        EXPECT_EQ(got.back()["percent"], 100);
        for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i]["percent"], got[i - 1]["percent"]);
    }
}

TEST_F(Events, AtMost500LinesADeviceAndTheLastOneKept) {
    {
        DeviceWork work("busy", Phase::health);
        for (int i = 0; i < 2000; ++i)
            work.status(i % 2 ? DeviceStatus::device_restart : DeviceStatus::device_busy);
    }
    companion::events_result("busy", "updated");
    companion::events_result("busy", "failed");  // once only
    const auto got = lines("busy");
    ASSERT_EQ(got.size(), 500u);
    EXPECT_EQ(got.back()["result"], "updated");
    EXPECT_EQ(got.back()["status"], "idle");
}

// A differential write erases and programs block after block: the phase
// moves on with the steps and never back, the status says each step.
TEST_F(Events, StepsMoveAWriteOnAndARollbackKeepsItsPhase) {
    {
        DeviceWork work("diff", Phase::erase);
        for (Step s : {Step::erase, Step::program, Step::erase, Step::program, Step::verify, Step::protect, Step::reset})
            companion::events_step(s);
    }
    std::vector<std::string> seen;
    for (const json& e : lines("diff")) seen.push_back(e["phase"].get<std::string>() + " " + e["status"].get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{"erase device-erase", "write device-write", "write device-erase",
                                              "write device-write", "verify device-verify", "verify device-busy",
                                              "verify device-restart"}));
    {
        DeviceWork rollback("back", Phase::rollback);
        DeviceWork write("back", Phase::erase);  // the rollback's own write
        companion::events_step(Step::program);
        companion::events_bytes(50, 100);
        companion::events_step(Step::verify);
    }
    for (const json& e : lines("back")) EXPECT_EQ(e["phase"], "rollback") << e.dump();
    EXPECT_EQ(lines("back").back()["status"], "device-verify");
}

}  // namespace
