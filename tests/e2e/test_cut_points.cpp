// SPDX-License-Identifier: GPL-2.0-or-later
// The power cut before every single request of a whole `kvx9306 update`,
// from its first erase to its end, and before an evenly spread sample of
// the requests before it (the backup's reads), for three shapes of update;
// after each cut `kvx9306 resume --yes` must end with exit 0 and the exact
// ROM, and the cut run itself must never report success.
//
// KVX_CUT_POINTS=all tries every request (bench/cut_points.sh); by default
// an evenly spread subset of each shape, so that make check stays quick.
// The cases run in parallel over the machine's cores.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <filesystem>

#include "sim/sim_image.h"
#include "tests/support/fw_images.h"
#include "tests/support/run.h"

namespace {

using testsupport::RunResult;
using testsupport::TempDir;

struct Shape {
    const char* name;
    uint16_t device;       // 0x6070 (607) or 0x7080 (708)
    uint8_t family;
    uint32_t code_size, pad_to;
    std::array<uint8_t, 6> old_version, new_version;
    const char* config;    // --config of the new update, or nullptr
};

const Shape kShapes[] = {
    {"607_version_128K", 0x6070, 0, 0x3000, 0x4000, {0x19, 0x02, 0x18, 0x01, 0x02, 0x03},
     {0x19, 0x03, 0x01, 0x01, 0x02, 0x04}, nullptr},
    {"708_version_128K", 0x7080, 1, 0x6000, 0x20000, {0x20, 0x01, 0x15, 0x70, 0x01, 0x02},
     {0x20, 0x02, 0x01, 0x70, 0x01, 0x03}, nullptr},
    {"607_subsystem_128K", 0x6070, 0, 0x3000, 0x4000, {0x19, 0x02, 0x18, 0x01, 0x02, 0x03},
     {0x19, 0x02, 0x18, 0x01, 0x02, 0x03}, "[Cust]\nSVID = 1e4c\nSSID = 0x0042\n"},
};

std::string image_of(const Shape& s, const std::array<uint8_t, 6>& version, uint8_t seed) {
    testsupport::ImageRecipe r;
    r.family = s.family;
    r.version = version;
    r.code_size = s.code_size;
    r.pad_to = s.pad_to;
    r.seed = seed;
    auto v = testsupport::make_image(r);
    return std::string(v.begin(), v.end());
}

std::string machine(const Shape& s, uint64_t cut) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x%04x\nflash_id = %s\nflash_size = 128K\nrom = rom.bin\n"
                  "chip_byte = 0x53\n",
                  s.device, s.family == 1 ? "c8 40 11" : "c2 20 11");
    std::string m = text;
    if (cut) m += "fault_powercut = " + std::to_string(cut) + "\n";
    return m;
}

std::vector<std::string> update_args(const Shape& s) {
    std::vector<std::string> a = {"update", "new.bin", "--yes", "--backup-dir", "."};
    if (s.config) {
        a.push_back("--config");
        a.push_back("new.cfg");
    }
    return a;
}

struct Prepared {
    std::string old_rom, final_rom, image_old, image_new;
    uint64_t requests = 0, first_erase = 0;
};

void lay_out(const TempDir& dir, const Shape& s, const Prepared& p, uint64_t cut) {
    dir.write("machine.ini", machine(s, cut));
    dir.write("rom.bin", p.old_rom);
    dir.write("new.bin", p.image_new);
    if (s.config) dir.write("new.cfg", s.config);
}

std::map<std::string, std::string> env_of(const TempDir& dir, bool trace) {
    std::map<std::string, std::string> env = {{"KVX_SIM", dir.file("machine.ini")}};
    if (trace) env["KVX_SIM_TRACE"] = dir.file("trace.txt");
    return env;
}

// The old ROM (a full update of the old image on a blank part), the new
// ROM and the number of requests of the update, by uncut runs.
Prepared prepare(const Shape& s) {
    Prepared p;
    p.image_old = image_of(s, s.old_version, 1);
    p.image_new = s.config ? p.image_old : image_of(s, s.new_version, 2);
    TempDir dir;
    dir.write("machine.ini", machine(s, 0));
    dir.write("old.bin", p.image_old);
    RunResult first = testsupport::run("kvx9306", {"update", "old.bin", "--yes", "--no-backup"}, dir.path(),
                                       env_of(dir, false));
    EXPECT_EQ(first.status, 0) << first.err;
    p.old_rom = dir.read("rom.bin");
    TempDir ref;
    lay_out(ref, s, p, 0);
    RunResult r = testsupport::run("kvx9306", update_args(s), ref.path(), env_of(ref, true));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    p.final_rom = ref.read("rom.bin");
    EXPECT_NE(p.final_rom, p.old_rom);
    std::istringstream trace(ref.read("trace.txt"));
    std::string line;
    while (std::getline(trace, line)) {
        if (line.rfind("stats ", 0) == 0) break;
        ++p.requests;
        if (p.first_erase == 0 && line.find(" ERASE_SPI_SECTOR ") != std::string::npos) p.first_erase = p.requests;
    }
    return p;
}

// The cut points: every request from the first erase to the end, and an
// evenly spread sample before it; `limit` spreads the whole list evenly.
std::vector<uint64_t> cut_points(const Prepared& p, size_t before, size_t limit) {
    std::vector<uint64_t> cuts;
    for (size_t i = 0; i < before; ++i) cuts.push_back(1 + (p.first_erase - 1) * i / before);
    for (uint64_t n = p.first_erase; n <= p.requests; ++n) cuts.push_back(n);
    if (limit != 0 && cuts.size() > limit) {
        std::vector<uint64_t> spread;
        for (size_t i = 0; i < limit; ++i) spread.push_back(cuts[cuts.size() * i / limit]);
        spread.push_back(cuts.back());  // the last request too
        cuts = spread;
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

struct Tally {
    std::atomic<uint64_t> tried{0}, bootable{0}, recovered{0}, journaled{0};
    std::mutex lock;
    std::vector<std::string> faults;
};

void one_cut(const Shape& s, const Prepared& p, uint64_t cut, Tally& t) {
    TempDir dir;
    lay_out(dir, s, p, cut);
    RunResult r = testsupport::run("kvx9306", update_args(s), dir.path(), env_of(dir, false));
    std::string fault;
    if (r.signal != SIGKILL) fault = "the cut run ended with status " + std::to_string(r.status) + ", not killed";
    const std::string after_cut = dir.read("rom.bin");
    sim::BootImage boot;
    if (sim::find_boot_image(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(after_cut.data()),
                                                      after_cut.size()),
                             s.family, boot))
        ++t.bootable;
    const bool journal = dir.exists("kvx9306-state/journal/0000_03_00.0.json");
    if (journal) ++t.journaled;
    dir.write("machine.ini", machine(s, 0));
    RunResult resume = testsupport::run("kvx9306", {"resume", "--yes"}, dir.path(), env_of(dir, false));
    const std::string rom = dir.read("rom.bin");
    if (fault.empty() && resume.status != 0)
        fault = "resume ended with " + std::to_string(resume.status) + ": " + resume.err;
    // From the first erase on, the update must be finished; before it, the
    // ROM is untouched or (journaled before the erase) finished.
    const bool exact = rom == p.final_rom || (cut < p.first_erase && !journal && rom == p.old_rom);
    if (fault.empty() && !exact) fault = "the ROM after resume is neither the update's nor the old one";
    if (fault.empty() && dir.exists("kvx9306-state/journal/0000_03_00.0.json")) fault = "the journal entry stayed";
    ++t.tried;
    if (fault.empty()) {
        ++t.recovered;
        return;
    }
    std::lock_guard<std::mutex> hold(t.lock);
    t.faults.push_back("cut " + std::to_string(cut) + ": " + fault);
}

class CutPoints : public testing::TestWithParam<Shape> {};

TEST_P(CutPoints, EveryCutIsRecoveredByResume) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    const Shape& s = GetParam();
    const char* all = std::getenv("KVX_CUT_POINTS");
    const bool every = all != nullptr && std::string(all) == "all";
    const Prepared p = prepare(s);
    ASSERT_GT(p.first_erase, 1u);
    const std::vector<uint64_t> cuts = cut_points(p, every ? 64 : 8, every ? 0 : 48);
    Tally t;
    std::atomic<size_t> next{0};
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency() / 2);
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < cuts.size();) one_cut(s, p, cuts[i], t);
        });
    for (auto& th : pool) th.join();
    for (const std::string& f : t.faults) ADD_FAILURE() << s.name << ": " << f;
    EXPECT_EQ(t.recovered.load(), cuts.size());
    auto share = [&](uint64_t n) { return 100.0 * static_cast<double>(n) / static_cast<double>(cuts.size()); };
    std::printf("%s: %llu requests (first erase at %llu), %zu cuts, %.1f %% bootable right after the cut, "
                "%.1f %% journaled, %.1f %% recovered by resume\n",
                s.name, static_cast<unsigned long long>(p.requests), static_cast<unsigned long long>(p.first_erase),
                cuts.size(), share(t.bootable), share(t.journaled), share(t.recovered));
    std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CutPoints, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

}  // namespace
