// SPDX-License-Identifier: GPL-2.0-or-later
// Flash parts that the built-in table does not list, described by parts
// files. The simulated parts erase by their own geometry (flash_sector_size,
// flash_erase_mode), so only a row that tells the truth leaves the right ROM.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"

namespace {

using json = nlohmann::json;
using testsupport::RunResult;
constexpr uint32_t K = 1024;

struct Rig {
    testsupport::TempDir dir;
    fwmachine::Ctl ctl;
    Rig(uint16_t device, const std::string& id, uint32_t size, const std::string& geometry, char fill = '\x5a') {
        ctl.device = device;
        ctl.flash_id = id;
        ctl.flash_size = size;
        ctl.extra = geometry;
        dir.write("machine.ini", fwmachine::machine({ctl}));
        dir.write(fwmachine::rom_name(ctl), std::string(size, fill));
    }
    RunResult run(const std::vector<std::string>& args, const std::string& parts_dir = "",
                  std::map<std::string, std::string> env = {}) const {
        env["KVX_SIM"] = dir.file("machine.ini");
        env["KVX_SIM_TRACE"] = dir.file("trace");
        env["KVX_PARTS_DIR"] = parts_dir.empty() ? dir.file("no-parts.d") : parts_dir;
        return testsupport::run("kvx9306", args, dir.path(), env);
    }
    std::string rom() const { return dir.read(fwmachine::rom_name(ctl)); }
    std::string trace() const { return dir.exists("trace") ? dir.read("trace") : ""; }
};

std::string image(uint8_t family, uint32_t code, uint32_t pad) {
    testsupport::ImageRecipe s;
    s.family = family;
    s.version = family ? std::array<uint8_t, 6>{0x20, 0x01, 0x15, 0x50, 0x01, 0x02}
                       : std::array<uint8_t, 6>{0x19, 0x02, 0x18, 0x01, 0x02, 0x03};
    s.code_size = code;
    s.pad_to = pad;
    return fwmachine::bytes(testsupport::make_image(s));
}

std::string after_update(std::string rom, const std::string& img) {
    rom.replace(0, img.size(), img);
    if (rom.size() >= 128 * K && img.size() <= 64 * K) rom.replace(img.size(), img.size(), img);
    return rom;
}

std::string part_row(const std::string& id, const std::string& sector, const std::string& size,
                     const std::string& erase) {
    return "# a part the table does not list\n[part]\nvendor = Example\nmodel = EX25Q" + size + "\nid = " + id +
           "\nid_opcode = 0x9f\nid_arg = 0\nchip_erase_opcode = 0xc7\nsector_erase_opcode = 0xd8\n"
           "sector_size = " + sector + "\nsize = " + size + "\nerase_delay = 33\nerase = " + erase + "\n";
}

std::vector<std::string> erase_lines(const std::string& trace) {
    std::vector<std::string> out;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (line.find(" ERASE_SPI_SECTOR ") != std::string::npos) out.push_back(line);
    return out;
}

struct Geometry {
    const char* what;
    uint16_t device;
    uint32_t size;
    std::string machine_keys;  // the part as it is
    std::string sector, erase;  // the row as the parts file says
    std::string img;
    bool right;
};

TEST(Kvx9306Parts, OnlyATrueRowUpdatesVerifiesAndBacksUp) {
    // Code bodies that fill the images: bytes left unerased show in the compare.
    const std::string img607 = image(0, 0xF000, 64 * K), small607 = image(0, 0x1000, 0),
                      img708 = image(1, 0x1F000, 128 * K);
    const std::string k4 = "flash_sector_size = 4K\nflash_erase_mode = one_request\n";
    const std::string k32x2 = "flash_sector_size = 32K\nflash_erase_mode = two_sectors\n";
    const std::string k32 = "flash_sector_size = 32K\nflash_erase_mode = one_request\n";
    const std::vector<Geometry> cases = {
        {"4 KB sectors, true row", 0x6070, 256 * K, k4, "4K", "one_request", img607, true},
        {"4 KB sectors, row says 32 KB: too little erased", 0x6070, 256 * K, k4, "32K", "one_request", img607, false},
        {"4 KB sectors, row says 8 KB", 0x6070, 256 * K, k4, "8K", "one_request", img607, false},
        {"32 KB sectors, row says 4 KB: the second copy's neighbours erased", 0x6070, 128 * K, k32, "4K",
         "one_request", small607, false},
        {"32 KB, two at a time, true row", 0x7080, 128 * K, k32x2, "32K", "two_sectors", img708, true},
        {"32 KB, two at a time, row says one request", 0x7080, 128 * K, k32x2, "32K", "one_request", img708, false},
    };
    for (const Geometry& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sizetext = std::to_string(c.size / K) + "K";
        // The section update, which compares only what it programs, on a
        // part of its own.
        {
            Rig rig(c.device, "0b 40 12", c.size, c.machine_keys);
            rig.dir.write("ex.conf", part_row("0b 40 12", c.sector, sizetext, c.erase));
            rig.dir.write("fw.bin", c.img);
            const std::string old = rig.rom();
            RunResult u =
                rig.run({"--json", "--parts", "ex.conf", "update", "fw.bin", "--yes", "--no-backup", "--full"});
            EXPECT_TRUE(u.status != 0 || rig.rom() == after_update(old, c.img))
                << "--full reported updated, the ROM differs: " << u.out;
            if (c.right) {
                EXPECT_EQ(u.status, 0) << u.out;
            }
        }
        Rig rig(c.device, "0b 40 12", c.size, c.machine_keys);
        rig.dir.write("ex.conf", part_row("0b 40 12", c.sector, sizetext, c.erase));
        rig.dir.write("fw.bin", c.img);
        const std::string old = rig.rom();
        RunResult u = rig.run({"--json", "--parts", "ex.conf", "update", "fw.bin", "--yes", "--no-backup"});
        const bool right_rom = rig.rom() == after_update(old, c.img);
        // Success means the ROM holds exactly what the update promised,
        // whatever the row claims.
        EXPECT_TRUE(u.status != 0 || right_rom) << "reported updated, the ROM differs: " << u.out;
        if (!c.right) {
            EXPECT_FALSE(u.status == 0 && right_rom) << "a wrong row passed: " << u.out;
            continue;
        }
        ASSERT_EQ(u.status, 0) << u.out << u.err;
        EXPECT_TRUE(right_rom);
        json d = json::parse(u.out);
        EXPECT_EQ(d["hosts"][0]["result"], "updated");
        EXPECT_EQ(d["hosts"][0]["flash"]["parts_file"], "ex.conf:2");
        EXPECT_EQ(d["hosts"][0]["flash"]["model"], "EX25Q" + sizetext);
        // Every byte of the parameter block comes from the row.
        const uint32_t s4k = c.sector == "4K" ? 1 : 8, z4k = c.size / 4096;
        char block[64];
        std::snprintf(block, sizeof block, "d0=0x%02xc7009f d1=0x0b21d8%02x", s4k, z4k);
        const auto erases = erase_lines(rig.trace());
        ASSERT_FALSE(erases.empty());
        for (const std::string& e : erases) EXPECT_NE(e.find(block), std::string::npos) << e;

        RunResult v = rig.run({"--json", "--parts", "ex.conf", "verify", "fw.bin"});
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(json::parse(v.out)["hosts"][0]["result"], "equal");
        RunResult b = rig.run({"--json", "--parts", "ex.conf", "backup", "-o", "."});
        ASSERT_EQ(b.status, 0) << b.out;
        json bd = json::parse(b.out);
        const std::string path = bd["hosts"][0]["backup"]["path"];
        EXPECT_TRUE(rig.dir.read(path.substr(path.rfind('/') + 1)) == rig.rom());
        RunResult t = rig.run({"--parts", "ex.conf", "list"});
        EXPECT_NE(t.out.find("    flash EX25Q" + sizetext + " (0b 40 12) " + std::to_string(c.size / K) +
                             " KB, from ex.conf:2\n"),
                  std::string::npos)
            << t.out;
    }
}

// 64 KB sectors erased two at a time on a 128 KB part: the section
// update's second erase starts at 0x10000 and would clear 0x10000-0x2ffff,
// which wraps round onto the copy at 0 written just before.
TEST(Kvx9306Parts, AnEraseThatWrapsRoundIsNeverReportedUpdated) {
    const std::string img = image(0, 0xF000, 64 * K);
    const std::string keys = "flash_sector_size = 64K\nflash_erase_mode = two_sectors\n";
    auto boots = [](const std::string& rom, const std::string& want) { return rom.compare(0, want.size(), want) == 0; };
    // The true row: the section update is refused before anything is
    // written, the differential write erases the part in one request.
    {
        Rig rig(0x6070, "0b 40 12", 128 * K, keys);
        rig.dir.write("ex.conf", part_row("0b 40 12", "64K", "128K", "two_sectors"));
        rig.dir.write("fw.bin", img);
        const std::string old = rig.rom();
        RunResult f = rig.run({"--json", "--parts", "ex.conf", "update", "fw.bin", "--yes", "--no-backup", "--full"});
        EXPECT_EQ(f.status, 1) << f.out;
        json d = json::parse(f.out);
        EXPECT_EQ(d["hosts"][0]["result"], "failed");
        const std::string why = d["hosts"][0]["reason"];
        EXPECT_NE(why.find("the erase at 0x10000 clears 0x10000-0x2ffff, past the part's end: it would clear "
                           "0x00000-0x0ffff, which the update needs; not written"),
                  std::string::npos)
            << why;
        EXPECT_EQ(rig.rom(), old);
        EXPECT_TRUE(erase_lines(rig.trace()).empty()) << rig.trace();

        RunResult u = rig.run({"--json", "--parts", "ex.conf", "update", "fw.bin", "--yes", "--no-backup"});
        ASSERT_EQ(u.status, 0) << u.out << u.err;
        EXPECT_EQ(rig.rom(), after_update(old, img));
    }
    // Rows that lie only about the geometry: whatever they do, a host
    // reported updated holds the image at 0 and its copy.
    const std::vector<std::pair<std::string, std::string>> lies = {
        {"4K", "one_request"}, {"4K", "two_sectors"}, {"32K", "one_request"},
        {"32K", "two_sectors"}, {"64K", "one_request"}, {"8K", "two_sectors"},
    };
    for (const bool full : {false, true}) {
        for (const auto& [sector, erase] : lies) {
            SCOPED_TRACE(sector + " " + erase + (full ? " --full" : ""));
            Rig rig(0x6070, "0b 40 12", 128 * K, keys);
            rig.dir.write("ex.conf", part_row("0b 40 12", sector, "128K", erase));
            rig.dir.write("fw.bin", img);
            const std::string old = rig.rom();
            std::vector<std::string> args = {"--json", "--parts", "ex.conf", "update", "fw.bin", "--yes",
                                             "--no-backup"};
            if (full) args.push_back("--full");
            RunResult u = rig.run(args);
            json d = json::parse(u.out);
            if (u.status == 0) {
                EXPECT_EQ(rig.rom(), after_update(old, img));
                EXPECT_TRUE(boots(rig.rom(), img));
            } else {
                EXPECT_EQ(u.status, 1) << u.out;
                EXPECT_EQ(d["hosts"][0]["result"], "failed");
                EXPECT_NE(d["hosts"][0]["reason"], "");
            }
        }
    }
}

// The check after the write holds for the built-in rows too: a part that
// answers as the table's 20 20 11 (32 KB sectors, two a request) but erases
// 64 KB sectors wraps the second copy's erase round onto the first copy,
// which the section update's own compares never see again.
TEST(Kvx9306Parts, TheWholePartIsCheckedAfterEveryWrite) {
    const std::string img = image(0, 0xF000, 64 * K);
    for (const bool backup : {false, true}) {
        SCOPED_TRACE(backup ? "with a backup" : "--no-backup");
        Rig rig(0x6070, "20 20 11", 128 * K, "flash_sector_size = 64K\nflash_erase_mode = two_sectors\n");
        rig.dir.write("fw.bin", img);
        std::vector<std::string> args = {"--json", "update", "fw.bin", "--yes", "--full"};
        if (backup) args.insert(args.end(), {"--backup-dir", "."});
        else args.push_back("--no-backup");
        RunResult u = rig.run(args, "", {{"KVX_STATE_DIR", rig.dir.file("state")}});
        EXPECT_EQ(u.status, 1) << u.out;
        json d = json::parse(u.out);
        EXPECT_EQ(d["hosts"][0]["result"], "failed");
        EXPECT_EQ(d["hosts"][0]["first_difference"], 0);
        const std::string why = d["hosts"][0]["reason"];
        EXPECT_NE(why.find("the check after the write failed: the ROM read back differs from the planned ROM, "
                           "first difference at 0x00000; finish it with 'kvx9306 -d 0000:03:00.0 resume --yes'"),
                  std::string::npos)
            << why;
        EXPECT_EQ(why.find("put the old ROM back with") != std::string::npos, backup) << why;
        // The journal entry stays for resume.
        RunResult l = rig.run({"list"}, "", {{"KVX_STATE_DIR", rig.dir.file("state")}});
        EXPECT_NE(l.out.find("    interrupted: an update to 190218_01_02_03 was cut off"), std::string::npos) << l.out;
    }
}

TEST(Kvx9306Parts, WithoutARowTheHostIsRefusedAndNamesTheId) {
    Rig rig(0x6070, "0b 40 12", 256 * K, "flash_sector_size = 4K\n");
    rig.dir.write("fw.bin", image(0, 0x1000, 64 * K));
    const std::string old = rig.rom();
    RunResult u = rig.run({"--json", "update", "fw.bin", "--yes", "--no-backup"});
    EXPECT_EQ(u.status, 1);
    json d = json::parse(u.out);
    EXPECT_EQ(d["hosts"][0]["result"], "failed");
    const std::string why = d["hosts"][0]["reason"];
    EXPECT_NE(why.find("flash part not identified (ID instruction 0x9f answers 0b 40 12)"), std::string::npos) << why;
    EXPECT_NE(why.find(rig.dir.file("no-parts.d") + "/*.conf"), std::string::npos) << why;
    EXPECT_NE(why.find("--parts"), std::string::npos) << why;
    EXPECT_EQ(rig.rom(), old);
    EXPECT_TRUE(erase_lines(rig.trace()).empty());
}

TEST(Kvx9306Parts, PartsFolderAndTheOneMegabyteRow) {
    Rig rig(0x7080, "0b 40 14", 1024 * K, "flash_sector_size = 4K\n", '\xff');
    std::filesystem::create_directory(rig.dir.file("parts.d"));
    rig.dir.write("parts.d/10-ex.conf", part_row("0b 40 14", "4K", "1M", "one_request"));
    rig.dir.write("parts.d/README", "not a parts file: not read\n[nonsense\n");
    RunResult l = rig.run({"--json", "list"}, rig.dir.file("parts.d"));
    ASSERT_EQ(l.status, 0) << l.out << l.err;
    json d = json::parse(l.out);
    // Stored as the table stores its 1 MB parts: 0xFF units of 4 KB.
    EXPECT_EQ(d["hosts"][0]["flash"]["size"], 0xFF000);
    EXPECT_EQ(d["hosts"][0]["flash"]["parts_file"], rig.dir.file("parts.d/10-ex.conf") + ":2");
}

TEST(Kvx9306Parts, BadFilesAreRefusedWithFileLineAndReason) {
    const std::string good = part_row("0b 40 12", "4K", "256K", "one_request");
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Bad {
        std::string text;
        std::string want;  // FILE:LINE: reason
    };
    const std::vector<Bad> cases = {
        {with("size = 256K", "size = 2M"), "bad.conf:11: bad value '2M' for 'size'"},
        {with("size = 256K", "size = 96K"), "bad.conf:11: bad value '96K' for 'size'"},
        {with("sector_size = 4K", "sector_size = 3K"), "bad.conf:10: bad value '3K' for 'sector_size'"},
        {with("size = 256K", "size = 32K").replace(good.find("sector_size = 4K"), 16, "sector_size = 64K"),
         "bad.conf:10: sector size 65536 does not divide size 32768"},
        {with("erase = one_request", "erase = three_sectors"), "bad.conf:13: bad value 'three_sectors' for 'erase'"},
        {with("id_opcode = 0x9f", "id_opcode = 0xc7"), "bad.conf:6: bad value '0xc7' for 'id_opcode'"},
        {with("model = EX25Q256K\n", ""), "bad.conf:2: part has no 'model'"},
        {with("erase_delay = 33", "erase_dleay = 33"), "bad.conf:12: unknown key 'erase_dleay'"},
        {with("id = 0b 40 12", "id = 0b 40"), "bad.conf:5: bad value '0b 40' for 'id'"},
        {"vendor = Example\n", "bad.conf:1: 'vendor' outside a [part] section"},
        {good + "[parts]\n", "bad.conf:14: unknown section '[parts]'"},
        {good + "status_write_ms = 0\n", "bad.conf:14: bad value '0' for 'status_write_ms'"},
        {good + "status_write_ms = 1001\n", "bad.conf:14: bad value '1001' for 'status_write_ms'"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.want);
        Rig rig(0x6070, "0b 40 12", 256 * K, "");
        rig.dir.write("bad.conf", c.text);
        rig.dir.write("fw.bin", image(0, 0x1000, 64 * K));
        RunResult u = rig.run({"--parts", "bad.conf", "update", "fw.bin", "--yes", "--no-backup"});
        EXPECT_EQ(u.status, 2);
        EXPECT_NE(u.err.find(c.want), std::string::npos) << u.err;
        EXPECT_EQ(rig.trace(), "") << "a device was touched";
    }
}

// A part whose status write takes 150 ms: kvx9306's own 100 ms margin is
// too short for it, so after the margin it reads the part's status register
// until the write is done; the update goes through at its first attempt, with
// the same erases as on a quick part, at the cost of a few status reads. The
// row's status_write_ms makes kvx9306 leave each status write 150 ms, and
// then one status read each is enough.
TEST(Kvx9306Parts, APartSlowerThanTheMarginCostsAFewStatusPolls) {
    struct Case {
        const char* what;
        std::string row_extra;
        bool slow;
    };
    const std::string img = image(0, 0x1000, 64 * K);
    std::string quick_erases;
    size_t quick_polls = 0;
    for (const Case& c : {Case{"quick part", "", false}, Case{"no status_write_ms", "", true},
                          Case{"status_write_ms = 150", "status_write_ms = 150\n", true}}) {
        SCOPED_TRACE(c.what);
        Rig rig(0x6070, "0b 40 12", 256 * K, c.slow ? "flash_status_write_ms = 150\n" : "");
        rig.dir.write("ex.conf", part_row("0b 40 12", "4K", "256K", "one_request") + c.row_extra);
        rig.dir.write("fw.bin", img);
        RunResult u = rig.run({"--json", "--parts", "ex.conf", "update", "fw.bin", "--yes", "--full", "--no-backup"});
        ASSERT_EQ(u.status, 0) << u.out << u.err;
        EXPECT_EQ(json::parse(u.out)["hosts"][0]["result"], "updated");
        EXPECT_EQ(rig.rom(), after_update(std::string(256 * K, '\x5a'), img));
        const std::string trace = rig.trace();
        std::string erases;
        for (const std::string& l : erase_lines(trace)) erases += l + "\n";
        size_t polls = 0, writes = 0;
        for (size_t at = 0; (at = trace.find("READ_MEMORY space=0x20 len=1 addr=0x00000000 d0=0x00000005", at)) !=
                            std::string::npos;
             ++at)
            ++polls;
        for (size_t at = 0; (at = trace.find("SPI_WRITE_STATUS", at)) != std::string::npos; ++at) ++writes;
        ASSERT_GT(writes, 0u);
        if (!c.slow) {
            quick_erases = erases;
            quick_polls = polls;
            EXPECT_EQ(polls, writes) << "one status read after each status write";
            continue;
        }
        EXPECT_EQ(erases, quick_erases) << "no further attempt";
        if (c.row_extra.empty()) {
            EXPECT_GT(polls, quick_polls);
            EXPECT_LE(polls, 4 * writes) << "a few polls a status write, not a stream";
        } else {
            EXPECT_EQ(polls, writes) << "the row's time is waited out before the first read";
        }
    }
}

}  // namespace
