// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 against parts slower than it expects: for every row of the part
// table and every flash timing of the simulator (typical, maximum, spread
// with several seeds), an update in full, a backup, a differential update,
// a restore of the backup and an update cut off and resumed each leave
// exactly what the same run leaves on an instant part, with the same
// requests (no retry, no further attempt), the results it reports, and
// each status write left alone for longer than the slowest status write of
// the table, so that the write protection set at the end took effect. With
// kvx9306's margin after a status write forced down to 10 ms the same runs
// must go wrong on every part at maximum timing: the table can see the
// fault it guards against. And a slow part costs kvx9306 a few polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <string>
#include <vector>

#include "lib/spirom/spi_models.h"
#include "tests/e2e/fw_machine.h"

namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// The simulator's slowest status write at maximum timing.
constexpr unsigned long long kSlowestStatusWriteUs = 85'000;

const std::string kInstant = "flash_erase_ms = 0\nflash_program_us = 0\nflash_status_write_ms = 0\n";

std::string image(uint8_t version_byte, uint8_t seed) {
    testsupport::ImageRecipe r;
    r.family = 0;
    r.version = {0x20, 0x07, 0x01, 0x01, version_byte, 0x06};
    r.code_size = 0x7000;
    r.pad_to = 0x8000;
    r.seed = seed;
    return fwmachine::bytes(testsupport::make_image(r));
}

std::string id_text(const SpiModel& m) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x %02x %02x", m.id[0], m.id[1], m.id[2] == 0xFF ? 0x00 : m.id[2]);
    return buf;
}

struct Host {
    std::string bdf;
    size_t row;
    std::string extra;  // the row's ID instruction
    uint32_t size;
};

std::vector<Host> hosts_of(size_t first, size_t last) {
    std::vector<Host> out;
    for (size_t n = first; n < spi_models.size() && n <= last; ++n) {
        if (n == 7) continue;  // the ID of row 3: never chosen
        char bdf[16], extra[48];
        std::snprintf(bdf, sizeof bdf, "%02x:00.0", static_cast<unsigned>(n + 1) & 0xFF);
        std::snprintf(extra, sizeof extra, "flash_id_opcode = 0x%02x\n", spi_models[n].id_opcode);
        out.push_back({bdf, n, extra, spi_models[n].rom_bytes()});
    }
    return out;
}

// What one sequence of runs left and said, host by host.
struct HostOutcome {
    std::vector<std::string> results;  // per step
    std::vector<std::string> roms;     // per step
    std::vector<std::string> traces;   // per step: the host's requests, without their times
    bool backup_exact = false;
    std::vector<unsigned long long> status_gaps;  // from each status write to the host's next request, in us
    bool protected_last = true;  // each writing step's last status write sets the protection
};

struct Sequence {
    std::vector<Host> hosts;
    std::string timing;  // machine-file lines for every host; {seed}: the host's own seed
    unsigned spread_set = 0;  // which of the seeds of each row
    std::map<std::string, std::string> env;
    std::vector<HostOutcome> out;
    std::vector<uint64_t> first_erase;  // per host: its request number of the differential update's first erase
    size_t steps = 5;  // the first N of: full update, backup, differential update, restore, cut update and resume

    testsupport::TempDir dir;

    void write_machine(const Host* cut = nullptr, uint64_t at_request = 0) const {
        std::vector<fwmachine::Ctl> ctls;
        for (const Host& h : hosts) {
            fwmachine::Ctl c;
            c.bdf = h.bdf;
            c.flash_id = id_text(spi_models[h.row]);
            c.flash_size = h.size;
            std::string t = timing;
            if (const size_t at = t.find("{seed}"); at != std::string::npos)
                t.replace(at, 6, std::to_string(h.row * 10 + spread_set));
            c.extra = h.extra + t;
            if (cut == &h) c.extra += "fault_powercut = " + std::to_string(at_request) + "\n";
            ctls.push_back(c);
        }
        dir.write("machine.ini", fwmachine::machine(ctls));
    }
    std::string rom(const Host& h) const { return dir.read(testsupport::default_rom_name(h.bdf)); }

    RunResult run(std::vector<std::string> args) const {
        dir.write("trace", "");
        std::map<std::string, std::string> e = env;
        e["KVX_SIM"] = dir.file("machine.ini");
        e["KVX_SIM_TRACE"] = dir.file("trace");
        e["KVX_SIM_TRACE_TIME"] = "1";
        e["KVX_STATE_DIR"] = dir.file("state");
        args.insert(args.begin(), "--json");
        return testsupport::run("kvx9306", args, dir.path(), e);
    }

    std::vector<uint64_t> cut_points() const {
        std::vector<uint64_t> cuts;
        for (const uint64_t n : first_erase) cuts.push_back(n == 0 ? 0 : n + 3);
        return cuts;
    }

    // Each host's requests of the step without their times (reads only
    // counted: a retry erases and programs again), and the gaps after its
    // status writes.
    void take_traces(const std::vector<bool>& noted, bool writes) {
        std::map<std::string, size_t> by_bdf;
        for (size_t i = 0; i < hosts.size(); ++i)
            if (noted[i]) by_bdf[hosts[i].bdf] = i;
        std::vector<std::string> kept(hosts.size()), last_status(hosts.size());
        std::vector<uint64_t> reads(hosts.size(), 0), count(hosts.size(), 0), erase_at(hosts.size(), 0);
        std::vector<bool> after_status(hosts.size(), false);
        std::vector<unsigned long long> status_at(hosts.size(), 0);
        const std::string text = dir.read("trace");
        for (size_t pos = 0; pos < text.size();) {
            size_t eol = text.find('\n', pos);
            if (eol == std::string::npos) eol = text.size();
            const std::string_view line(text.data() + pos, eol - pos);
            pos = eol + 1;
            const auto it = by_bdf.find(std::string(line.substr(0, 7)));
            if (it == by_bdf.end()) continue;
            const size_t i = it->second;
            const size_t at = line.find(" t_us=");
            const unsigned long long t = at == std::string_view::npos ? 0 : std::stoull(std::string(line.substr(at + 6)));
            const std::string_view bare = line.substr(0, at);
            ++count[i];
            if (erase_at[i] == 0 && bare.find(" ERASE_SPI_SECTOR ") != std::string_view::npos) erase_at[i] = count[i];
            if (after_status[i]) out[i].status_gaps.push_back(t - status_at[i]);
            after_status[i] = bare.find(" SPI_WRITE_STATUS ") != std::string_view::npos;
            if (after_status[i]) {
                status_at[i] = t;
                last_status[i] = std::string(bare);
            }
            if (bare.find(" READ_MEMORY ") != std::string_view::npos) {
                ++reads[i];
                continue;
            }
            kept[i] += std::string(bare) + "\n";
        }
        for (size_t i = 0; i < hosts.size(); ++i) {
            if (!noted[i]) continue;
            out[i].traces.push_back(kept[i] + "reads " + std::to_string(reads[i]) + "\n");
            if (out[i].traces.size() == 3) first_erase[i] = erase_at[i];
            if (writes && last_status[i].find(" d0=0x00009f01 ") == std::string::npos) out[i].protected_last = false;
        }
    }

    void note(const RunResult& r, bool writes, const std::string& only = "") {
        json d = json::parse(r.out.empty() ? "{}" : r.out, nullptr, false);
        std::vector<bool> noted(hosts.size(), false);
        for (size_t i = 0; i < hosts.size(); ++i) {
            if (!only.empty() && hosts[i].bdf != only) continue;
            noted[i] = true;
            std::string result = "exit " + std::to_string(r.status);
            if (d.is_object() && d.contains("hosts"))
                for (const json& h : d["hosts"])
                    if (h.value("device", "") == "0000:" + hosts[i].bdf) result += " " + h.value("result", "?");
            out[i].results.push_back(result);
            out[i].roms.push_back(rom(hosts[i]));
        }
        take_traces(noted, writes);
    }

    // `cut_at[i]`: the request of host i's cut update, 0 to leave the cut out;
    // none given: a few requests past the first erase of its differential update.
    void run_all(std::vector<uint64_t> cut_at = {}) {
        out.assign(hosts.size(), HostOutcome{});
        first_erase.assign(hosts.size(), 0);
        write_machine();
        dir.write("old.bin", image(1, 3));
        dir.write("new.bin", image(2, 9));
        for (const Host& h : hosts) dir.write(testsupport::default_rom_name(h.bdf), std::string(h.size, '\x5a'));

        note(run({"update", "old.bin", "--yes", "--full", "--no-backup", "--jobs", "1"}), true);
        RunResult b = run({"backup", "-o", ".", "--jobs", "1"});
        note(b, false);
        std::map<std::string, std::string> backups;  // by BDF: kvx9306-0000_BB_DD.F-STAMP.bin
        for (const std::string& n : dir.list())
            if (n.rfind("kvx9306-0000_", 0) == 0 && n.size() > 22 && n.substr(n.size() - 4) == ".bin")
                backups[n.substr(13, 2) + ":" + n.substr(16, 2) + "." + n.substr(19, 1)] = n;
        for (size_t i = 0; i < hosts.size(); ++i)
            out[i].backup_exact = backups.count(hosts[i].bdf) && dir.read(backups[hosts[i].bdf]) == out[i].roms[0];
        note(run({"update", "new.bin", "--yes", "--no-backup", "--jobs", "1"}), true);
        if (steps <= 3) return;
        if (cut_at.empty()) cut_at = cut_points();
        for (const Host& h : hosts) {
            if (!backups.count(h.bdf)) continue;
            note(run({"-d", h.bdf, "restore", backups[h.bdf], "--yes"}), true, h.bdf);
        }
        for (size_t i = 0; i < hosts.size(); ++i) {
            if (cut_at.empty() || cut_at[i] == 0) continue;
            write_machine(&hosts[i], cut_at[i]);
            (void)run({"-d", hosts[i].bdf, "update", "new.bin", "--yes", "--no-backup"});
            write_machine();
            note(run({"-d", hosts[i].bdf, "resume", "--yes"}), true, hosts[i].bdf);
        }
    }
};

// Where a host's outcome of its first `steps` steps differs from the
// instant part's; empty when none.
std::string difference(const HostOutcome& ref, const HostOutcome& got, size_t steps = 5) {
    const size_t n = std::min(steps, ref.results.size());
    if (got.results.size() < n || !std::equal(ref.results.begin(), ref.results.begin() + long(n), got.results.begin()) ||
        (steps >= ref.results.size() && got.results.size() != ref.results.size())) {
        std::string s = "results:";
        for (const std::string& r : got.results) s += " [" + r + "]";
        return s;
    }
    for (size_t s = 0; s < n; ++s)
        if (s >= got.roms.size() || got.roms[s] != ref.roms[s]) return "ROM after step " + std::to_string(s + 1);
    if (!got.backup_exact) return "backup file";
    for (size_t s = 0; s < n; ++s)
        if (s >= got.traces.size() || got.traces[s] != ref.traces[s])
            return "requests of step " + std::to_string(s + 1) + " (a retry or a further attempt)";
    return "";
}

struct Timing {
    const char* name;
    std::string lines;    // for every host; {seed}: the host's own seed
    unsigned spread_set;  // spread: each host draws from seed 10 × its row + this
};
const Timing kTimings[] = {
    {"typical", "", 0},
    {"max", "flash_timing = max\n", 0},
    {"spread, first seeds", "flash_timing = spread\nflash_timing_seed = {seed}\n", 1},
    {"spread, second seeds", "flash_timing = spread\nflash_timing_seed = {seed}\n", 2},
};

// Rows of the part table in groups of at most 1 MB of flash and five
// rows, so that each case stays well inside its time limit.
struct RowGroup {
    size_t first, last;
};
std::vector<RowGroup> row_groups() {
    std::vector<RowGroup> out;
    uint64_t bytes = 0;
    for (size_t n = 0; n < spi_models.size(); ++n) {
        const uint64_t b = spi_models[n].rom_bytes();
        if (out.empty() || bytes + b > 1024 * 1024 || out.back().last - out.back().first >= 4) {
            out.push_back({n, n});
            bytes = 0;
        }
        out.back().last = n;
        bytes += b;
    }
    return out;
}

class EveryPartEveryTiming : public testing::TestWithParam<RowGroup> {};

// Every timing runs as the instant part does, the protection set at the
// end; and with a 10 ms margin after each status write, maximum timing
// spoils every host's runs somewhere.
TEST_P(EveryPartEveryTiming, RunsAsOnAnInstantPartAndA10msMarginFailsAtMaximum) {
    const RowGroup& g = GetParam();
    Sequence ref;
    ref.hosts = hosts_of(g.first, g.last);
    ASSERT_FALSE(ref.hosts.empty());
    ref.timing = kInstant;
    ref.run_all();
    const std::vector<uint64_t> cuts = ref.cut_points();
    for (size_t i = 0; i < ref.hosts.size(); ++i) {
        SCOPED_TRACE(spi_models[ref.hosts[i].row].model);
        const HostOutcome& o = ref.out[i];
        ASSERT_EQ(o.results.size(), 5u);
        EXPECT_EQ(o.results[0], "exit 0 updated");
        EXPECT_EQ(o.results[2], "exit 0 updated");
        EXPECT_EQ(o.results[3], "exit 0 restored");
        EXPECT_EQ(o.results[4], "exit 0 resumed");
        EXPECT_TRUE(o.backup_exact);
        EXPECT_EQ(o.roms[3], o.roms[0]) << "the restore brings back the backup";
        EXPECT_EQ(o.roms[4], o.roms[2]) << "the resume finishes the update";
    }

    for (const Timing& t : kTimings) {
        SCOPED_TRACE(t.name);
        Sequence got;
        got.hosts = ref.hosts;
        got.timing = t.lines;
        got.spread_set = t.spread_set;
        got.run_all(cuts);
        for (size_t i = 0; i < got.hosts.size(); ++i) {
            SCOPED_TRACE(spi_models[got.hosts[i].row].model);
            EXPECT_EQ(difference(ref.out[i], got.out[i]), "");
            EXPECT_TRUE(got.out[i].protected_last);
            ASSERT_FALSE(got.out[i].status_gaps.empty());
            for (unsigned long long gap : got.out[i].status_gaps) EXPECT_GE(gap, kSlowestStatusWriteUs);
        }
    }

    // The outcome alone must show the fault (not the gaps, which would
    // show any margin shorter than 85 ms whatever the parts did); the
    // full update, the backup and the differential update already do.
    Sequence short_margin;
    short_margin.steps = 3;
    short_margin.hosts = ref.hosts;
    short_margin.timing = kTimings[1].lines;
    short_margin.env["KVX_TEST_STATUS_MARGIN_MS"] = "10";
    short_margin.run_all(cuts);
    for (size_t i = 0; i < short_margin.hosts.size(); ++i) {
        SCOPED_TRACE(spi_models[short_margin.hosts[i].row].model);
        EXPECT_NE(difference(ref.out[i], short_margin.out[i], 3), "") << "a 10 ms margin went unseen at maximum timing";
    }
}

INSTANTIATE_TEST_SUITE_P(PartTable, EveryPartEveryTiming, testing::ValuesIn(row_groups()),
                         [](const testing::TestParamInfo<RowGroup>& i) {
                             return "Rows" + std::to_string(i.param.first) + "To" + std::to_string(i.param.last);
                         });

// A part slower than kvx9306 expects costs a few polls, not a stream of
// them: at maximum timing (erases 8.9 and pages 2.1 times kvx9306's own
// figures) an update takes hardly more port accesses than at typical timing,
// where every part is ready at kvx9306's first poll.
TEST(SlowParts, CostAFewPollsEach) {
    std::map<std::string, unsigned long long> ports;
    for (const std::string timing : {"", "flash_timing = max\n"}) {
        Sequence s;
        s.hosts = hosts_of(1, 1);  // 128 KB, 4 KB sectors
        s.timing = timing;
        s.write_machine();
        s.dir.write("old.bin", image(1, 3));
        s.dir.write(testsupport::default_rom_name(s.hosts[0].bdf), std::string(s.hosts[0].size, '\x5a'));
        const RunResult r = s.run({"update", "old.bin", "--yes", "--full", "--no-backup"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string trace = s.dir.read("trace");
        const size_t at = trace.find("stats ports=");
        ASSERT_NE(at, std::string::npos);
        ports[timing] = std::stoull(trace.substr(at + 12));
    }
    const double ratio = double(ports["flash_timing = max\n"]) / double(ports[""]);
    EXPECT_LT(ratio, 1.1) << ports[""] << " port accesses at typical timing, " << ports["flash_timing = max\n"]
                          << " at maximum timing";
}

}  // namespace
