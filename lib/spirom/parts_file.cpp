// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/spirom/parts_file.h"
#include "base/ini_lines.h"
#include "base/rom_layout.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

namespace {

constexpr size_t kLineMax = 256;
constexpr size_t kNameMax = 40;
constexpr uint32_t kPartMax = 0x100000;  // 1 MB, stored as 0xFF like the table's 1 MB parts

bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool printable_name(std::string_view s) {
    if (s.empty() || s.size() > kNameMax) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The instructions that read a part's ID; anything else sent as an ID read
// could be an erase or a status write.
bool id_instruction(uint64_t v) { return v == 0x9F || v == 0x15 || v == 0xAB || v == 0x90; }

struct Pending {
    std::unique_ptr<ExtraPart> part = std::make_unique<ExtraPart>();
    std::map<std::string, int> seen;  // key -> line
    uint32_t sector = 0, size = 0;
};

const char* const kRequired[] = {"id", "id_opcode", "id_arg", "chip_erase_opcode", "sector_erase_opcode",
                                 "sector_size", "size", "erase_delay", "erase", "model"};

}  // namespace

const ExtraPart* ExtraPartTable::find(const SpiModel* row) const {
    for (const auto& p : parts)
        if (&p->row == row) return p.get();
    return nullptr;
}

bool spirom_parts_parse(std::string_view text, const std::string& name, ExtraPartTable& table, std::string& error) {
    std::vector<Pending> rows;
    IniReader reader{text, name, kLineMax};
    auto fail = [&](int line, const std::string& why) { return ini_fail(reader, line, why, error); };
    if (text.size() > PARTS_FILE_MAX) {
        error = name + ": larger than " + std::to_string(PARTS_FILE_MAX / 1024) + " KB";
        return false;
    }
    if (!ini_check_text(reader, error)) return false;
    std::string_view line;
    while (ini_next(reader, line, error)) {
        const int lineno = reader.line;
        if (line.front() == '[') {
            if (line != "[part]") return fail(lineno, "unknown section '" + std::string(line) + "' (sections are [part])");
            if (table.parts.size() + rows.size() >= PARTS_ROWS_MAX)
                return fail(lineno, "more than " + std::to_string(PARTS_ROWS_MAX) + " parts");
            rows.emplace_back();
            rows.back().part->file = name;
            rows.back().part->line = lineno;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return fail(lineno, "expected 'key = value'");
        const std::string key(ini_trim(line.substr(0, eq)));
        const std::string_view value = ini_trim(line.substr(eq + 1));
        if (rows.empty()) return fail(lineno, "'" + key + "' outside a [part] section");
        Pending& p = rows.back();
        SpiModel& r = p.part->row;
        if (p.seen.count(key)) return fail(lineno, "'" + key + "' given twice in this part");
        p.seen[key] = lineno;
        auto bad = [&](const std::string& want) {
            return fail(lineno, "bad value '" + std::string(value) + "' for '" + key + "' (" + want + ")");
        };
        auto byte = [&](uint8_t& out) {
            auto v = ini_number(value, 0xFF);
            if (!v) return false;
            out = static_cast<uint8_t>(*v);
            return true;
        };
        if (key == "id") {
            bool ok = value.size() == 8 && value[2] == ' ' && value[5] == ' ';
            for (int i = 0; ok && i < 3; ++i) {
                auto v = ini_hex(value.substr(static_cast<size_t>(3 * i), 2), 0xFF);
                ok = v.has_value();
                if (ok) r.id[i] = static_cast<uint8_t>(*v);
            }
            if (!ok) return bad("three hexadecimal bytes, like ef 40 15; a third byte ff matches any");
        } else if (key == "id_opcode") {
            if (!byte(r.id_opcode) || !id_instruction(r.id_opcode))
                return bad("an ID instruction: 0x9f, 0x90, 0xab or 0x15");
        } else if (key == "id_arg") {
            if (!byte(r.id_arg)) return bad("a byte");
        } else if (key == "chip_erase_opcode" || key == "sector_erase_opcode") {
            uint8_t& out = key == "chip_erase_opcode" ? r.chip_erase_opcode : r.sector_erase_opcode;
            if (!byte(out) || out == 0) return bad("an instruction byte, not 0");
        } else if (key == "erase_delay") {
            if (!byte(r.erase_delay) || r.erase_delay == 0) return bad("1 to 255");
        } else if (key == "sector_size") {
            auto v = ini_number(value, SECTION_SIZE_64K, true);
            if (!v || !is_pow2(*v) || *v < ROM_BLOCK_SIZE) return bad("a power of two from 4K to 64K");
            p.sector = static_cast<uint32_t>(*v);
            r.sector_4k = static_cast<uint8_t>(*v / ROM_BLOCK_SIZE);
        } else if (key == "size") {
            auto v = ini_number(value, kPartMax, true);
            if (!v || !is_pow2(*v) || *v < ROM_BLOCK_SIZE) return bad("a power of two from 4K to 1M");
            p.size = static_cast<uint32_t>(*v);
            r.size_4k = *v == kPartMax ? 0xFF : static_cast<uint8_t>(*v / ROM_BLOCK_SIZE);
        } else if (key == "erase") {
            if (value == "one_request") r.erase = SpiErase::one_request;
            else if (value == "two_sectors") r.erase = SpiErase::two_sectors;
            else return bad("one_request or two_sectors");
        } else if (key == "start") {
            if (value == "plain") r.start = SpiStart::plain;
            else if (value == "paced") r.start = SpiStart::paced;
            else return bad("plain or paced");
        } else if (key == "protect_control") {
            if (value == "yes") r.protect_control = true;
            else if (value == "no") r.protect_control = false;
            else return bad("yes or no");
        } else if (key == "status_write_ms") {
            auto v = ini_number(value, 1000);
            if (!v || *v == 0) return bad("1 to 1000 ms, the part's longest status write");
            r.status_write_ms = static_cast<uint16_t>(*v);
        } else if (key == "vendor" || key == "model") {
            if (!printable_name(value)) return bad("1 to " + std::to_string(kNameMax) + " printable characters");
            (key == "vendor" ? p.part->vendor : p.part->model) = std::string(value);
        } else {
            return fail(lineno, "unknown key '" + key + "'");
        }
    }
    if (!error.empty()) return false;
    for (Pending& p : rows) {
        for (const char* k : kRequired)
            if (!p.seen.count(k)) return fail(p.part->line, std::string("part has no '") + k + "'");
        if (p.size % p.sector != 0)
            return fail(p.seen["sector_size"], "sector size " + std::to_string(p.sector) + " does not divide size " +
                                                   std::to_string(p.size));
    }
    for (Pending& p : rows) {
        ExtraPart& e = *p.part;
        e.row.vendor = e.vendor.c_str();
        e.row.model = e.model.c_str();
        char where[16];
        std::snprintf(where, sizeof where, ":%d", e.line);
        for (size_t i = 0; i < spi_models.size(); ++i)
            if (spi_models[i].id_opcode == e.row.id_opcode && spirom_id_matches(spi_models[i], e.row.id))
                table.notes.push_back(name + where + ": the built-in row " + std::to_string(i) + " (" +
                                      spi_models[i].model + ") answers this ID first; this part is never used");
        for (const auto& other : table.parts)
            if (other->row.id_opcode == e.row.id_opcode && spirom_id_matches(other->row, e.row.id))
                table.notes.push_back(name + where + ": " + other->file + ":" + std::to_string(other->line) +
                                      " answers this ID first; this part is never used");
        table.parts.push_back(std::move(p.part));
    }
    return true;
}

bool spirom_parts_load_file(const std::string& path, ExtraPartTable& table, std::string& error) {
    std::string text;
    if (ini_read_file(path, PARTS_FILE_MAX, text, error) != IniRead::ok) return false;
    return spirom_parts_parse(text, path, table, error);
}

bool spirom_parts_load_dir(const std::string& dir, ExtraPartTable& table, std::string& error) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        if (errno == ENOENT) return true;
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".conf") == 0 && n[0] != '.') names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
        if (!spirom_parts_load_file(dir + "/" + n, table, error)) return false;
    return true;
}
