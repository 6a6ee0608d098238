// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/machine_file.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "base/ini_lines.h"

#include "sim/flash_timing.h"

namespace sim {

namespace {

struct CommandName {
    uint8_t code;
    const char* name;
};
constexpr CommandName kCommands[] = {
    {0x40, "READ_MEMORY"}, {0x23, "WRITE_MEMORY"},     {0x19, "SPI_INSTRUCTION"},
    {0x1B, "SPI_CONTROL"}, {0x1C, "SPI_WRITE_STATUS"}, {0x30, "ERASE_SPI_SECTOR"},
    {0x11, "START"},       {0x1D, "START_DELAY"},      {0x1E, "LOOP"},
    {0x1F, "END"},
};

std::string trim(std::string_view s) { return std::string(ini_trim(s)); }

bool parse_hex_digits(const std::string& s, uint64_t max, uint64_t* out) {
    const std::optional<uint64_t> v = ini_hex(s, max);
    if (v) *out = *v;
    return v.has_value();
}

bool parse_number(const std::string& text, uint64_t max, bool sized, uint64_t* out) {
    const std::optional<uint64_t> v = ini_number(text, max, sized);
    if (v) *out = *v;
    return v.has_value();
}

bool parse_bytes(const std::string& text, size_t count, uint8_t* out) {
    std::istringstream in(text);
    std::string tok;
    size_t n = 0;
    while (in >> tok) {
        uint64_t v;
        if (n >= count || tok.size() > 2 || !parse_hex_digits(tok, 0xFF, &v)) return false;
        out[n++] = static_cast<uint8_t>(v);
    }
    return n == count;
}

bool parse_bdf(const std::string& s, FunctionConfig* f) {
    size_t colon = s.find(':'), dot = s.find('.');
    if (colon == std::string::npos || dot == std::string::npos || dot < colon) return false;
    uint64_t b, d, fn;
    std::string bs = s.substr(0, colon), ds = s.substr(colon + 1, dot - colon - 1), fs = s.substr(dot + 1);
    if (bs.size() > 2 || ds.size() > 2 || fs.size() != 1) return false;
    if (!parse_hex_digits(bs, 0xFF, &b) || !parse_hex_digits(ds, 0x1F, &d) || !parse_hex_digits(fs, 7, &fn))
        return false;
    f->bus = static_cast<uint8_t>(b);
    f->device = static_cast<uint8_t>(d);
    f->function = static_cast<uint8_t>(fn);
    return true;
}

const std::set<std::string> kFunctionKeys = {"vendor", "device", "header_type", "subsystem_vendor",
                                             "subsystem", "class", "revision", "driver"};
const std::set<std::string> kControllerKeys = {
    "link_status", "flash_id",   "flash_id_opcode", "flash_size", "flash_sector_size", "flash_erase_mode", "rom",
    "fw_version",  "chip_byte",  "half_speed",      "registers",  "fault_dead",
    "fault_hang",  "fault_noreply", "fault_flaky",  "fault_corrupt_program",
    "fault_powercut", "flash_timing", "flash_timing_seed", "flash_erase_ms", "flash_program_us",
    "flash_status_write_ms", "fault_noboot", "boot"};

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool is_driver_name(const std::string& name) {
    // A name the kernel could have: it becomes a folder name of the twin.
    bool ok = !name.empty() && name.size() <= 64 && name != "." && name != "..";
    for (char ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-' && ch != '.') ok = false;
    return ok;
}

bool is_controller_id(uint16_t vendor, uint16_t device_id, uint8_t* family) {
    if (vendor != 0x1E4C) return false;
    uint8_t fam;
    switch (device_id) {
        case 0x6070: case 0x6071: case 0x6072: fam = 0; break;
        case 0x7080: case 0x708C: fam = 1; break;
        default: return false;
    }
    if (family) *family = fam;
    return true;
}

const char* command_name(uint8_t code) {
    for (const auto& c : kCommands)
        if (c.code == code) return c.name;
    return nullptr;
}

bool command_code(const std::string& name, uint8_t* code) {
    for (const auto& c : kCommands)
        if (name == c.name) {
            *code = c.code;
            return true;
        }
    return false;
}

bool parse_machine_file(const std::string& path, MachineConfig& out, std::string& error) {
    std::string text;
    switch (ini_read_file(path, MACHINE_FILE_MAX, text, error)) {
        case IniRead::ok: break;
        case IniRead::cannot_open: error = path + ": cannot open the machine file"; return false;
        case IniRead::refused: return false;
    }
    IniReader reader{text, path, MACHINE_LINE_MAX};
    if (!ini_check_text(reader, error)) return false;
    out = MachineConfig{};
    out.path = path;
    out.dir = folder_of(path);

    struct Pending {
        FunctionConfig f;
        bool has_vendor = false, has_device = false;
        int first_controller_key_line = 0;
        std::string first_controller_key;
        bool has_rom = false;
        bool has_class = false;
        int seed_line = 0;
    };
    std::vector<Pending> sections;
    std::set<uint32_t> seen;
    auto fail = [&](int line, const std::string& what) { return ini_fail(reader, line, what, error); };

    std::string_view text_line;
    while (ini_next(reader, text_line, error)) {
        const int lineno = reader.line;
        const std::string line(text_line);

        if (line.front() == '[') {
            if (line.back() != ']') return fail(lineno, "bad section header '" + line + "'");
            std::string inner = trim(line.substr(1, line.size() - 2));
            if (inner.rfind("pci", 0) != 0 || inner.size() < 4 || !std::isspace(static_cast<unsigned char>(inner[3])))
                return fail(lineno, "unknown section '" + line + "'");
            Pending p;
            std::string bdf = trim(inner.substr(3));
            if (!parse_bdf(bdf, &p.f)) return fail(lineno, "bad BDF '" + bdf + "' (want BB:DD.F, hexadecimal)");
            uint32_t key = (uint32_t(p.f.bus) << 8) | (uint32_t(p.f.device) << 3) | p.f.function;
            if (!seen.insert(key).second) return fail(lineno, "function " + bdf + " is described twice");
            p.f.line = lineno;
            sections.push_back(std::move(p));
            continue;
        }

        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail(lineno, "expected 'key = value', got '" + line + "'");
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (sections.empty()) return fail(lineno, "key '" + key + "' outside any [pci BB:DD.F] section");
        Pending& p = sections.back();
        FunctionConfig& f = p.f;
        ControllerConfig& c = f.controller;
        bool is_ctl_key = kControllerKeys.count(key) != 0;
        if (!kFunctionKeys.count(key) && !is_ctl_key) return fail(lineno, "unknown key '" + key + "'");
        if (is_ctl_key && p.first_controller_key_line == 0) {
            p.first_controller_key_line = lineno;
            p.first_controller_key = key;
        }
        auto bad = [&](const std::string& want) {
            return fail(lineno, "bad value '" + value + "' for key '" + key + "' (" + want + ")");
        };
        uint64_t v = 0;
        auto number = [&](uint64_t max, bool sized = false) { return parse_number(value, max, sized, &v); };

        if (key == "vendor" || key == "device" || key == "subsystem_vendor" || key == "subsystem") {
            if (!number(0xFFFF)) return bad("a 16-bit number");
            uint16_t w = static_cast<uint16_t>(v);
            if (key == "vendor") f.vendor = w, p.has_vendor = true;
            else if (key == "device") f.device_id = w, p.has_device = true;
            else if (key == "subsystem_vendor") f.subsystem_vendor = w;
            else f.subsystem = w;
        } else if (key == "class") {
            if (!number(0xFFFFFF)) return bad("a 24-bit number, like 0x0c0330");
            f.class_code = static_cast<uint32_t>(v);
            p.has_class = true;
        } else if (key == "driver") {
            if (!is_driver_name(value)) return bad("a driver name of letters, digits, '_', '-' and '.'");
            f.driver = value;
        } else if (key == "header_type" || key == "revision" || key == "link_status" || key == "chip_byte" ||
                   key == "half_speed" || key == "flash_id_opcode") {
            if (!number(0xFF)) return bad("an 8-bit number");
            uint8_t b = static_cast<uint8_t>(v);
            if (key == "header_type") f.header_type = b;
            else if (key == "revision") f.revision = b;
            else if (key == "link_status") c.link_status = b;
            else if (key == "chip_byte") c.chip_byte = b;
            else if (key == "half_speed") c.half_speed = b;
            else c.flash_id_opcode = b;
        } else if (key == "flash_id") {
            if (!parse_bytes(value, 3, c.flash_id.data())) return bad("three hexadecimal bytes, like c2 20 11");
        } else if (key == "fw_version") {
            if (!parse_bytes(value, 6, c.fw_version.data())) return bad("six hexadecimal bytes");
        } else if (key == "flash_size") {
            if (!number(64u * 1048576u, true) || v == 0) return bad("a size from 1 byte to 64M");
            c.flash_size = static_cast<uint32_t>(v);
        } else if (key == "flash_sector_size") {
            if (!number(65536, true) || v < 4096 || (v & (v - 1)) != 0) return bad("a power of two from 4K to 64K");
            c.flash_sector_size = static_cast<uint32_t>(v);
        } else if (key == "flash_erase_mode") {
            if (value == "one_request") c.flash_erase_mode = ControllerConfig::EraseMode::one_request;
            else if (value == "two_sectors") c.flash_erase_mode = ControllerConfig::EraseMode::two_sectors;
            else return bad("one_request or two_sectors");
        } else if (key == "flash_timing") {
            if (value == "typical") c.flash_timing = ControllerConfig::FlashTiming::typical;
            else if (value == "max") c.flash_timing = ControllerConfig::FlashTiming::max;
            else if (value == "spread") c.flash_timing = ControllerConfig::FlashTiming::spread;
            else return bad("typical, max or spread");
        } else if (key == "flash_timing_seed") {
            if (!number(0xFFFFFFFFu)) return bad("a number from 0 to 4294967295");
            c.flash_timing_seed = v;
            p.seed_line = lineno;
        } else if (key == "flash_erase_ms") {
            if (!number(20000)) return bad("0 to 20000 ms");
            c.flash_erase_ms = static_cast<int64_t>(v);
        } else if (key == "flash_program_us") {
            if (!number(100000)) return bad("0 to 100000 us for a 256-byte page");
            c.flash_program_us = static_cast<int64_t>(v);
        } else if (key == "flash_status_write_ms") {
            if (!number(kStatusWriteLimitMs - 1))
                return bad("0 to " + std::to_string(kStatusWriteLimitMs - 1) +
                           " ms; 200 or more would outlast the 200 ms pauses after each write-protection step");
            c.flash_status_write_ms = static_cast<int64_t>(v);
        } else if (key == "rom") {
            if (value.empty()) return bad("a file name");
            c.rom_path = value.front() == '/' ? value : out.dir + "/" + value;
            p.has_rom = true;
        } else if (key == "registers") {
            std::istringstream rs(value);
            std::string tok;
            c.registers.clear();
            while (rs >> tok) {
                size_t colon = tok.find(':');
                uint64_t a, b;
                if (colon == std::string::npos || !parse_hex_digits(tok.substr(0, colon), 0xFFFFFFFFu, &a) ||
                    tok.size() - colon - 1 > 2 || !parse_hex_digits(tok.substr(colon + 1), 0xFF, &b))
                    return bad("ADDR:VALUE pairs in hexadecimal, like f3d0:5a");
                if (a >= SPACE4_SIZE) return bad("register addresses below 0x20000");
                c.registers.emplace_back(static_cast<uint32_t>(a), static_cast<uint8_t>(b));
            }
        } else if (key == "boot") {
            if (value != "rom") return bad("rom");
            c.boot_rom = true;
        } else if (key == "fault_dead") {
            if (value == "yes") c.fault_dead = true;
            else if (value == "no") c.fault_dead = false;
            else return bad("yes or no");
        } else if (key == "fault_hang") {
            size_t colon = value.find(':');
            uint8_t code;
            std::string name = colon == std::string::npos ? value : trim(value.substr(0, colon));
            if (colon == std::string::npos || (name != "ANY" && !command_code(name, &code)) ||
                !parse_number(trim(value.substr(colon + 1)), 0xFFFFFFFFu, false, &v) || v == 0)
                return bad("CMD:N with a command name such as READ_MEMORY or ANY, and N from 1");
            c.fault_hang_cmd = name;
            c.fault_hang_n = static_cast<uint32_t>(v);
        } else {  // fault_noreply, fault_flaky, fault_corrupt_program, fault_powercut, fault_noboot
            if (!number(0xFFFFFFFFu)) return bad("a count");
            uint32_t n = static_cast<uint32_t>(v);
            if (key == "fault_noboot") c.fault_noboot = n;
            else if (key == "fault_noreply") c.fault_noreply = n;
            else if (key == "fault_flaky") c.fault_flaky = n;
            else if (key == "fault_powercut") c.fault_powercut = n;
            else c.fault_corrupt_program = n;
        }
    }
    if (!error.empty()) return false;

    for (Pending& p : sections) {
        FunctionConfig& f = p.f;
        if (!p.has_vendor) return fail(f.line, "section has no 'vendor' key");
        if (!p.has_device) return fail(f.line, "section has no 'device' key");
        f.is_controller = is_controller_id(f.vendor, f.device_id, &f.family);
        if (f.is_controller && !p.has_class) f.class_code = CONTROLLER_CLASS;
        if (!f.is_controller && p.first_controller_key_line != 0)
            return fail(p.first_controller_key_line,
                        "key '" + p.first_controller_key + "' applies only to a controller (vendor 0x1e4c, device "
                        "0x6070, 0x6071, 0x6072, 0x7080 or 0x708c)");
        if (f.is_controller && p.seed_line != 0 &&
            f.controller.flash_timing != ControllerConfig::FlashTiming::spread)
            return fail(p.seed_line, "key 'flash_timing_seed' applies only with flash_timing = spread");
        if (f.is_controller && !p.has_rom) {
            char name[32];
            std::snprintf(name, sizeof name, "%02x-%02x-%x.rom", f.bus, f.device, f.function);
            f.controller.rom_path = out.dir + "/" + name;
        }
        out.functions.push_back(std::move(f));
    }
    return true;
}

}  // namespace sim
