// SPDX-License-Identifier: GPL-2.0-or-later
// Plans of ROM writes against the simulated machine. The differential write
// in the manner of flashrom's own checks: from an initial ROM, a target and
// a part, the erase requests, programming runs and read-backs it sends, the
// ROM it leaves, and from the trace that every byte that changed was read
// back after its last write and that nothing outside the planned blocks was
// touched. The full plan against spirom_update_firmware's own requests and ROM, for
// every row of the part table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "lib/hostio/host_check.h"
#include "lib/pci/host_table.h"
#include "lib/spirom/rom_ops.h"
#include "lib/spirom/rom_plan.h"
#include "lib/spirom/spi_models.h"
#include "lib/spirom/update.h"
#include "platform/platform.h"
#include "tests/support/fw_images.h"
#include "tests/support/run.h"
#include "tests/unit/spirom_sim_support.h"

namespace {

using spiromtest::Host;
using spiromtest::only;
using spiromtest::Request;

// The machine of host `h` whose ROM file holds `rom`, run in this process.
class Session : public spiromtest::Session {
public:
    void start(const Host& h, const std::string& rom) {
        dir.write("flash.rom", rom);
        spiromtest::Session::start({h});
    }
};

Host part(const std::string& id, uint32_t size, unsigned opcode = 0x9f, const std::string& extra = "") {
    Host h;
    h.flash_id = id;
    h.flash_size = size;
    h.flash_id_opcode = opcode;
    h.rom = "flash.rom";
    h.extra = extra;
    return h;
}

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Bytes that never read 0xFF, so an erased byte always shows.
std::vector<uint8_t> pattern(uint32_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
    return v;
}

// What the trace did to each byte of the ROM: the index of its last erase
// or programming request, and whether a read of space 0x10 came after it.
struct ByteHistory {
    std::vector<int> last_write;  // -1: never written
    std::vector<bool> read_after;
};

ByteHistory history_of(const std::vector<Request>& reqs, uint32_t rom) {
    ByteHistory h{std::vector<int>(rom, -1), std::vector<bool>(rom, false)};
    bool run_open = false;
    for (size_t i = 0; i < reqs.size(); ++i) {
        const Request& r = reqs[i];
        auto mark = [&](uint64_t from, uint64_t n) {
            for (uint64_t a = from; a < from + n; ++a) {
                h.last_write[a % rom] = static_cast<int>(i);
                h.read_after[a % rom] = false;
            }
        };
        if (r.name == "ERASE_SPI_SECTOR") mark(r.addr, uint64_t(r.len) * ((r.d0 >> 24) * 4096u));
        if (r.name == "START" || r.name == "START_DELAY") run_open = true;
        if ((r.name == "LOOP" || r.name == "END") && run_open) mark(r.addr, r.len > 8 ? 8 : r.len);
        if (r.name == "END") run_open = false;
        if (r.name == "READ_MEMORY" && r.space == 0x10)
            for (uint32_t a = r.addr; a < r.addr + r.len && a < rom; ++a)
                if (h.last_write[a] >= 0) h.read_after[a] = true;
    }
    return h;
}

bool inside(const std::vector<RomRange>& rs, uint32_t a) {
    for (const RomRange& r : rs)
        if (a >= r.address && a < r.address + r.size) return true;
    return false;
}

using Erases = std::vector<std::pair<uint32_t, uint32_t>>;  // (count, address) as the trace shows them
using Ranges = std::vector<RomRange>;

struct DiffCase {
    const char* name;
    const char* id;
    unsigned opcode;
    uint32_t size;
    // The initial ROM is a pattern; `edit` makes the target from it.
    void (*edit)(std::vector<uint8_t>& initial, std::vector<uint8_t>& target);
    Erases erases;
    Ranges program;
    Ranges verify;
    const char* fault;       // machine-file line, or ""
    kvx_status result;
    int attempts;
};

void nothing(std::vector<uint8_t>&, std::vector<uint8_t>&) {}
void one_byte_sets_bits(std::vector<uint8_t>& i, std::vector<uint8_t>& t) {
    i[0x1234] = 0x00;
    t[0x1234] = 0x01;
}
void bits_only_cleared(std::vector<uint8_t>& i, std::vector<uint8_t>& t) {
    i[0x10] = 0xFF;
    t[0x10] = 0x0F;
    i[0x40] = 0xF0;
    t[0x40] = 0x30;
}
void two_far_apart(std::vector<uint8_t>& i, std::vector<uint8_t>& t) {
    i[0x0100] = 0x00, t[0x0100] = 0x80;
    i[0x10100] = 0x00, t[0x10100] = 0x80;
}
void three_sectors(std::vector<uint8_t>& i, std::vector<uint8_t>& t) {
    for (uint32_t a : {0x0010u, 0x1010u, 0x2010u}) i[a] = 0x00, t[a] = 0x55;
}
void twenty_sectors(std::vector<uint8_t>& i, std::vector<uint8_t>& t) {
    for (uint32_t s = 0; s < 20; ++s) i[s * 0x1000 + 5] = 0x00, t[s * 0x1000 + 5] = 0x55;
}
void sector_three(std::vector<uint8_t>& i, std::vector<uint8_t>& t) { i[0x3008] = 0x00, t[0x3008] = 0x02; }
void to_blank(std::vector<uint8_t>&, std::vector<uint8_t>& t) {
    for (uint32_t a = 0x5000; a < 0x6000; ++a) t[a] = 0xFF;
}
void with_gap(std::vector<uint8_t>& i, std::vector<uint8_t>& t) {
    // Blank target bytes inside an erased sector split its programming.
    i[0x100] = 0x00, t[0x100] = 0x01;
    for (uint32_t a = 0x200; a < 0x240; ++a) t[a] = 0xFF;
}

const std::vector<DiffCase> kDiffCases = {
    {"NothingChanges", "c2 20 11", 0x9f, 0x20000, nothing, {}, {}, {}, "", KVXT_SUCCESS, 1},
    {"OneByteSetsBits", "c2 20 11", 0x9f, 0x20000, one_byte_sets_bits, {{1, 0x1000}}, {{0x1000, 0x1000}},
     {{0x1000, 0x1000}}, "", KVXT_SUCCESS, 1},
    {"BitsOnlyClearedNoErase", "c2 20 11", 0x9f, 0x20000, bits_only_cleared, {}, {{0x10, 1}, {0x40, 1}},
     {{0x10, 1}, {0x40, 1}}, "", KVXT_SUCCESS, 1},
    {"TwoSectorsFarApart", "c2 20 11", 0x9f, 0x20000, two_far_apart, {{1, 0}, {1, 0x10000}},
     {{0, 0x1000}, {0x10000, 0x1000}}, {{0, 0x1000}, {0x10000, 0x1000}}, "", KVXT_SUCCESS, 1},
    {"AdjacentSectorsShareOneErase", "c2 20 11", 0x9f, 0x20000, three_sectors, {{3, 0}}, {{0, 0x3000}},
     {{0, 0x3000}}, "", KVXT_SUCCESS, 1},
    {"AnEraseTakesAtMost16Sectors", "c2 20 11", 0x9f, 0x20000, twenty_sectors, {{16, 0}, {4, 0x10000}},
     {{0, 0x10000}, {0x10000, 0x4000}}, {{0, 0x14000}}, "", KVXT_SUCCESS, 1},
    {"TwoSectorPartErasesItsPair", "c8 40 11", 0x9f, 0x20000, sector_three, {{2, 0x2000}}, {{0x2000, 0x2000}},
     {{0x2000, 0x2000}}, "", KVXT_SUCCESS, 1},
    {"Sectors32kTwoAtATime", "20 20 11", 0x9f, 0x20000, sector_three, {{2, 0}}, {{0, 0x10000}}, {{0, 0x10000}},
     "", KVXT_SUCCESS, 1},
    {"BlankTargetIsEraseOnly", "c2 20 11", 0x9f, 0x20000, to_blank, {{1, 0x5000}}, {}, {{0x5000, 0x1000}}, "",
     KVXT_SUCCESS, 1},
    {"BlankBytesSplitTheRun", "c2 20 11", 0x9f, 0x20000, with_gap, {{1, 0}}, {{0, 0x200}, {0x240, 0xDC0}},
     {{0, 0x1000}}, "", KVXT_SUCCESS, 1},
    {"SstPacedStart", "bf 49 bf", 0x90, 0x20000, one_byte_sets_bits, {{1, 0x1000}}, {{0x1000, 0x1000}},
     {{0x1000, 0x1000}}, "", KVXT_SUCCESS, 1},
    // A read-back that differs starts again, erasing every block of the plan,
    // also the one that needed programming only.
    {"OneBadRunIsRetriedWithErases", "c2 20 11", 0x9f, 0x20000, bits_only_cleared, {{1, 0}},
     {{0x10, 1}, {0x40, 1}, {0, 0x1000}}, {{0x10, 1}, {0x40, 1}, {0, 0x1000}}, "fault_corrupt_program = 1",
     KVXT_SUCCESS, 2},
    {"EveryRunBadFailsAfterFiveAttempts", "c2 20 11", 0x9f, 0x20000, one_byte_sets_bits,
     {{1, 0x1000}, {1, 0x1000}, {1, 0x1000}, {1, 0x1000}, {1, 0x1000}}, {}, {}, "fault_corrupt_program = 100",
     KVXT_DATA_NOT_MATCH, 5},
};

class DiffWrite : public testing::TestWithParam<DiffCase> {};

TEST_P(DiffWrite, RequestsReadBackAndRom) {
    const DiffCase& c = GetParam();
    std::vector<uint8_t> initial = pattern(c.size, 3), target = initial;
    c.edit(initial, target);
    Session s;
    s.start(part(c.id, c.size, c.opcode, c.fault), str(initial));
    const SpiModel* p = spirom_init(s.host);
    ASSERT_NE(p, nullptr);
    const RomPlan plan = spirom_diff_update_plan(*p, initial, target);
    RomWriteOutcome outcome;
    EXPECT_EQ(spirom_write_plan(s.host, p, plan, initial, target, 0, &outcome), c.result);
    EXPECT_EQ(outcome.attempts, c.attempts);
    auto reqs = s.finish();

    Erases erases;
    for (const Request& r : only(reqs, "ERASE_SPI_SECTOR")) erases.emplace_back(r.len, r.addr);
    EXPECT_EQ(erases, c.erases);
    const std::string rom = s.dir.read("flash.rom");
    ASSERT_EQ(rom.size(), c.size);
    const ByteHistory h = history_of(reqs, c.size);
    // Everything the trace erased or programmed lies in the plan's blocks.
    std::vector<RomRange> allowed = plan.verify;
    if (c.attempts > 1) {
        const uint32_t block = spirom_erase_block(*p);
        for (const RomRange& r : plan.verify)
            allowed.push_back({r.address / block * block, (r.address + r.size + block - 1) / block * block -
                                                              r.address / block * block});
    }
    for (uint32_t a = 0; a < c.size; ++a) {
        if (h.last_write[a] >= 0) {
            ASSERT_TRUE(inside(allowed, a)) << "touched outside the plan at " << a;
        }
        if (c.result == KVXT_SUCCESS && static_cast<uint8_t>(rom[a]) != initial[a]) {
            ASSERT_GE(h.last_write[a], 0) << a;
            ASSERT_TRUE(h.read_after[a]) << "changed but not read back after its last write at " << a;
        }
    }
    if (c.result != KVXT_SUCCESS) {
        // The read-back stops at the first wrong byte and names it.
        EXPECT_TRUE(outcome.verify_failed);
        EXPECT_EQ(outcome.first_difference, std::optional<uint32_t>(0x1000));
        EXPECT_TRUE(only(reqs, "WRITE_MEMORY").empty());  // no reset
        ASSERT_GE(reqs.size(), 2u);
        EXPECT_EQ(reqs[reqs.size() - 2].d0, 0x9f01u);  // protected again
        return;
    }
    EXPECT_TRUE(rom == str(target));

    // The programming runs and read-backs as planned; on a retry the trace
    // holds the first attempt's, then the second's.
    Ranges program, verify;
    for (const RomRange& r : plan.program) program.push_back(r);
    for (const RomRange& r : plan.verify) verify.push_back(r);
    Ranges sent;
    uint32_t run_from = 0;
    for (const Request& r : reqs) {
        if (r.name == "START" || r.name == "START_DELAY") run_from = r.addr;
        if (r.name == "END") sent.push_back({run_from, r.addr + r.len - run_from});
    }
    if (c.attempts == 1) {
        EXPECT_EQ(sent, c.program);
        EXPECT_EQ(plan.verify, c.verify);
    } else {
        EXPECT_EQ(sent, c.program);
    }
    if (std::string(c.id) == "bf 49 bf") {
        EXPECT_TRUE(only(reqs, "START").empty());
        EXPECT_EQ(only(reqs, "START_DELAY").size(), c.program.size());
    }
    // Protect, then the reset: the last five requests.
    ASSERT_GE(reqs.size(), 5u);
    EXPECT_EQ(reqs[reqs.size() - 4].d0, 0x9f01u);
    EXPECT_EQ(reqs[reqs.size() - 2].name, "WRITE_MEMORY");
    EXPECT_EQ(reqs.back().name, "WRITE_MEMORY");
}

INSTANTIATE_TEST_SUITE_P(Cases, DiffWrite, testing::ValuesIn(kDiffCases),
                         [](const testing::TestParamInfo<DiffCase>& i) { return std::string(i.param.name); });

TEST(DiffWrite, PlanRefusesAnEraseThatWouldWrap) {
    // A plan for a larger part: nothing is sent.
    const SpiModel& p = spi_models[1];  // 128 KB
    std::vector<uint8_t> cur = pattern(0x20000, 1), tgt = cur;
    RomPlan plan;
    plan.steps.push_back({RomRange{0x1F000, 0x2000}, {}});
    plan.erase.push_back({0x1F000, 0x2000});
    KvxHost host{};
    EXPECT_EQ(spirom_write_plan(host, &p, plan, cur, tgt, 0), KVXT_INVALID_PARAMETER);
}

// 64 KB sectors, two a request: a request from 0x10000 clears 0x10000-0x2ffff
// on a 128 KB part, wrapping round onto the first 64 KB.
constexpr SpiModel kWide{.chip_erase_opcode = 0xC7, .sector_4k = 16, .size_4k = 32, .sector_erase_opcode = 0xD8,
                         .id = {0x0B, 0x40, 0x12}, .erase = SpiErase::two_sectors};

TEST(PlanConflict, TheSectionUpdatesWrappingEraseIsPlannedAsItClearsAndRefused) {
    const RomPlan plan = spirom_full_update_plan(kWide, 0x10000);
    EXPECT_EQ(plan.erase, (Ranges{{0, 0x20000}, {0x10000, 0x10000}, {0, 0x10000}}));
    ASSERT_TRUE(plan.conflict);
    EXPECT_EQ(plan.conflict->request, (RomRange{0x10000, 0x20000}));
    EXPECT_EQ(plan.conflict->wrapped, (RomRange{0, 0x10000}));
    EXPECT_EQ(spirom_conflict_text(*plan.conflict),
              "the erase at 0x10000 clears 0x10000-0x2ffff, past the part's end: it would clear 0x00000-0x0ffff, "
              "which the update needs; not written");
    KvxHost host{};
    const std::vector<uint8_t> before = pattern(0x20000, 1);
    EXPECT_EQ(spirom_write_plan(host, &kWide, plan, before, before, 0), KVXT_INVALID_PARAMETER);

    // The ROM the update means to leave holds the image at 0, and the
    // differential write reaches it with one request for the whole part.
    std::vector<uint8_t> img(0x10000);
    for (uint32_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 13 + 5);
    const std::vector<uint8_t> target = spirom_full_update_result(kWide, before, img);
    ASSERT_EQ(target.size(), 0x20000u);
    EXPECT_TRUE(std::equal(img.begin(), img.end(), target.begin()));
    EXPECT_TRUE(std::equal(img.begin(), img.end(), target.begin() + 0x10000));
    const RomPlan diff = spirom_diff_update_plan(kWide, before, target);
    EXPECT_FALSE(diff.conflict);
    EXPECT_EQ(diff.erase, (Ranges{{0, 0x20000}}));
}

TEST(PlanConflict, ADifferentialEraseThatWrapsOntoKeptBytesIsRefused) {
    // Three sectors of 64 KB, two a request: the last block's request wraps.
    SpiModel odd = kWide;
    odd.size_4k = 48;
    const std::vector<uint8_t> before = pattern(0x30000, 2);
    std::vector<uint8_t> target = before;
    target[0x28000] = 0xFF;  // the last sector changes, the first 64 KB are kept
    target[0x28001] = 0x00;
    const RomPlan plan = spirom_diff_update_plan(odd, before, target);
    ASSERT_TRUE(plan.conflict);
    EXPECT_EQ(plan.conflict->request, (RomRange{0x20000, 0x20000}));
    EXPECT_EQ(plan.conflict->wrapped, (RomRange{0, 0x10000}));
    // Inside the part nothing wraps.
    target = before;
    target[0x18000] ^= 0x01;
    EXPECT_FALSE(spirom_diff_update_plan(odd, before, target).conflict);
}

// The check after a write, on the simulated machine: the part against the
// planned ROM, and the boot copy an image of the family and version written.
TEST(HostCheck, TheBootCopyMustBeTheImageWritten) {
    testsupport::ImageRecipe r;
    r.code_size = 0x1000;
    const std::vector<uint8_t> img = testsupport::make_image(r);
    std::vector<uint8_t> rom(0x20000, 0xFF);
    std::copy(img.begin(), img.end(), rom.begin());
    std::vector<uint8_t> broken = rom;
    broken[0x900] ^= 0x01;  // inside the code body: its sum and CRC fail
    const std::array<uint8_t, 6> other{0x20, 0x01, 0x15, 0x50, 0x01, 0x02};
    struct Case {
        const char* what;
        const std::vector<uint8_t>& on_part;
        std::array<uint8_t, 6> version;
        std::vector<uint8_t> planned;
        bool rom_ok, boot_ok;
        std::string failure;
    };
    std::vector<uint8_t> moved = rom;
    moved[0x1FFFF] = 0x00;
    const std::vector<Case> cases = {
        {"as planned", rom, r.version, rom, true, true, ""},
        {"another version", rom, other, rom, true, false,
         "the image at offset 0 holds version 190218_01_02_03, not 200115_50_01_02"},
        {"a broken image, as planned", broken, r.version, broken, true, false, "the image at offset 0 fails its checks"},
        {"not the planned ROM", rom, r.version, moved, false, true, "the ROM read back differs from the planned ROM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        s.start(part("c2 20 11", 0x20000), str(c.on_part));
        hostio::HostExpectation e;
        e.planned = c.planned;
        e.boot = hostio::HostExpectation::BootCopy{r.family, c.version};
        e.vendor_id = 0x1E4C;
        e.device_id = 0x6070;
        const hostio::HostCheck check = hostio::check_host_after_write(with_family(s.host, 0), 0x20000, e);
        s.finish();
        std::map<std::string, bool> got;
        for (const hostio::HostCheckLine& l : check.lines) got[hostio::host_check_name(l.item)] = l.passed;
        // The controller runs what it booted: the image at 0, or no version at all.
        const bool runs = c.boot_ok;
        EXPECT_EQ(got, (std::map<std::string, bool>{{"mailbox", true},
                                                    {"rom", c.rom_ok},
                                                    {"boot_copy", c.boot_ok},
                                                    {"running_version", runs},
                                                    {"ids", true}}));
        EXPECT_EQ(check.lines.front().item, hostio::HostCheckItem::mailbox);
        EXPECT_TRUE(check.back_after_ms);
        EXPECT_EQ(check.passed(), c.rom_ok && c.boot_ok);
        EXPECT_EQ(check.failure(), c.failure);
        if (!c.rom_ok) {
            EXPECT_EQ(check.first_difference, 0x1FFFFu);
        }
    }
    // The wrong device ID and a controller that does not answer.
    {
        Session s;
        s.start(part("c2 20 11", 0x20000), str(rom));
        hostio::HostExpectation e;
        e.planned = rom;
        e.boot = hostio::HostExpectation::BootCopy{r.family, r.version};
        e.vendor_id = 0x1E4C;
        e.device_id = 0x7080;
        const hostio::HostCheck check = hostio::check_host_after_write(with_family(s.host, 0), 0x20000, e);
        s.finish();
        EXPECT_EQ(check.failure(), "the function answers as 1e4c:6070, not 1e4c:7080");
    }
    {
        Session s;
        s.start(part("c2 20 11", 0x20000, 0x9f, "fault_dead = yes\n"), str(rom));
        hostio::HostExpectation e;
        e.planned = rom;
        const hostio::HostCheck check = hostio::check_host_after_write(with_family(s.host, 0), 0x20000, e);
        s.finish();
        ASSERT_EQ(check.lines.size(), 1u);
        EXPECT_EQ(check.lines[0].item, hostio::HostCheckItem::mailbox);
        EXPECT_FALSE(check.passed());
        EXPECT_FALSE(check.back_after_ms);
        EXPECT_EQ(check.failure().rfind("the controller does not answer within 5 s of its reset: ", 0), 0u)
            << check.failure();
    }
}

// -------------------------------------------------- the full plan, every row

std::vector<uint8_t> image_of(uint32_t size, uint8_t family) {
    testsupport::ImageRecipe r;
    r.family = family;
    r.code_size = size > 0x2000 ? size - 0x100 : 0x1000;
    r.pad_to = size;
    return testsupport::make_image(r);
}

std::string id_text(const SpiModel& m) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x %02x %02x", m.id[0], m.id[1], m.id[2] == 0xFF ? 0x00 : m.id[2]);
    return buf;
}

// One case a row of the part table, so each has its own time limit.
class FullPlan : public testing::TestWithParam<int> {};

TEST_P(FullPlan, EraseAsPlannedAndTheRomPredicted) {
    const int n = GetParam();
    {
        if (n == 7) GTEST_SKIP() << "row 7 has the ID of row 3 and is never chosen";
        const SpiModel& m = spi_models[static_cast<size_t>(n)];
        const uint32_t rom = static_cast<uint32_t>(m.size_4k) * 4096u;
        for (uint32_t image_size : {0x1064u, 0x9000u, 0x10000u}) {
            // The odd sector counts of 0x9000 bytes matter where a request takes two.
            if (image_size > rom || (image_size == 0x9000u && !spirom_two_sector_mode(m))) continue;
            SCOPED_TRACE(std::string(m.model) + " image " + std::to_string(image_size));
            const auto img = image_of(image_size, 0);
            const std::vector<uint8_t> before = pattern(rom, static_cast<uint32_t>(n));
            Session s;
            s.start(part(id_text(m), rom, m.id_opcode), str(before));
            const SpiModel* p = spirom_init(s.host);
            ASSERT_EQ(p, &m);
            ASSERT_EQ(spirom_update_firmware(with_family(s.host, 0), p, img.data(), image_size), KVXT_SUCCESS);
            auto reqs = s.finish();
            const RomPlan plan = spirom_full_update_plan(m, image_size);
            Ranges cleared;
            for (const Request& r : only(reqs, "ERASE_SPI_SECTOR")) cleared.push_back({r.addr, r.len * m.sector_bytes()});
            EXPECT_EQ(cleared, plan.erase);
            const std::string by_full = s.dir.read("flash.rom");
            const std::vector<uint8_t> target = spirom_full_update_result(m, before, img);
            EXPECT_TRUE(by_full == str(target));

            // The differential write from the old ROM to that one leaves the
            // same ROM, with the erases its plan names.
            Session d;
            d.start(part(id_text(m), rom, m.id_opcode), str(before));
            ASSERT_EQ(spirom_init(d.host), &m);
            const RomPlan diff = spirom_diff_update_plan(m, before, target);
            ASSERT_EQ(spirom_write_plan(d.host, &m, diff, before, target, 0), KVXT_SUCCESS);
            auto dreqs = d.finish();
            Ranges dcleared;
            for (const Request& r : only(dreqs, "ERASE_SPI_SECTOR"))
                dcleared.push_back({r.addr, r.len * m.sector_bytes()});
            EXPECT_EQ(dcleared, diff.erase);
            EXPECT_TRUE(d.dir.read("flash.rom") == by_full);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRow, FullPlan, testing::Range(0, static_cast<int>(spi_models.size())),
                         [](const testing::TestParamInfo<int>& row) { return "row" + std::to_string(row.param); });

}  // namespace
