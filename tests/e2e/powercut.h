// SPDX-License-Identifier: GPL-2.0-or-later
// Power cuts during /U on the simulated machine, shared by the recovery
// tests of the two update shapes: the ROM file holds what the flash held at
// the cut, the trace holds the requests carried out up to it, and a second
// /U without the fault always ends with PASS!! and the exact ROM.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fw_machine.h"

namespace powercut {

using fwmachine::Bench;
using fwmachine::bytes;
using fwmachine::Ctl;
using testsupport::ImageRecipe;
using testsupport::make_image;

constexpr uint32_t K = 1024;
constexpr int kKilled = 128 + 9;  // SIGKILL

inline std::string image(uint8_t family, std::array<uint8_t, 6> version, uint32_t size, uint8_t seed) {
    ImageRecipe s;
    s.family = family;
    s.version = version;
    s.code_size = family == 1 ? 0x8000 : 0x1000;
    s.pad_to = size;
    s.seed = seed;
    return bytes(make_image(s));
}

struct RecoveryCase {
    std::string name;
    uint16_t device;
    std::string old_rom;   // what a previous update left
    std::string image;     // what this update writes
    std::string expected;  // the ROM after it
};

inline RecoveryCase case607() {
    // A 64 KB image on a 128 KB part: the image at 0 and its second copy at 0x10000.
    std::string old = image(0, {0x18, 0x01, 0x01, 0x00, 0x00, 0x01}, 64 * K, 7);
    std::string img = image(0, {0x19, 0x02, 0x18, 0x01, 0x02, 0x03}, 64 * K, 1);
    return {"Image64KOn128KPart607", 0x6070, old + old, img, img + img};
}
inline RecoveryCase case708() {
    // A 128 KB image on a 708-family host's 128 KB part: section 1 in two steps, no copy.
    std::string old = image(1, {0x19, 0x01, 0x01, 0x50, 0x00, 0x01}, 128 * K, 7);
    std::string img = image(1, {0x20, 0x01, 0x15, 0x50, 0x01, 0x02}, 128 * K, 1);
    return {"Image128KOn708Host", 0x7080, old, img, img};
}

inline Ctl host(const RecoveryCase& c, const std::string& extra = "") {
    Ctl h;
    h.device = c.device;
    h.flash_id = "c2 20 11";  // MX25L1005-like, 128 KB
    h.flash_size = 128 * K;
    h.extra = extra;
    return h;
}

// The request lines of a trace (without its stats line), and whether it has one.
inline std::vector<std::string> requests_of(const std::string& trace, bool* has_stats = nullptr) {
    std::vector<std::string> lines;
    std::istringstream in(trace);
    std::string line;
    if (has_stats) *has_stats = false;
    while (std::getline(in, line)) {
        if (line.rfind("stats ", 0) == 0) {
            if (has_stats) *has_stats = true;
        } else {
            lines.push_back(line);
        }
    }
    return lines;
}

inline bool is(const std::string& line, const std::string& name) { return line.find(" " + name + " ") != std::string::npos; }

// What the uninterrupted update did: its requests, its stdout and landmarks (1-based request numbers).
struct Reference {
    std::vector<std::string> reqs;
    std::string out;
    int first_erase = 0;
    int section1_done = 0;  // section 1 written and compared after this request
    int last_rom_read = 0;  // after it only protection and reset follow
};

// One cut at request `n`, then a /U without the fault. False when anything
// failed (one cut point's details are enough).
inline bool cut_and_recover(const Bench& own, const RecoveryCase& c, const Reference& ref, int n) {
    const std::vector<std::string>& reqs = ref.reqs;
    const int first_erase = ref.first_erase;
    SCOPED_TRACE("power cut at request " + std::to_string(n) + " of " + std::to_string(reqs.size()) + ": " +
                 reqs[static_cast<size_t>(n - 1)]);
    own.set_rom(0, c.old_rom);
    own.dir.write("machine.ini", fwmachine::machine({host(c, "fault_powercut = " + std::to_string(n))}));
    std::remove(own.dir.file("cut.txt").c_str());
    auto cut = own.run({"/U", "fw.bin"}, {{"KVX_SIM_TRACE", own.dir.file("cut.txt")}});
    EXPECT_EQ(cut.status, kKilled);
    EXPECT_EQ(cut.err, "");
    EXPECT_EQ(ref.out.rfind(cut.out, 0), 0u) << "what was printed before the cut: " << cut.out;
    bool stats = true;
    std::vector<std::string> done = requests_of(own.dir.exists("cut.txt") ? own.dir.read("cut.txt") : "", &stats);
    EXPECT_FALSE(stats);
    EXPECT_EQ(done, std::vector<std::string>(reqs.begin(), reqs.begin() + (n - 1)));

    const std::string rom = own.rom(0);
    if (rom.size() != c.old_rom.size()) {
        ADD_FAILURE() << "the ROM file holds " << rom.size() << " bytes";
        return false;
    }
    if (n <= first_erase) {
        EXPECT_TRUE(rom == c.old_rom) << "nothing was erased yet";
    } else {
        EXPECT_FALSE(rom == c.old_rom) << "the first erase reached the file";
    }
    if (n == first_erase + 1) {
        EXPECT_TRUE(rom == std::string(64 * K, '\xff') + c.old_rom.substr(64 * K)) << "exactly the first erase";
    }
    if (n > ref.section1_done) {
        EXPECT_TRUE(rom.substr(0, c.image.size()) == c.image) << "section 1 is in place";
    }
    if (n > ref.last_rom_read) {
        EXPECT_TRUE(rom == c.expected) << "only protection and reset were left";
    }

    own.dir.write("machine.ini", fwmachine::machine({host(c)}));
    auto again = own.run({"/U", "fw.bin"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(again.out.size() >= 8 && again.out.substr(again.out.size() - 8) == "PASS!!\n\n") << again.out;
    EXPECT_TRUE(own.rom(0) == c.expected) << "the second update leaves the exact image";
    return !testing::Test::HasFailure();
}

// Cuts the power of /U at many requests, each followed by a /U without the fault.
inline void check_recovery(const RecoveryCase& c) {
    Bench bench({host(c)});
    bench.dir.write("fw.bin", c.image);

    // The whole update once, to learn its requests.
    bench.set_rom(0, c.old_rom);
    auto full = bench.run({"/U", "fw.bin"}, {{"KVX_SIM_TRACE", bench.dir.file("ref.txt")}});
    ASSERT_EQ(full.status, 0) << full.out;
    ASSERT_EQ(bench.rom(0), c.expected);
    Reference ref;
    ref.out = full.out;
    ref.reqs = requests_of(bench.dir.read("ref.txt"));
    const std::vector<std::string>& reqs = ref.reqs;
    const int total = static_cast<int>(reqs.size());
    std::vector<int> erases;  // 1-based request numbers
    for (int i = 0; i < total; ++i) {
        if (is(reqs[i], "ERASE_SPI_SECTOR")) erases.push_back(i + 1);
        if (is(reqs[i], "READ_MEMORY") && reqs[i].find("space=0x10 ") != std::string::npos) ref.last_rom_read = i + 1;
    }
    ASSERT_EQ(erases.size(), 2u);
    ref.first_erase = erases[0];
    // Section 1 is complete (written and compared) before the second copy's erase,
    // or, without a copy, after the last read-back.
    const bool copy = c.image.size() <= 64 * K;
    const int section1_done = copy ? erases[1] - 1 : ref.last_rom_read;
    ref.section1_done = section1_done;

    // Cut points: the first and last requests, those around each erase and around
    // the end of section 1, the protection and reset at the end, and an even spread.
    std::set<int> cuts{1, 2, total};
    for (int e : erases)
        for (int d : {-1, 0, 1, 2}) cuts.insert(e + d);
    for (int d : {0, 1}) cuts.insert(section1_done + d);
    for (int n = total - 5; n <= total; ++n) cuts.insert(n);
    for (int k = 0; k < 20; ++k) cuts.insert(1 + k * (total - 1) / 19);

    // Two workers, each with its own folder, share the cut points, so the test
    // stays short under the sanitizers too.
    const std::vector<int> points(cuts.begin(), cuts.end());
    auto worker = [&](size_t first, size_t step) {
        Bench own({host(c)});
        own.dir.write("fw.bin", c.image);
        for (size_t i = first; i < points.size(); i += step) {
            if (!cut_and_recover(own, c, ref, points[i])) break;
        }
    };
    std::thread other(worker, 1, 2);
    worker(0, 2);
    other.join();
    const int tried = static_cast<int>(points.size());
    EXPECT_GE(tried, 30);
    std::printf("%d cut points of %d requests tried\n", tried, total);
}

}  // namespace powercut
