// SPDX-License-Identifier: GPL-2.0-or-later
// docs/real-hardware.md's recovery table against the part table and the
// flashrom column beside it, the column against `flashrom -L`, and the
// layout recipe for a backup smaller than flashrom's chip run on flashrom's
// dummy programmer: only the backed-up range is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/spirom/flashrom_chips.h"
#include "lib/spirom/spi_models.h"
#include "tests/support/run.h"

namespace {

using testsupport::source_path;
using testsupport::TempDir;

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string commas(uint32_t v) {
    std::string s = std::to_string(v);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
    return s;
}

// The table row a part must have in the guide.
std::string expected_row(size_t row, const SpiModel& m) {
    const FlashromChip c = spirom_flashrom_chip(m);
    char id[16];
    std::snprintf(id, sizeof id, "%02X %02X ", m.id[0], m.id[1]);
    std::string ids = id;
    if (m.id[2] == 0xFF) {
        ids += "any";
    } else {
        std::snprintf(id, sizeof id, "%02X", m.id[2]);
        ids += id;
    }
    char op[8];
    std::snprintf(op, sizeof op, "0x%02X", m.id_opcode);
    std::string chip = "—", size = "—", how = "—";
    if (c.name != nullptr) {
        chip = std::string("`") + c.name + "`" + (c.id == FlashromId::other_read ? " ¹" : "");
        size = commas(c.kib * 1024);
        how = c.kib * 1024 == m.rom_bytes() ? "whole chip"
                                             : "layout: " + commas(m.rom_bytes()) + " of " + commas(c.kib * 1024);
    }
    return "| " + std::to_string(row) + " | " + m.vendor + " " + m.model + " | " + ids + " (" + op + ") | " +
           commas(m.rom_bytes()) + " | " + chip + " | " + size + " | " + how + " |";
}

std::vector<std::string> doc_table_rows() {
    std::istringstream in(read_text(source_path("docs/real-hardware.md")));
    std::vector<std::string> rows;
    bool in_table = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("<!-- flashrom-table", 0) == 0) in_table = true;
        if (!in_table) continue;
        if (line.rfind("| ", 0) == 0 && line.size() > 2 && line[2] >= '0' && line[2] <= '9') rows.push_back(line);
        if (!rows.empty() && line.empty()) break;
    }
    return rows;
}

TEST(RealHardwareDoc, TheTableIsThePartTableWithItsFlashromColumn) {
    const auto rows = doc_table_rows();
    ASSERT_EQ(rows.size(), spi_models.size());
    for (size_t i = 0; i < spi_models.size(); ++i) EXPECT_EQ(rows[i], expected_row(i, spi_models[i])) << "row " << i;
}

// Every chip `flashrom -L` lists: name -> (size in KiB, type). Long names
// wrap onto a following line whose first columns are blank.
std::map<std::string, std::pair<uint32_t, std::string>> flashrom_chips(std::string* why) {
    std::map<std::string, std::pair<uint32_t, std::string>> chips;
    if (testsupport::which("flashrom").empty()) {
        *why = "flashrom is not installed";
        return chips;
    }
    FILE* p = ::popen("flashrom -L 2>/dev/null", "r");
    if (p == nullptr) {
        *why = "flashrom cannot be started";
        return chips;
    }
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    ::pclose(p);
    std::istringstream in(text);
    bool in_list = false;
    std::string last;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Supported flash chips", 0) == 0) in_list = true;
        else if (line.rfind("Supported programmers", 0) == 0) break;
        if (!in_list || line.size() < 30 || line[0] == '(') continue;
        std::istringstream tail(line.size() > 66 ? line.substr(66) : "");
        std::vector<std::string> words;
        for (std::string w; tail >> w;) words.push_back(w);
        std::string name = line.substr(29, 37);
        name.erase(name.find_last_not_of(' ') + 1);
        if (words.size() >= 2 && std::isdigit(static_cast<unsigned char>(words[words.size() - 2][0]))) {
            chips[name] = {static_cast<uint32_t>(std::stoul(words[words.size() - 2])), words.back()};
            last = name;
        } else if (!last.empty() && line.find_first_not_of(' ') >= 29) {
            auto entry = chips[last];
            chips.erase(last);
            last += name;
            chips[last] = entry;
        }
    }
    if (chips.empty()) *why = "flashrom -L lists no chips";
    return chips;
}

TEST(RealHardwareDoc, FlashromKnowsEveryNamedChipWithItsSize) {
    std::string why;
    const auto chips = flashrom_chips(&why);
    if (!why.empty()) GTEST_SKIP() << why;
    size_t differing = 0;
    for (size_t i = 0; i < spi_models.size(); ++i) {
        const FlashromChip c = spirom_flashrom_chip(spi_models[i]);
        if (c.name == nullptr) continue;
        auto it = chips.find(c.name);
        ASSERT_NE(it, chips.end()) << "row " << i << ": flashrom -L lists no chip '" << c.name << "'";
        EXPECT_EQ(it->second.first, c.kib) << "row " << i << " " << c.name;
        EXPECT_EQ(it->second.second, "SPI") << "row " << i << " " << c.name;
        if (c.kib * 1024 != spi_models[i].rom_bytes()) ++differing;
    }
    // The 1,044,480-byte parts of 1 MB chips and the 64 KB M25P80 row.
    EXPECT_EQ(differing, 3u);
}

// The guide's layout recipe, with the dummy programmer for the user's one.
TEST(RealHardwareDoc, TheLayoutRecipeWritesOnlyTheBackedUpRange) {
    if (testsupport::which("flashrom").empty()) GTEST_SKIP() << "flashrom is not installed";
    std::istringstream in(read_text(source_path("docs/real-hardware.md")));
    std::string script;
    bool marked = false, inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("<!-- flashrom-layout", 0) == 0) marked = true;
        else if (marked && !inside && line == "```sh") inside = true;
        else if (inside && line == "```") break;
        else if (inside) {
            // The user's settings; the test brings its own.
            if (line.rfind("programmer=", 0) == 0 || line.rfind("chip=", 0) == 0 ||
                line.rfind("chip_size=", 0) == 0 || line.rfind("backup=", 0) == 0)
                continue;
            script += line + "\n";
        }
    }
    ASSERT_FALSE(script.empty()) << "no layout recipe in docs/real-hardware.md";

    TempDir dir;
    const uint32_t chip_size = 1048576, backup_size = 1044480;
    std::string chip(chip_size, '\xAA'), backup(backup_size, '\0');
    std::mt19937 rng(9306);
    for (char& b : backup) b = static_cast<char>(rng());
    dir.write("chip.bin", chip);
    dir.write("backup.bin", backup);
    dir.write("recipe.sh", "set -e\nprogrammer='dummy:emulate=VARIABLE_SIZE,size=1048576,image=" + dir.file("chip.bin") +
                               "'\nchip='Opaque flash chip'\nchip_size=1048576\nbackup=backup.bin\n" + script);
    const auto r = testsupport::run(testsupport::which("sh"), {"recipe.sh"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string after = dir.read("chip.bin");
    ASSERT_EQ(after.size(), chip_size);
    EXPECT_TRUE(after.compare(0, backup_size, backup) == 0) << "the backed-up range differs";
    EXPECT_EQ(after.substr(backup_size), std::string(chip_size - backup_size, '\xAA')) << "bytes past the backup changed";
}

}  // namespace
