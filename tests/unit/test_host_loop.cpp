// SPDX-License-Identifier: GPL-2.0-or-later
// The explicit host: routines act on the host they are given, whatever row
// the table holds current; the host loop's events reach an installed sink,
// and its texts are exactly the console's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "programs/KVX9306FWDL/commands.h"
#include "base/log.h"
#include "base/output.h"
#include "lib/pci/host_table.h"
#include "lib/spirom/spi_models.h"
#include "lib/spirom/update.h"
#include "platform/platform.h"
#include "tests/support/fw_images.h"
#include "tests/support/run.h"
#include "tests/unit/spirom_sim_support.h"

namespace {

using spiromtest::Host;
using spiromtest::Request;

// Two 607-family controllers at 02:00.0 and 05:00.0, each with its own ROM file.
class TwoHosts : public testing::Test {
protected:
    void SetUp() override {
        Host a, b;
        a.bdf = "02:00.0", a.rom = "a.rom";
        b.bdf = "05:00.0", b.rom = "b.rom";
        sim.begin({a, b});
    }
    void TearDown() override {
        out_install(nullptr);
        finish();
    }
    std::vector<Request> finish() { return sim.finish(); }
    spiromtest::Session sim;
    const testsupport::TempDir& dir = sim.dir;
};

TEST_F(TwoHosts, UpdateOfOneHostWhileAnotherIsCurrent) {
    host_table_refresh();
    ASSERT_EQ(host_count(), 2);
    // The refresh leaves the last row current.
    ASSERT_EQ(host_current(), (KvxHost{5, 0, 0, 0xFF}));
    const KvxHost first = *host_at(0);
    ASSERT_EQ(first, (KvxHost{2, 0, 0, 0xFF}));

    testsupport::ImageRecipe recipe;
    recipe.pad_to = 0x4000;
    const std::vector<uint8_t> image = testsupport::make_image(recipe);
    const SpiModel* part = spirom_init(first);
    ASSERT_NE(part, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(spirom_update_firmware(with_family(first, 0), part, image.data(), static_cast<uint32_t>(image.size())), KVXT_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(host_current(), (KvxHost{5, 0, 0, 0xFF}));  // the table was not touched

    const std::vector<Request> reqs = finish();
    ASSERT_FALSE(reqs.empty());
    for (const Request& r : reqs) ASSERT_EQ(r.bdf, "02:00.0") << r.name << " addr " << r.addr;
    EXPECT_FALSE(spiromtest::only(reqs, "END").empty());
    // The image and its copy on the first host; the second host's ROM never written.
    const std::string rom = dir.read("a.rom");
    EXPECT_EQ(rom.substr(0, image.size()), spiromtest::bytes_of(image));
    EXPECT_EQ(rom.substr(image.size(), image.size()), spiromtest::bytes_of(image));
    EXPECT_FALSE(dir.exists("b.rom") && dir.read("b.rom") != std::string(0x20000, '\xff'));
}

// Records every event and the texts in order.
struct Recorder : OutputSink {
    std::string text;
    std::vector<std::string> events;
    void line(std::string_view t) override { text += t; }
    void host_started(int32_t index, const KvxHost& h) override {
        events.push_back("host " + std::to_string(index) + " " + std::to_string(h.bus) + " family " +
                         std::to_string(h.family));
    }
    void step(Step step) override {
        const char* name = step_name(step);
        if (events.empty() || events.back() != name) events.push_back(name);
    }
    void progress(uint32_t done, uint32_t total) override { last_progress = {done, total}; }
    void verdict(int32_t index, const KvxHost& h, kvx_status status) override {
        events.push_back("verdict " + std::to_string(index) + " family " + std::to_string(h.family) + " " +
                         std::to_string(status));
    }
    std::pair<uint32_t, uint32_t> last_progress{0, 0};
};

TEST_F(TwoHosts, SinkGetsTheConsoleTextAndTheEvents) {
    // The ROMs are blank: verification fails on both hosts.
    Recorder rec;
    out_install(&rec);
    testing::internal::CaptureStdout();
    EXPECT_EQ(do_verify_fw_all(), KVXT_IO_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing bypasses the sink
    out_install(nullptr);

    auto block = [](const char* line) {
        return std::string(line) +
               "Start to verify firmware...\nSection 1  \n config signature invalidFail\nSection 2  \n config "
               "signature invalidFail\n\n update failed, Transfer error (-1)\n\n";
    };
    EXPECT_EQ(rec.text, block("1 > Bus:0x02 Device:0x00 Function:0x00\n") +
                            block("2 > Bus:0x05 Device:0x00 Function:0x00\n") + "Verify Finished!!!\n");
    EXPECT_EQ(rec.events,
              (std::vector<std::string>{"host 0 2 family 255", "verify", "protect", "verdict 0 family 0 -1",
                                        "host 1 5 family 255", "verify", "protect", "verdict 1 family 0 -1"}));
}

TEST_F(TwoHosts, UpdateProgressCountsBothCopies) {
    host_table_refresh();
    const KvxHost first = *host_at(0);
    testsupport::ImageRecipe recipe;
    recipe.pad_to = 0x3000;
    const std::vector<uint8_t> image = testsupport::make_image(recipe);
    const SpiModel* part = spirom_init(first);
    ASSERT_NE(part, nullptr);
    Recorder rec;
    out_install(&rec);
    EXPECT_EQ(spirom_update_firmware(with_family(first, 0), part, image.data(), 0x3000), KVXT_SUCCESS);
    out_install(nullptr);
    EXPECT_EQ(rec.last_progress, (std::pair<uint32_t, uint32_t>{0x6000, 0x6000}));
    EXPECT_EQ(rec.events, (std::vector<std::string>{"erase", "program", "verify", "erase", "program", "verify",
                                                    "protect", "reset"}));
}

}  // namespace
