// SPDX-License-Identifier: GPL-2.0-or-later
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "programs/kvx9306/station/station.h"

namespace companion {

std::string utc_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (no stray or missing
// continuation byte, no overlong form, no surrogate, nothing past
// U+10FFFF), 0 where there is none.
size_t utf8_at(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d >> 6) != 0x2) return 0;
        cp = cp << 6 | (d & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool utf8(const std::string& s) {
    for (size_t i = 0, n = 0; i < s.size(); i += n)
        if ((n = utf8_at(s, i)) == 0) return false;
    return true;
}

}  // namespace

std::string utf8_text(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_at(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
            continue;
        }
        out.append(s, i, n);
        i += n;
    }
    return out;
}

std::string text_problem(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return "a control character";
    if (!utf8(text)) return "bytes that are not UTF-8 text";
    return {};
}

std::string serial_problem(const std::string& serial) {
    if (serial.empty()) return "an empty serial number";
    if (serial.size() > 64) return "more than 64 characters";
    for (unsigned char c : serial)
        if (c == '/' || c == '\\') return "a path separator";
    if (std::string why = text_problem(serial); !why.empty()) return why;
    if (serial == "." || serial == "..") return "not a name";
    return {};
}

std::string canonical_address(const std::string& text) {
    static const std::regex re("^(?:([0-9a-fA-F]{1,4}):)?([0-9a-fA-F]{1,2}):([0-9a-fA-F]{1,2})\\.([0-7])$");
    std::smatch m;
    if (!std::regex_match(text, m, re)) return {};
    const unsigned long dom = m[1].matched ? std::stoul(m[1].str(), nullptr, 16) : 0;
    const unsigned long bus = std::stoul(m[2].str(), nullptr, 16), dev = std::stoul(m[3].str(), nullptr, 16);
    if (dev > 0x1F) return {};
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04lx:%02lx:%02lx.%s", dom, bus, dev, m[4].str().c_str());
    return buf;
}

namespace {

std::string add_serial(StationOptions& so, const std::string& where, const std::string& addr_text,
                       const std::string& serial) {
    const std::string addr = canonical_address(addr_text);
    if (addr.empty()) return where + ": " + addr_text + " is not a PCI address ([DDDD:]BB:DD.F)";
    if (std::string why = serial_problem(serial); !why.empty())
        return where + ": the serial number of " + addr + " has " + why;
    if (!so.serials.emplace(addr, serial).second) return where + ": " + addr + " is named twice";
    return {};
}

}  // namespace

std::string collect_serials(StationOptions& so) {
    for (const std::string& arg : so.serial_args) {
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) return "--serial " + arg + ": not ADDR=SERIAL";
        if (std::string e = add_serial(so, "--serial", arg.substr(0, eq), arg.substr(eq + 1)); !e.empty()) return e;
    }
    if (so.serials_file.empty()) return {};
    std::ifstream in(so.serials_file);
    if (!in) return "--serials " + so.serials_file + ": " + std::strerror(errno);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
            continue;
        std::istringstream words(line);
        std::string addr, serial, more;
        words >> addr >> serial;
        if (serial.empty() || (words >> more))
            return "--serials " + so.serials_file + " line " + std::to_string(n) + ": not 'ADDR SERIAL'";
        const std::string where = "--serials " + so.serials_file + " line " + std::to_string(n);
        if (std::string e = add_serial(so, where, addr, serial); !e.empty()) return e;
    }
    return {};
}

bool open_records_folder(const std::string& path, RecordsFolder& out, std::string& error) {
    // The folder itself is never reached through a link; above it, the
    // state folder's rules (no folder another user can change).
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        error = path + ": not a folder (or a symbolic link)";
        return false;
    }
    std::string message;
    switch (folder_open(path, FolderRule::owned, FolderMake{true, false, 0700}, out.folder, message)) {
        case FolderFound::opened: break;
        case FolderFound::missing:
        case FolderFound::refused:
            error = message + "; records are kept only in a folder of ours";
            return false;
    }
    out.fd = out.folder.fd();
    out.path = path;
    return true;
}

std::string write_new_file(const RecordsFolder& folder, const std::string& stem, const std::string& ext,
                           const std::string& text, std::string& error) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    FolderTemp t;
    if (!folder_temp_write(folder.folder, "." + stem + ".", bytes, 0644, t, error)) return {};
    // Never over a record that is there: the next free _2, _3... instead.
    int err = 0;
    for (int k = 1; k < 1000; ++k) {
        const std::string name = stem + (k == 1 ? "" : "_" + std::to_string(k)) + ext;
        if (folder_place_new(t, name, bytes, err)) {
            (void)folder_sync(folder.folder);
            return name;
        }
        if (err != EEXIST) break;
    }
    error = folder.path + "/" + stem + ext + ": " + std::strerror(err);
    return {};
}

}  // namespace companion
