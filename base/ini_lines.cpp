// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/ini_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

std::optional<uint64_t> digits(std::string_view s, unsigned base, uint64_t max) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        const int d = digit_value(c);
        if (d >= static_cast<int>(base)) return std::nullopt;
        // Checked before each step, so no value wraps round.
        if (static_cast<uint64_t>(d) > max || v > (max - static_cast<uint64_t>(d)) / base) return std::nullopt;
        v = v * base + static_cast<uint64_t>(d);
    }
    return v;
}

}  // namespace

IniRead ini_read_file(const std::string& path, size_t max, std::string& text, std::string& error) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return IniRead::cannot_open;
    }
    struct stat st {};
    bool ok = true;
    if (::fstat(fd, &st) != 0) {
        error = path + ": " + std::strerror(errno);
        ok = false;
    } else if (S_ISDIR(st.st_mode)) {
        error = path + ": a folder, not a file";
        ok = false;
    } else if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        ok = false;
    }
    char buf[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (text.size() + static_cast<size_t>(n) > max) {
            // The file may grow while it is read: the bound holds for what is read.
            error = path + ": larger than " +
                    (max % 1024 == 0 ? std::to_string(max / 1024) + " KB" : std::to_string(max) + " bytes");
            ok = false;
        } else {
            text.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (!ok) text.clear();
    return ok ? IniRead::ok : IniRead::refused;
}

bool ini_fail(const IniReader& r, int line, const std::string& why, std::string& error) {
    error = r.name + ":" + std::to_string(line) + ": " + why;
    return false;
}

bool ini_check_text(const IniReader& r, std::string& error) {
    const size_t nul = r.rest.find('\0');
    if (nul == std::string_view::npos) return true;
    int line = r.line + 1;
    for (size_t i = 0; i < nul; ++i) line += r.rest[i] == '\n';
    return ini_fail(r, line, "not a text file (NUL byte)", error);
}

bool ini_next(IniReader& r, std::string_view& line, std::string& error) {
    while (!r.rest.empty()) {
        ++r.line;
        const size_t eol = r.rest.find('\n');
        std::string_view raw = r.rest.substr(0, eol);
        r.rest.remove_prefix(eol == std::string_view::npos ? r.rest.size() : eol + 1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (raw.size() > r.line_max)
            return ini_fail(r, r.line, "line longer than " + std::to_string(r.line_max) + " characters", error);
        line = ini_trim(raw.substr(0, raw.find_first_of("#;")));
        if (!line.empty()) return true;
    }
    return false;
}

std::string_view ini_trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<uint64_t> ini_hex(std::string_view s, uint64_t max) { return digits(s, 16, max); }

std::optional<uint64_t> ini_number(std::string_view s, uint64_t max, bool sized) {
    uint64_t scale = 1;
    if (sized && !s.empty() && (s.back() == 'K' || s.back() == 'M')) {
        scale = s.back() == 'K' ? 1024 : 1048576;
        s.remove_suffix(1);
    }
    std::optional<uint64_t> v;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        v = digits(s.substr(2), 16, max / scale);
    else
        v = digits(s, 10, max / scale);
    if (!v) return std::nullopt;
    return *v * scale;
}
