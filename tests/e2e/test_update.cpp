// SPDX-License-Identifier: GPL-2.0-or-later
// /U: loading and validating the image, the per-host checks, the section
// update with its second copy, customisation, and what a following /D and /T see.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"

namespace {

using fwmachine::Bench;
using fwmachine::bytes;
using fwmachine::Ctl;
using fwmachine::host_line;
using fwmachine::kTitle;
using testsupport::ImageRecipe;
using testsupport::make_image;

constexpr uint32_t K = 1024;

// The arrays go into the images and the strings below into the expected output, so the two must
// change together. A string is its array as two hex digits a byte, the first three run together
// and the others set off by underscores: 0x19 0x02 0x18 0x01 0x02 0x03 reads 190218_01_02_03.
const std::array<uint8_t, 6> kV607{0x19, 0x02, 0x18, 0x01, 0x02, 0x03};
// The two 708 versions differ only in the fourth byte, 0x50 or 0x70, which is what the tests pair
// with the controller's chip_byte.
const std::array<uint8_t, 6> kV708_50{0x20, 0x01, 0x15, 0x50, 0x01, 0x02};
const std::array<uint8_t, 6> kV708_70{0x20, 0x01, 0x15, 0x70, 0x01, 0x02};
const std::string kS607 = "190218_01_02_03";
const std::string kS708_50 = "200115_50_01_02";
const std::string kS708_70 = "200115_70_01_02";
// Expected as the current version when the part starts out blank, all 0xFF.
const std::string kNone = "000000_00_00_00";

// The pad size is also the file size, and by default the amount written per copy; a pad of 0
// leaves the image unpadded. The seed varies the content, so two images of one version can be told
// apart.
std::string img607(uint32_t pad = 64 * K, uint8_t seed = 1) {
    ImageRecipe s;
    s.family = 0;
    s.version = kV607;
    s.pad_to = pad;
    s.seed = seed;
    return bytes(make_image(s));
}
std::string img708(const std::array<uint8_t, 6>& v = kV708_50, uint32_t pad = 128 * K) {
    ImageRecipe s;
    s.family = 1;
    s.version = v;
    s.code_size = 0x8000;
    s.pad_to = pad;
    return bytes(make_image(s));
}

// `id` and `size` describe the simulated part, while `model` is the name the program is expected
// to print for it. A part that should not be identified leaves `model` empty.
struct Part {
    std::string id;
    uint32_t size;
    std::string model;
};
const Part k64{"c2 20 10", 64 * K, "MX25L(V)512(C)"};
const Part k128{"c2 20 11", 128 * K, "MX25L100(2)5C/1006E"};
const Part k512{"c2 20 13", 512 * K, "MX25x4006E"};

// `extra` carries further settings for the controller's section as whole lines, each ending in a
// newline, for example "chip_byte = 0x53\n".
Ctl ctl(const std::string& bdf, uint16_t device, const Part& p, const std::string& extra = "") {
    Ctl c;
    c.bdf = bdf;
    c.device = device;
    c.flash_id = p.id;
    c.flash_size = p.size;
    c.extra = extra;
    return c;
}
// Reads the first two characters as hex, so "03:00.0" gives 3. An address with a domain in front
// would give the wrong number.
int bus_of(const Ctl& c) { return std::stoi(c.bdf.substr(0, 2), nullptr, 16); }

// The host's lines up to the dots of "update host[n] firmware.....".
std::string head(int n, const Ctl& c, const std::string& model, const std::string& cur, const std::string& upd) {
    // The host line ends in a tab here, so the ROM model follows on the same line. The text stops
    // after the versions because a refusal, a size error and a PASS each continue differently.
    return host_line(n, bus_of(c), '\t') + "SPI ROM,  Device[" + model + "]\n" + "Current   : " + cur +
           "\tUpdate to : " + upd + "\n";
}
std::string passed(int n, const Ctl& c, const std::string& model, const std::string& cur, const std::string& upd) {
    return head(n, c, model, cur, upd) + "update host[" + std::to_string(n) + "] firmware.....PASS!!\n\n";
}

// `rom` with `image` written at `at`.
std::string overlay(std::string rom, const std::string& image, size_t at) {
    // The ROM keeps its length only while `at` plus the image size stays within it:
    // std::string::replace would otherwise lengthen the result, and it throws when `at` lies past
    // the end. `rom` is a copy, so the caller's string is unchanged.
    rom.replace(at, image.size(), image);
    return rom;
}

// Lets a test name the expected files in whatever order reads best, since the directory listing is
// compared as an ordered vector.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ---- The section layout on parts of several sizes ----

struct LayoutCase {
    std::string name;
    Part part;
    uint32_t image_size;
    // True where twice the image size fits on the part: 2 x 64 KB fits on 128 KB but not on 64 KB.
    bool second_copy;
};
// GoogleTest finds this by overload and prints the case name in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }
class UpdateLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(UpdateLayout, RomHoldsImageAndSecondCopyWhereRoomAllows) {
    const LayoutCase& c = GetParam();
    Bench bench({ctl("03:00.0", 0x6070, c.part)});
    // An older bootable image is running before the update.
    ImageRecipe old_recipe;
    // These bytes must match the current version expected below, 180101_00_00_01. Both the version
    // and the seed differ from the new image, so leftovers of the old one show up in the ROM
    // comparison.
    old_recipe.version = {0x18, 0x01, 0x01, 0x00, 0x00, 0x01};
    old_recipe.seed = 7;
    old_recipe.pad_to = 64 * K;
    std::string old = bytes(make_image(old_recipe));
    // The old image is cut to the part size so that the overlay cannot lengthen the ROM; what lies
    // behind it stays 0xFF.
    std::string before = overlay(std::string(c.part.size, '\xFF'), old.substr(0, std::min<size_t>(old.size(), c.part.size)), 0);
    bench.set_rom(0, before);
    std::string image = img607(c.image_size);
    bench.dir.write("fw.bin", image);

    auto r = bench.run({"/U", "fw.bin"});
    EXPECT_EQ(r.out, kTitle + passed(1, bench.ctls[0], c.part.model, "180101_00_00_01", kS607));
    EXPECT_EQ(r.status, 0);
    // Starting from the previous content also checks the bytes the update must leave alone. Two 36
    // KB copies end at 0x12000, and everything from there on a 128 KB part has to read 0xFF still.
    std::string expected = overlay(before, image, 0);
    if (c.second_copy) expected = overlay(expected, image, image.size());
    EXPECT_EQ(bench.rom(0), expected);
    EXPECT_EQ(bench.dir.list(), sorted({"03-00-0.rom", "fw.bin", "machine.ini"}));

    // The controller boots the new image.
    auto d = bench.run({"/D"});
    EXPECT_NE(d.out.find("FW Version : " + kS607 + "\n"), std::string::npos) << d.out;
}

// The 36 KB case pins the place of the second copy: directly behind the first, at 0x9000, and not
// at a fixed 64 KB offset.
INSTANTIATE_TEST_SUITE_P(Parts, UpdateLayout,
                         testing::Values(LayoutCase{"Image64KOn512K", k512, 64 * K, true},
                                         LayoutCase{"Image64KOn128K", k128, 64 * K, true},
                                         LayoutCase{"Image64KOn64K", k64, 64 * K, false},
                                         LayoutCase{"Image36KOn128K", k128, 0x9000, true}),
                         [](const testing::TestParamInfo<LayoutCase>& p) { return p.param.name; });

// ---- Runs that change no ROM ----

struct RefusedCase {
    std::string name;
    std::vector<Ctl> ctls;
    std::optional<std::string> image;  // written as "fw.bin"
    std::vector<std::string> args;
    std::string out;
    // The exit status keeps only the low eight bits of a negative result, so a run that prints
    // UNMATCH (-3) ends with 256 - 3 = 253.
    int status;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
class UpdateRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(UpdateRefused, ExactOutputStatusAndUntouchedRoms) {
    const RefusedCase& c = GetParam();
    Bench bench(c.ctls);
    // Collects the files that exist before the run: the machine description, the image if there is
    // one, and one ROM per controller. The listing must equal this afterwards, so a refused run
    // may not leave a file behind.
    std::vector<std::string> names = {"machine.ini"};
    if (c.image) {
        bench.dir.write("fw.bin", *c.image);
        names.push_back("fw.bin");
    }
    for (const Ctl& k : c.ctls)
        if (fwmachine::is_controller(k)) names.push_back(fwmachine::rom_name(k));
    auto r = bench.run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    // The index counts through all functions of the case, controllers or not, so it also selects
    // the ROM. Functions that are no controllers are skipped because they have none.
    for (size_t i = 0; i < c.ctls.size(); ++i) {
        if (fwmachine::is_controller(c.ctls[i])) {
            EXPECT_EQ(bench.rom(i), std::string(c.ctls[i].flash_size, '\xFF')) << i;
        }
    }
    EXPECT_EQ(bench.dir.list(), sorted(names));
}

// These objects copy the parts defined above. Namespace-scope objects in one source file are
// initialised in order of definition, so the parts have to stay above them.
const Ctl kH607a = ctl("03:00.0", 0x6070, k512);
const Ctl kH607b = ctl("04:00.0", 0x6071, k512);
const Ctl kH708_53 = ctl("05:00.0", 0x7080, k128, "chip_byte = 0x53\n");
const Ctl kH708_00 = ctl("05:00.0", 0x7080, k128, "chip_byte = 0x00\n");
// This part is as large as the 64 KB image its case uses. The case expects "Too small" all the
// same, so a 708 image needs more room than its own file size.
const Ctl kH708_64K = ctl("05:00.0", 0x7080, k64);
const Ctl kH708_2nd = ctl("06:00.0", 0x708C, k128);
// A function of another vendor, which must not count as a host: with nothing else present the run
// reports that it found none.
const Ctl kOther = [] {
    Ctl c;
    c.bdf = "00:00.0";
    c.vendor = 0x8086;
    c.device = 0x1237;
    return c;
}();

// Flipping one bit is sure to change the byte, so the body no longer matches what the image was
// built with. The offset comes from a default recipe, which suits img607 because that sets neither
// a code size nor entries; an img708 image would need the layout of its own recipe.
std::string corrupt_body(std::string image) {
    testsupport::ImageLayout l = testsupport::layout_of(ImageRecipe{});
    image[l.body_at + 3] = static_cast<char>(image[l.body_at + 3] ^ 0x40);
    return image;
}

const std::vector<std::string> kU = {"/U", "fw.bin"};

// The expected text shows how far each run gets. File errors come before any host line, a wrong
// family stops after the host line, and a chip mismatch stops after the versions. A ROM that is
// too small ends the whole run, so the second host in those cases is never listed, and the output
// ends without a newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRefused,
    testing::Values(
        RefusedCase{"WrongFamilyPrintsOnlyHostLines", {kH607a, kH607b}, img708(), kU,
                    kTitle + host_line(1, 3, '\t') + host_line(2, 4, '\t'), 246},
        RefusedCase{"InvalidImage", {kH607a}, corrupt_body(img607()), kU,
                    kTitle + "interctl_get_version_from_file Failed\n", 253},
        RefusedCase{"NotAnImage", {kH607a}, std::string(4096, '\0'), kU,
                    kTitle + "\n config signature invalid" + "interctl_get_version_from_file Failed\n", 253},
        RefusedCase{"MissingFileNamedAsTyped", {kH607a}, std::nullopt, {"/U", "./no such/fw.BIN"},
                    kTitle + "Can not find firmware file:./no such/fw.BIN \n", 251},
        RefusedCase{"NoHost", {kOther}, img607(), kU, kTitle + "Can not find KVXT Hosts\n", 252},
        RefusedCase{"Chip53RefusesVersion50", {kH708_53}, img708(kV708_50), kU,
                    kTitle + head(1, kH708_53, k128.model, kNone, kS708_50) + "[1]: Chip is not matched to FW\n\n",
                    246},
        RefusedCase{"Chip00RefusesVersion70", {kH708_00}, img708(kV708_70), kU,
                    kTitle + head(1, kH708_00, k128.model, kNone, kS708_70) + "[1]: Chip is not matched to FW\n\n",
                    246},
        RefusedCase{"Rom64KTooSmallFor708EndsRun", {kH708_64K, kH708_2nd}, img708(kV708_50, 0x10000), kU,
                    kTitle + head(1, kH708_64K, k64.model, kNone, kS708_50) +
                        "update host[1] firmware.....\n[0], ROM Size[64KB]Too small",
                    255},
        RefusedCase{"Image96KOn607With64KRom",
                    {ctl("03:00.0", 0x6070, k64), ctl("04:00.0", 0x6070, k512)}, img607(0x18000), kU,
                    kTitle + head(1, ctl("03:00.0", 0x6070, k64), k64.model, kNone, kS607) +
                        "update host[1] firmware.....\n[0], ROM Size[64KB]Too small",
                    255},
        RefusedCase{"Image256KOn708With128KRom", {kH708_00}, img708(kV708_50, 256 * K), kU,
                    kTitle + head(1, kH708_00, k128.model, kNone, kS708_50) +
                        "update host[1] firmware.....\n[0], ROM Size[128KB]Too small",
                    255}),
    [](const testing::TestParamInfo<RefusedCase>& p) { return p.param.name; });

// ---- 708-family hosts: the chip version decides which image fits ----

struct ChipCase {
    std::string name;
    // Text that goes into the machine description as it stands, not a number.
    std::string chip_byte;
    std::array<uint8_t, 6> version;
    std::string shown;
};
void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.name; }
class Update708 : public testing::TestWithParam<ChipCase> {};

TEST_P(Update708, FittingImageIsWrittenWithoutSecondCopy) {
    const ChipCase& c = GetParam();
    Bench bench({ctl("05:00.0", 0x7080, k512, "chip_byte = " + c.chip_byte + "\n")});
    std::string image = img708(c.version);
    bench.dir.write("fw.bin", image);
    auto r = bench.run(kU);
    EXPECT_EQ(r.out, kTitle + passed(1, bench.ctls[0], k512.model, kNone, c.shown));
    EXPECT_EQ(r.status, 0);
    // Two 128 KB copies would fit on this 512 KB part, yet only the first 128 KB may change:
    // unlike a 607 image, a 708 image gets no second copy.
    EXPECT_EQ(bench.rom(0), overlay(std::string(512 * K, '\xFF'), image, 0));
    auto d = bench.run({"/D"});
    EXPECT_NE(d.out.find("FW Version : " + c.shown + "\n"), std::string::npos) << d.out;
}

// Chip byte 0x53 takes version byte 0x70, while 0x00 and 0x52 take 0x50. The crossed pairs, 0x53
// with 0x50 and 0x00 with 0x70, are among the refused cases above.
INSTANTIATE_TEST_SUITE_P(Chips, Update708,
                         testing::Values(ChipCase{"Chip53Version70", "0x53", kV708_70, kS708_70},
                                         ChipCase{"Chip00Version50", "0x00", kV708_50, kS708_50},
                                         ChipCase{"Chip52Version50", "0x52", kV708_50, kS708_50}),
                         [](const testing::TestParamInfo<ChipCase>& p) { return p.param.name; });

// A chip version that cannot be read fits no image: that host is skipped and
// the next one is updated.
class UnreadableChipVersion : public testing::TestWithParam<std::string> {};

TEST_P(UnreadableChipVersion, HostSkippedNextUpdated) {
    std::string image = img708(kV708_50);
    // Find which read request of the first host fetches the chip version.
    int n = 0;
    {
        // The probe pairs chip byte 0x53 with a 0x50 image, so its run ends at the chip check
        // without programming anything. The index it yields holds for the second run only because
        // both use the same image, address and part and so send the same reads up to that point.
        Bench probe({ctl("05:00.0", 0x7080, k128, "chip_byte = 0x53\n")});
        probe.dir.write("fw.bin", image);
        probe.run(kU, {{"KVX_SIM_TRACE", probe.dir.file("trace.txt")}});
        n = fwmachine::read_index_of_last(probe.dir.read("trace.txt"), "05:00.0", 0x150B2);
    }
    // Other reads of the host come before the chip version. A lower index means the probe did not
    // find the right request, and the fault would hit something else.
    ASSERT_GT(n, 1);
    // Any parameter other than "noreply" is taken as a hang here, while the wait line below is
    // expected for "hang" alone. A new kind of fault needs a branch in both places.
    std::string fault = GetParam() == "noreply" ? "fault_noreply = " + std::to_string(n) + "\n"
                                                : "fault_hang = READ_MEMORY:" + std::to_string(n) + "\n";
    Bench bench({ctl("05:00.0", 0x7080, k128, fault), ctl("06:00.0", 0x708C, k128)});
    bench.dir.write("fw.bin", image);
    auto r = bench.run(kU);
    std::string wait_line = GetParam() == "hang" ? "wait_write_ready!!, ret = KVXT_TIMEOUT, value[2]\n" : "";
    EXPECT_EQ(r.out, kTitle + head(1, bench.ctls[0], k128.model, kNone, kS708_50) + wait_line +
                         "[1]: Chip is not matched to FW\n\n" + passed(2, bench.ctls[1], k128.model, kNone, kS708_50));
    // The skipped first host leaves no trace in the status, because the last host handled decides
    // it.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(bench.rom(0), std::string(128 * K, '\xFF'));
    EXPECT_EQ(bench.rom(1), image);
}

INSTANTIATE_TEST_SUITE_P(Faults, UnreadableChipVersion, testing::Values("noreply", "hang"));

// A running version that cannot be read shows as unknown; the host is still updated.
TEST(UpdateFaults, UnreadableRunningVersionStillUpdates) {
    const std::string image = img607();
    int n = 0;
    {
        // A run without faults, traced to learn which read to disturb in the second run. The inner
        // scope ends this bench before the faulty one is set up.
        Bench probe({ctl("03:00.0", 0x6070, k512)});
        probe.dir.write("fw.bin", image);
        probe.run(kU, {{"KVX_SIM_TRACE", probe.dir.file("trace.txt")}});
        // The first read of space 8 at 0x80 fetches the running version.
        std::istringstream trace(probe.dir.read("trace.txt"));
        std::string line;
        // `k` numbers this host's READ_MEMORY requests from 1, and other trace lines are passed
        // over without being counted. If the third such request is the first to match, `n` becomes
        // 3 and the loop ends.
        for (int k = 1; n == 0 && std::getline(trace, line);) {
            // rfind with position 0 tests for a prefix. The space at its end keeps a longer
            // request name from matching.
            if (line.rfind("03:00.0 READ_MEMORY ", 0) != 0) continue;
            if (line.find(" space=0x08 ") != std::string::npos && line.find(" addr=0x00000080 ") != std::string::npos)
                n = k;
            ++k;
        }
    }
    // Zero would mean that the trace holds no such read; the fault would then be set for a request
    // that does not exist.
    ASSERT_GT(n, 1);
    Bench bench({ctl("03:00.0", 0x6070, k512, "fault_noreply = " + std::to_string(n) + "\n")});
    bench.dir.write("fw.bin", image);
    auto r = bench.run(kU);
    // Written out instead of calling passed(), because an unknown version is followed by a newline
    // where a known one is followed by a tab.
    EXPECT_EQ(r.out, kTitle + host_line(1, 3, '\t') + "SPI ROM,  Device[" + k512.model + "]\nCurrent   : unknown\n" +
                         "Update to : " + kS607 + "\nupdate host[1] firmware.....PASS!!\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(bench.rom(0), overlay(overlay(std::string(512 * K, '\xFF'), image, 0), image, 64 * K));
}

// ---- Several hosts ----

TEST(UpdateHosts, UnidentifiedPartOnSecondHostEndsRun) {
    // The flash ID of the second host matches no known part. That ends the run instead of skipping
    // the host: the first host keeps its update, and the third, which is sound, is neither listed
    // nor written.
    Bench bench({ctl("03:00.0", 0x6070, k512), ctl("04:00.0", 0x6070, Part{"12 34 56", 128 * K, ""}),
                 ctl("05:00.0", 0x6071, k512)});
    std::string image = img607();
    bench.dir.write("fw.bin", image);
    auto r = bench.run(kU);
    EXPECT_EQ(r.out, kTitle + passed(1, bench.ctls[0], k512.model, kNone, kS607) + host_line(2, 4, '\t') +
                         "update failed, UNMATCH (-3)");
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(bench.rom(0), overlay(overlay(std::string(512 * K, '\xFF'), image, 0), image, 64 * K));
    EXPECT_EQ(bench.rom(1), std::string(128 * K, '\xFF'));
    EXPECT_EQ(bench.rom(2), std::string(512 * K, '\xFF'));
}

TEST(UpdateHosts, LastHostOfOtherFamilyLeavesInvalidParameter) {
    Bench bench({ctl("03:00.0", 0x6070, k128), ctl("04:00.0", 0x6072, k128), ctl("05:00.0", 0x7080, k128)});
    std::string image = img607();
    bench.dir.write("fw.bin", image);
    auto r = bench.run(kU);
    EXPECT_EQ(r.out, kTitle + passed(1, bench.ctls[0], k128.model, kNone, kS607) +
                         passed(2, bench.ctls[1], k128.model, kNone, kS607) + host_line(3, 5, '\t'));
    // The status is that of the last host, so the run reports 246 although two hosts were updated.
    // With the 708 host in front, the last update would have set it to 0.
    EXPECT_EQ(r.status, 246);
    EXPECT_EQ(bench.rom(0), image + image);
    EXPECT_EQ(bench.rom(1), image + image);
    EXPECT_EQ(bench.rom(2), std::string(128 * K, '\xFF'));
}

// ---- Programming that does not stick ----

TEST(UpdateFaults, OneCorruptProgrammingRunIsRetried) {
    Bench bench({ctl("03:00.0", 0x6070, k512, "fault_corrupt_program = 1\n")});
    std::string image = img607();
    bench.dir.write("fw.bin", image);
    auto r = bench.run(kU);
    // The retry is silent: the output must equal that of a run without a fault.
    EXPECT_EQ(r.out, kTitle + passed(1, bench.ctls[0], k512.model, kNone, kS607));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(bench.rom(0), overlay(overlay(std::string(512 * K, '\xFF'), image, 0), image, 64 * K));
}

TEST(UpdateFaults, EveryAttemptCorruptFailsAndEndsRun) {
    // The fault count has to outlast all the retries, so that no attempt can succeed.
    Bench bench({ctl("03:00.0", 0x6070, k512, "fault_corrupt_program = 1000\n"), ctl("04:00.0", 0x6070, k512)});
    bench.dir.write("fw.bin", img607());
    auto r = bench.run(kU);
    // Only the start and the end of the output are pinned; the details of the compare error
    // between them are left open.
    std::string start = kTitle + head(1, bench.ctls[0], k512.model, kNone, kS607) +
                        "update host[1] firmware.....Miss Compare\nSRC ";
    std::string end = "update_firmware Failed,  Retry[5]\nFAIL!!\n\n";
    EXPECT_EQ(r.out.substr(0, start.size()), start) << r.out;
    // Without this check a shorter output would make the unsigned subtraction below wrap around,
    // and substr would throw instead of reporting a plain failure.
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
    // The failure ends the run, so the second host must not be listed, and its ROM stays blank.
    EXPECT_EQ(r.out.find("2 > "), std::string::npos);
    EXPECT_EQ(r.status, 250);  // KVXT_DATA_NOT_MATCH
    EXPECT_EQ(bench.rom(1), std::string(512 * K, '\xFF'));
}

// ---- Customisation of 607-family images from 9306FW.CFG ----

// The customised image built independently: the two ID entries in the
// configuration table, zeros up to 64 KB.
std::string customised(uint8_t seed = 1) {
    // The IDs sit low byte first in bytes 4 and 5 of each entry: 0x4C 0x1E is the SVID 0x1E4C and
    // 0x78 0x56 the SSID 0x5678. Version and seed must equal those of img607, since the ROM is
    // compared byte for byte.
    ImageRecipe s;
    s.version = kV607;
    s.seed = seed;
    s.entries = {{0xCC, 0x02, 0x60, 0xE2, 0x4C, 0x1E, 0x00, 0x00}, {0xCC, 0x02, 0x62, 0xE2, 0x78, 0x56, 0x00, 0x00}};
    s.pad_to = 64 * K;
    return bytes(make_image(s));
}

// SVID is written with 0x and SSID without, and both must be read as hex. The Check values and the
// two FWVERSION values serve the later /T run, where 190218 and 010203 together give the target
// 190218_01_02_03.
const std::string kCfgIds =
    "// ids for this board\n[Custom]\nSVID = 0x1E4C\nSSID = 5678\n"
    "FWVERSION1 = 190218\nFWVERSION2 = 010203\nCheckSVID = 1E4C\nCheckSSID = 5678\n";

struct CustomCase {
    std::string name;
    uint32_t source_pad;   // 0: no padding
    // Adds NEWFILE = 1 to the configuration, which makes the run save the customised image as
    // "9306fw.new".
    bool newfile;
    uint32_t written;      // bytes of the customised image written per copy
};
void PrintTo(const CustomCase& c, std::ostream* os) { *os << c.name; }
class UpdateCustomised : public testing::TestWithParam<CustomCase> {};

TEST_P(UpdateCustomised, RomHoldsCustomisedImageThatBootsWithTheIds) {
    const CustomCase& c = GetParam();
    // The controller starts with other subsystem IDs than the configuration file sets, so the IDs
    // that /D and /T report afterwards can only come from the customised image.
    Bench bench({ctl("03:00.0", 0x6070, k512, "subsystem_vendor = 0x1111\nsubsystem = 0x2222\n")});
    bench.dir.write("fw.bin", img607(c.source_pad));
    bench.dir.write("9306FW.CFG", kCfgIds + (c.newfile ? "NEWFILE = 1\n" : ""));

    auto r = bench.run(kU);
    EXPECT_EQ(r.out, kTitle + passed(1, bench.ctls[0], k512.model, kNone, kS607));
    EXPECT_EQ(r.status, 0);
    std::string cust = customised();
    std::string part = cust.substr(0, c.written);
    // The second copy follows the written length, not a 64 KB boundary: with an unpadded source it
    // starts at kCustomEnd.
    EXPECT_EQ(bench.rom(0), overlay(overlay(std::string(512 * K, '\xFF'), part, 0), part, part.size()));
    std::vector<std::string> files = {"03-00-0.rom", "9306FW.CFG", "fw.bin", "machine.ini"};
    if (c.newfile) files.push_back("9306fw.new");
    EXPECT_EQ(bench.dir.list(), sorted(files));
    if (c.newfile) {
        // The saved file holds the full 64 KB, zeros included, even where the ROM gets only the
        // bytes up to kCustomEnd.
        EXPECT_EQ(bench.dir.read("9306fw.new"), cust);
    }

    auto d = bench.run({"/D"});
    EXPECT_NE(d.out.find("FW Version : " + kS607 + "\n(SVID:SSID = 0x1e4c:0x5678)\n"), std::string::npos) << d.out;

    auto t = bench.run({"/T"});
    // /T takes its targets from the 9306FW.CFG still in the folder and compares them with what the
    // updated controller reports.
    EXPECT_EQ(t.out, kTitle + host_line(1, 3, '\n') +
                         "Start to check firmware version...\nCurrent   : 190218_01_02_03\n"
                         "Target    : 190218_01_02_03\nPASS!\n"
                         "Start to check SSID...\nCurrent   : 5678\nTarget    : 5678\nPASS!\n"
                         "Start to check SVID...\nCurrent   : 1e4c\nTarget    : 1e4c\nPASS!\n\n");
    EXPECT_EQ(t.status, 0);
}

// Where the image ends once two entries have been added. They can be left blank because only their
// number matters for the length.
const uint32_t kCustomEnd = testsupport::layout_of(ImageRecipe{.entries = {{}, {}}}).end;

INSTANTIATE_TEST_SUITE_P(
    Sources, UpdateCustomised,
    testing::Values(
        // A source without padding: the added entries lengthen the image, and
        // all of it is written.
        CustomCase{"UnpaddedSource", 0, false, kCustomEnd},
        CustomCase{"UnpaddedSourceNewFile", 0, true, kCustomEnd},
        CustomCase{"Padded64KNewFile", 64 * K, true, 64 * K},
        // A longer file is cut to the 64 KB customised image.
        CustomCase{"Padded96K", 0x18000, false, 64 * K}),
    [](const testing::TestParamInfo<CustomCase>& p) { return p.param.name; });

TEST(UpdateCustomisedOther, Image708IgnoresConfigFile) {
    Bench bench({ctl("05:00.0", 0x7080, k128)});
    std::string image = img708();
    bench.dir.write("fw.bin", image);
    bench.dir.write("9306FW.CFG", kCfgIds + "NEWFILE = 1\n");
    auto r = bench.run(kU);
    EXPECT_EQ(r.out, kTitle + passed(1, bench.ctls[0], k128.model, kNone, kS708_50));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(bench.rom(0), image);
    // NEWFILE is set, so a missing file shows that the configuration was not applied to the 708
    // image at all.
    EXPECT_FALSE(bench.dir.exists("9306fw.new"));
}

// The customisation's chip-type read is the first read of the run: when it
// fails, the image is written as loaded and no "9306fw.new" appears.
TEST(UpdateCustomisedOther, ChipTypeReadFailingKeepsTheLoadedImage) {
    // Only the first read fails. The running version is read later and is therefore shown as
    // usual, not as unknown.
    Bench bench({ctl("03:00.0", 0x6070, k512, "fault_noreply = 1\n")});
    const std::string image = img607();
    bench.dir.write("fw.bin", image);
    bench.dir.write("9306FW.CFG", kCfgIds + "NEWFILE = 1\n");
    auto r = bench.run(kU);
    EXPECT_EQ(r.out, kTitle + "Fail read chip type -9\n" + passed(1, bench.ctls[0], k512.model, kNone, kS607));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(bench.rom(0), overlay(overlay(std::string(512 * K, '\xFF'), image, 0), image, 64 * K));
    EXPECT_EQ(bench.dir.list(), sorted({"03-00-0.rom", "9306FW.CFG", "fw.bin", "machine.ini"}));
}

TEST(UpdateCustomisedOther, ConfigWithoutHostOf607StillCustomisesOnce) {
    // The customisation happens before the hosts are looked at: "9306fw.new"
    // appears even though no host takes the image.
    Bench bench({ctl("05:00.0", 0x7080, k128)});
    bench.dir.write("fw.bin", img607());
    bench.dir.write("9306FW.CFG", kCfgIds + "NEWFILE = 1\n");
    auto r = bench.run(kU);
    EXPECT_EQ(r.out, kTitle + host_line(1, 5, '\t'));
    EXPECT_EQ(r.status, 246);
    // img607 and customised() use the same seed by default, which is what makes this comparison
    // hold.
    EXPECT_EQ(bench.dir.read("9306fw.new"), customised());
    EXPECT_EQ(bench.rom(0), std::string(128 * K, '\xFF'));
}

// The lines that only verbose runs show.
TEST(UpdateVerbose, ShowsFileFamilyAndWhyHostsAreSkipped) {
    {
        // The 607 host is updated and the 708 host behind it is skipped, so one run shows both the
        // PASS line and the reason for a skip, and ends with the skipped host's status.
        Bench bench({ctl("03:00.0", 0x6070, k128), ctl("05:00.0", 0x7080, k128)});
        bench.dir.write("fw.bin", img607());
        bench.dir.write("9306FW.CFG", kCfgIds);
        auto r = bench.run({"/V", "/U", "fw.bin"});
        EXPECT_EQ(r.status, 246);
        // Each text is searched for on its own, so neither the order nor the other verbose lines
        // are pinned.
        for (const char* line : {"FW[fw.bin] Size[0x10000]", "File is 607\n", "update config table\n",
                                 "PASS!!\n\n", " DeviceType[1] is not matched to FWtype[0] \n"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    {
        // Chip byte 0x53 appears in the verbose line as Chip_ver[1], and the 0x50 image does not
        // fit it.
        Bench bench({ctl("05:00.0", 0x7080, k128, "chip_byte = 0x53\n")});
        bench.dir.write("fw.bin", img708(kV708_50));
        auto r = bench.run({"/V", "/U", "fw.bin"});
        EXPECT_EQ(r.status, 246);
        for (const char* line : {"FW[fw.bin] Size[0x20000]", "File is 708\n",
                                 "\n Chip_ver[1] is not matched to FW\n[1]: Chip is not matched to FW\n\n"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        EXPECT_EQ(r.out.find("update config table"), std::string::npos);
    }
}

}  // namespace
