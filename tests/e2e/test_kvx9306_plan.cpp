// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 update plans against what the run then does: for every row of the
// part table, with either family where the part can hold the image, a small
// and a section-filling image, in full, and for two of them differentially
// from the full update's ROM to a new version, the erase ranges
// of --dry-run are the ERASE_SPI_SECTOR requests of the real run, range for
// range, and the differential run leaves the ROM the full one leaves. The
// sub-system ID change of a customised image rewrites two sectors.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "lib/spirom/spi_models.h"
#include "tests/e2e/fw_machine.h"

namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr uint32_t K = 1024;

struct Range {
    uint32_t address, size;
    bool operator==(const Range&) const = default;
};
using HostRanges = std::map<std::string, std::vector<Range>>;  // by device, 0000:BB:DD.F

std::string image(uint8_t family, uint8_t version_byte, uint32_t size, uint8_t seed) {
    testsupport::ImageRecipe r;
    r.family = family;
    r.version = {0x20, 0x07, 0x01, family == 1 ? uint8_t(0x50) : uint8_t(0x01), version_byte, 0x06};
    // The code body fills the image, so a byte left unerased shows.
    r.code_size = size > 0x2000 ? size - 0x100 : 0x1000;
    r.pad_to = size;
    r.seed = seed;
    return fwmachine::bytes(testsupport::make_image(r));
}

std::string id_text(const SpiModel& m) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x %02x %02x", m.id[0], m.id[1], m.id[2] == 0xFF ? 0x00 : m.id[2]);
    return buf;
}

// One controller a row that can take an image of `size` bytes of `family`,
// of the rows from `first` up to `last`.
std::vector<fwmachine::Ctl> hosts_for(uint8_t family, uint32_t size, size_t first, size_t last) {
    std::vector<fwmachine::Ctl> out;
    for (size_t n = first; n < spi_models.size() && n <= last; ++n) {
        if (n == 7) continue;  // the ID of row 3: never chosen
        const SpiModel& m = spi_models[n];
        if (m.rom_bytes() < size || (family == 1 && m.rom_bytes() < 128 * K)) continue;
        fwmachine::Ctl c;
        char bdf[32];
        std::snprintf(bdf, sizeof bdf, "%02x:00.0", static_cast<unsigned>(n + 1) & 0xFF);
        c.bdf = bdf;
        c.device = family == 1 ? 0x7080 : 0x6070;
        c.flash_id = id_text(m);
        c.flash_size = m.rom_bytes();
        char extra[48];
        std::snprintf(extra, sizeof extra, "flash_id_opcode = 0x%02x\n", m.id_opcode);
        c.extra = extra;
        out.push_back(c);
    }
    return out;
}

using fwmachine::Bench;

// kvx9306 --json ... --jobs 1 on the machine. Traced runs cost a write per
// request; the dry runs and the last run go without. One host after the
// other: the simulated hosts share one bus, so thirty at once take no less
// real time and many times the processor time.
RunResult run(const Bench& rig, std::vector<std::string> args, bool traced = true) {
    rig.clear_trace();
    args.insert(args.begin(), "--json");
    args.insert(args.end(), {"--jobs", "1"});
    return rig.companion(args, traced ? std::map<std::string, std::string>{}
                                      : std::map<std::string, std::string>{{"KVX_SIM_TRACE", ""}});
}

HostRanges planned_erases(const RunResult& r) {
    HostRanges out;
    json d = json::parse(r.out);
    for (const json& h : d["hosts"]) {
        std::vector<Range>& v = out[h["device"]];
        if (!h["plan"].is_object()) continue;
        for (const json& e : h["plan"]["erase"]) v.push_back({e["address"], e["size"]});
    }
    return out;
}

// The ranges the trace's erase requests clear: count × the sector size of
// the parameter block (its high byte of data 0, in 4 KB units).
HostRanges traced_erases(const std::string& trace, const std::vector<fwmachine::Ctl>& ctls) {
    HostRanges out;
    for (const fwmachine::Ctl& c : ctls) out["0000:" + c.bdf];
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        char bdf[16] = {}, name[40] = {};
        unsigned space = 0, len = 0, addr = 0, d0 = 0, d1 = 0;
        if (std::sscanf(line.c_str(), "%15s %39s space=0x%x len=%u addr=0x%x d0=0x%x d1=0x%x", bdf, name, &space,
                        &len, &addr, &d0, &d1) != 7 ||
            std::string(name) != "ERASE_SPI_SECTOR")
            continue;
        out["0000:" + std::string(bdf)].push_back({addr, len * (d0 >> 24) * 4096u});
    }
    return out;
}

std::string dump(const HostRanges& h) {
    std::string s;
    for (const auto& [dev, rs] : h) {
        s += dev + ":";
        for (const Range& r : rs) s += " " + std::to_string(r.address) + "+" + std::to_string(r.size);
        s += "\n";
    }
    return s;
}

struct PlanCase {
    const char* name;
    uint8_t family;
    uint32_t size;
    size_t first_row, last_row;
    bool differential;  // also a differential update to a new version after the full one
};

class EveryPart : public testing::TestWithParam<PlanCase> {};

TEST_P(EveryPart, DryRunPlansTheErasesTheRunSends) {
    const PlanCase& c = GetParam();
    Bench rig(hosts_for(c.family, c.size, c.first_row, c.last_row));
    ASSERT_FALSE(rig.ctls.empty());
    // Old contents that no erase leaves as they are.
    for (size_t i = 0; i < rig.ctls.size(); ++i) rig.set_rom(i, std::string(rig.ctls[i].flash_size, '\x5a'));
    const std::string old_img = image(c.family, 1, c.size, 3), new_img = image(c.family, 2, c.size, 9);

    // In full, from contents of no image at all.
    rig.dir.write("fw.bin", old_img);
    RunResult dry = run(rig, {"update", "fw.bin", "--dry-run", "--full"}, false);
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    RunResult full = run(rig, {"update", "fw.bin", "--yes", "--full", "--no-backup"});
    ASSERT_EQ(full.status, 0) << full.out << full.err;
    EXPECT_EQ(dump(planned_erases(dry)), dump(traced_erases(rig.dir.read("trace"), rig.ctls)));
    std::vector<std::string> after_old;
    for (size_t i = 0; i < rig.ctls.size(); ++i) after_old.push_back(rig.rom(i));
    if (!c.differential) return;

    // Differentially, from the old image to a new version.
    rig.dir.write("fw.bin", new_img);
    RunResult ddry = run(rig, {"update", "fw.bin", "--dry-run"}, false);
    ASSERT_EQ(ddry.status, 0) << ddry.out << ddry.err;
    RunResult diff = run(rig, {"update", "fw.bin", "--yes", "--no-backup"});
    ASSERT_EQ(diff.status, 0) << diff.out << diff.err;
    EXPECT_EQ(dump(planned_erases(ddry)), dump(traced_erases(rig.dir.read("trace"), rig.ctls)));
    const json diff_doc = json::parse(diff.out);  // the loop must not outlive the document
    for (const json& h : diff_doc["hosts"]) {
        EXPECT_EQ(h["result"], "updated") << h["device"];
        EXPECT_EQ(h["plan"]["mode"], "differential") << h["device"];
    }
    std::vector<std::string> by_diff;
    for (size_t i = 0; i < rig.ctls.size(); ++i) by_diff.push_back(rig.rom(i));

    // The same update in full leaves every ROM byte for byte the same.
    for (size_t i = 0; i < rig.ctls.size(); ++i) rig.set_rom(i, after_old[i]);
    RunResult again = run(rig, {"update", "fw.bin", "--yes", "--full", "--no-backup"}, false);
    ASSERT_EQ(again.status, 0) << again.out;
    for (size_t i = 0; i < rig.ctls.size(); ++i)
        EXPECT_TRUE(rig.rom(i) == by_diff[i]) << rig.ctls[i].flash_id << ": the differential ROM differs";
}

INSTANTIATE_TEST_SUITE_P(Images, EveryPart,
                         testing::Values(PlanCase{"Small607", 0, 4196, 0, 58, false},
                                         PlanCase{"Section607", 0, 64 * K, 0, 58, false},
                                         PlanCase{"Small708", 1, 36 * K, 0, 58, false},
                                         PlanCase{"Section708", 1, 128 * K, 0, 58, false},
                                         PlanCase{"DifferentialSection607Rows0To19", 0, 64 * K, 0, 19, true},
                                         PlanCase{"DifferentialSection607Rows20To39", 0, 64 * K, 20, 39, true},
                                         PlanCase{"DifferentialSection607Rows40To58", 0, 64 * K, 40, 58, true},
                                         PlanCase{"DifferentialSmall708Rows0To19", 1, 36 * K, 0, 19, true},
                                         PlanCase{"DifferentialSmall708Rows20To39", 1, 36 * K, 20, 39, true},
                                         PlanCase{"DifferentialSmall708Rows40To58", 1, 36 * K, 40, 58, true}),
                         [](const testing::TestParamInfo<PlanCase>& i) { return std::string(i.param.name); });

// ------------------------------------------------ a sub-system ID change

TEST(SubsystemChange, RewritesOneSectorInEachCopy) {
    fwmachine::Ctl c;
    c.bdf = "03:00.0";
    c.device = 0x6070;
    c.flash_id = "c2 20 11";
    c.flash_size = 128 * K;
    Bench rig({c});
    rig.set_rom(0, std::string(128 * K, '\xff'));
    rig.dir.write("fw.bin", image(0, 1, 64 * K, 5));
    rig.dir.write("a.cfg", "[Cust]\nSVID = 1e4c\nSSID = 0x0042\n");
    rig.dir.write("b.cfg", "[Cust]\nSVID = 1e4c\nSSID = 0x0043\n");
    ASSERT_EQ(run(rig, {"update", "fw.bin", "--yes", "--no-backup", "--config", "a.cfg"}).status, 0);
    const std::string before = rig.rom(0);

    RunResult r = run(rig, {"update", "fw.bin", "--yes", "--no-backup", "--config", "b.cfg"});
    ASSERT_EQ(r.status, 0) << r.out;
    json h = json::parse(r.out)["hosts"][0];
    EXPECT_EQ(h["result"], "updated");
    // The customised image is 64 KB: the change is in the first sector of
    // each copy, nowhere else.
    EXPECT_EQ(h["plan"]["erase"], (json::array({{{"address", 0}, {"size", 4096}},
                                                {{"address", 65536}, {"size", 4096}}})));
    const HostRanges sent = traced_erases(rig.dir.read("trace"), rig.ctls);
    EXPECT_EQ(sent.at("0000:03:00.0"), (std::vector<Range>{{0, 4096}, {65536, 4096}}));
    const std::string after = rig.rom(0);
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i) changed += after[i] != before[i];
    EXPECT_GT(changed, 0u);
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i] != before[i]) {
            EXPECT_TRUE(i < 4096 || (i >= 65536 && i < 65536 + 4096)) << i;
        }

    // The full update from the same ROM leaves the same bytes.
    rig.set_rom(0, before);
    ASSERT_EQ(run(rig, {"update", "fw.bin", "--yes", "--no-backup", "--full", "--config", "b.cfg"}).status, 0);
    EXPECT_TRUE(rig.rom(0) == after);
}

// The part is read once to plan the write (and for its backup): a reply is
// taken only after two control-byte reads in a row agreed that it is there.
// Under a control byte that lies on every second read, for a few polls up to
// every poll of the run, the sub-system ID change either ends updated with
// exactly the bytes of the clean run, or says it failed and a clean re-run
// mends it: a flaky read never makes a differing block look unchanged.
TEST(SubsystemChange, AFlakyControlByteNeverHidesADifferingBlock) {
    fwmachine::Ctl c;
    c.bdf = "03:00.0";
    c.device = 0x6070;
    c.flash_id = "c2 20 11";
    c.flash_size = 128 * K;
    Bench rig({c});
    rig.set_rom(0, std::string(128 * K, '\xff'));
    rig.dir.write("fw.bin", image(0, 1, 64 * K, 5));
    rig.dir.write("a.cfg", "[Cust]\nSVID = 1e4c\nSSID = 0x0042\n");
    rig.dir.write("b.cfg", "[Cust]\nSVID = 1e4c\nSSID = 0x0043\n");
    ASSERT_EQ(run(rig, {"update", "fw.bin", "--yes", "--no-backup", "--config", "a.cfg"}, false).status, 0);
    const std::string before = rig.rom(0);
    ASSERT_EQ(run(rig, {"update", "fw.bin", "--yes", "--no-backup", "--config", "b.cfg"}, false).status, 0);
    const std::string want = rig.rom(0);
    ASSERT_NE(want, before);
    unsigned updated = 0, failed = 0;
    for (uint64_t n : {1ull, 2ull, 3ull, 8ull, 40ull, 1000ull, 20000ull, 40000ull, 70000ull, 1000000000ull}) {
        SCOPED_TRACE("fault_flaky = " + std::to_string(n));
        fwmachine::Ctl f = c;
        f.extra = "fault_flaky = " + std::to_string(n) + "\n";
        rig.dir.write("machine.ini", fwmachine::machine({f}));
        rig.set_rom(0, before);
        RunResult r = run(rig, {"update", "fw.bin", "--yes", "--no-backup", "--config", "b.cfg"}, false);
        if (r.status == 0) {
            ++updated;
            EXPECT_EQ(json::parse(r.out)["hosts"][0]["result"], "updated");
            EXPECT_TRUE(rig.rom(0) == want) << "success with other bytes than the clean run's";
            continue;
        }
        ++failed;
        ASSERT_FALSE(r.out.empty()) << r.err;
        EXPECT_NE(json::parse(r.out)["hosts"][0]["result"], "updated");
        rig.dir.write("machine.ini", fwmachine::machine({c}));
        ASSERT_EQ(run(rig, {"update", "fw.bin", "--yes", "--no-backup", "--config", "b.cfg"}, false).status, 0);
        EXPECT_TRUE(rig.rom(0) == want) << "a clean re-run mends it";
    }
    EXPECT_GT(updated, 0u);
    EXPECT_GT(failed, 0u) << "the table reaches a control byte that lies for ever";
}

}  // namespace
