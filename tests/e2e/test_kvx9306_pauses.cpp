// SPDX-License-Identifier: GPL-2.0-or-later
// The write-protection sequence's pauses: KVX9306FWDL keeps its 200 ms
// after each step; kvx9306 leaves the part alone for its 100 ms margin
// after each status write (a self-timed cycle the controller does not wait
// for) and sends the write enable's and disable's next request at once, so
// that hosts worked on at once do not leave the shared bus idle for 200 ms
// each time. Both send the same requests.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"

namespace {

struct Step {
    std::string name;
    unsigned long long t_us;
};

std::vector<Step> timed_requests(const std::string& trace) {
    std::vector<Step> out;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        char bdf[16] = {}, name[40] = {};
        const auto at = line.find(" t_us=");
        if (at == std::string::npos || std::sscanf(line.c_str(), "%15s %39s", bdf, name) != 2) continue;
        out.push_back({name, std::strtoull(line.c_str() + at + 6, nullptr, 10)});
    }
    return out;
}

// The gaps from each status write (and from the write enable before it)
// to the request that follows.
struct Gaps {
    std::vector<unsigned long long> after_status, after_enable;
};

Gaps protection_gaps(const std::vector<Step>& s) {
    Gaps g;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i].name == "SPI_WRITE_STATUS") g.after_status.push_back(s[i + 1].t_us - s[i].t_us);
        if (s[i].name == "SPI_INSTRUCTION" && s[i + 1].name == "SPI_WRITE_STATUS")
            g.after_enable.push_back(s[i + 1].t_us - s[i].t_us);
    }
    return g;
}

TEST(ProtectionPauses, Kvx9306WaitsTheStatusWriteWhereKVX9306FWDLWaits200ms) {
    fwmachine::Ctl c;
    c.device = 0x7080;
    c.flash_id = "c2 20 11";  // 128 KB
    c.flash_size = 128 * 1024;
    testsupport::ImageRecipe r;
    r.family = 1;
    r.version = {0x20, 0x07, 0x01, 0x50, 0x01, 0x06};
    r.code_size = 0x1000;
    const std::string img = fwmachine::bytes(testsupport::make_image(r));

    std::vector<std::vector<Step>> runs;
    for (const bool companion : {false, true}) {
        fwmachine::Bench b({c});
        b.dir.write("fw.bin", img);
        const std::map<std::string, std::string> env = {{"KVX_SIM_TRACE", b.dir.file("trace")},
                                                        {"KVX_SIM_TRACE_TIME", "1"}};
        const testsupport::RunResult res =
            companion ? b.run_program("kvx9306", {"update", "fw.bin", "--yes", "--full", "--no-backup"}, env)
                      : b.run({"/U", "fw.bin"}, env);
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        runs.push_back(timed_requests(b.dir.read("trace")));
        ASSERT_FALSE(runs.back().empty());
    }
    const Gaps fwdl = protection_gaps(runs[0]), kvx = protection_gaps(runs[1]);
    ASSERT_FALSE(fwdl.after_status.empty());
    ASSERT_FALSE(kvx.after_status.empty());
    for (unsigned long long g : fwdl.after_status) EXPECT_GE(g, 200'000u);
    for (unsigned long long g : fwdl.after_enable) EXPECT_GE(g, 200'000u);
    // The margin after the status write; none after the write enable.
    for (unsigned long long g : kvx.after_status) {
        EXPECT_GE(g, 100'000u);
        EXPECT_LT(g, 110'000u);
    }
    for (unsigned long long g : kvx.after_enable) EXPECT_LT(g, 1'000u);
    // The write protection's requests are the same in both.
    auto protection = [](const std::vector<Step>& s) {
        std::vector<std::string> out;
        for (const Step& x : s)
            if (x.name == "SPI_WRITE_STATUS" || x.name == "SPI_INSTRUCTION") out.push_back(x.name);
        return out;
    };
    EXPECT_EQ(protection(runs[0]), protection(runs[1]));
}

}  // namespace
