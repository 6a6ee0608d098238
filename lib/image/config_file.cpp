// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/image/config_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/fifo_open.h"
#include "base/log.h"
#include "base/output.h"

namespace {

CfgState initial_state() {
    CfgState s{};
    s.cfg_keys = {{{"SVID", 0, 0},
                   {"SSID", 0, 0},
                   {"NEWFILE", 0, 0},
                   {"FWVERSION1", 0, 0},
                   {"FWVERSION2", 0, 0},
                   {"CheckSVID", 0, 0},
                   {"CheckSSID", 0, 0}}};
    s.cfg_id_entries = {{{"SVID", {0xCC, 0x02}, 0xE260, 0, 0}, {"SSID", {0xCC, 0x02}, 0xE262, 0, 0}}};
    s.in_cust_section = false;
    s.key_column = 0;
    return s;
}

bool is_comment(const char* line, int col) { return line[col] == '/' && line[col + 1] == '/'; }

// One piece of a line as a DOS text-mode read delivers it: a CR before an
// LF is dropped, and at most CFG_LINE_MAX - 1 characters come at a time.
bool read_piece(std::string_view& rest, char* line) {
    int n = 0;
    while (n < CFG_LINE_MAX - 1 && !rest.empty()) {
        char c = rest.front();
        rest.remove_prefix(1);
        if (c == '\r' && !rest.empty() && rest.front() == '\n') {
            c = '\n';
            rest.remove_prefix(1);
        }
        line[n++] = c;
        if (c == '\n') break;
    }
    line[n] = '\0';
    return n > 0;
}

// The whole file, at most CFG_FILE_MAX bytes of a regular file or FIFO
// (a pipe included); false with errno set otherwise.
bool read_bounded(int fd, std::string& text) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (text.size() + static_cast<size_t>(n) > CFG_FILE_MAX) {
            errno = EFBIG;
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

// Through open_fifo_bounded: a FIFO with nothing at its other end fails
// (ETIMEDOUT) instead of hanging.
int open_read(const char* name) { return open_fifo_bounded(name, O_RDONLY | O_CLOEXEC | O_NOCTTY); }

// Opens `name` as given; failing that, a file of the current directory whose
// name matches it without regard to case, since the file comes from DOS
// users whose tools may have written it as 9306fw.cfg. With several such
// files the first in byte order of their names is taken.
int open_config(const char* name) {
    const int fd = open_read(name);
    if (fd >= 0 || errno == ETIMEDOUT || std::strchr(name, '/') != nullptr) return fd;
    const int err = errno;
    DIR* dir = opendir(".");
    if (dir == nullptr) {
        errno = err;
        return -1;
    }
    std::string best;
    while (dirent* e = readdir(dir)) {
        if (strcasecmp(e->d_name, name) == 0 && (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0)) {
            best = e->d_name;
        }
    }
    closedir(dir);
    if (best.empty()) {
        errno = err;
        return -1;
    }
    return open_read(best.c_str());
}

}  // namespace

CfgState g_cfg = initial_state();

void cfg_reset() { g_cfg = initial_state(); }

CfgKey* cfg_find_key(const char* name) {
    for (auto& k : g_cfg.cfg_keys) {
        if (std::strcmp(k.name, name) == 0) return &k;
    }
    return nullptr;
}

CfgIdEntry* cfg_find_id_entry(const char* name) {
    for (auto& e : g_cfg.cfg_id_entries) {
        if (std::strcmp(e.name, name) == 0) return &e;
    }
    return nullptr;
}

bool cfg_newfile_enabled() {
    const CfgKey* k = cfg_find_key("NEWFILE");
    return k != nullptr && k->value != 0;
}

void cfg_get_expected_values(uint8_t* record) {
    std::memset(record, 0, 10);
    auto value = [](const char* name) {
        const CfgKey* k = cfg_find_key(name);
        return k ? k->value : 0u;
    };
    const uint32_t v1 = value("FWVERSION1"), v2 = value("FWVERSION2");
    const uint32_t svid = value("CheckSVID"), ssid = value("CheckSSID");
    record[0] = static_cast<uint8_t>(v1 >> 16), record[1] = static_cast<uint8_t>(v1 >> 8);
    record[2] = static_cast<uint8_t>(v1);
    record[3] = static_cast<uint8_t>(v2 >> 16), record[4] = static_cast<uint8_t>(v2 >> 8);
    record[5] = static_cast<uint8_t>(v2);
    record[6] = static_cast<uint8_t>(svid >> 8), record[7] = static_cast<uint8_t>(svid);
    record[8] = static_cast<uint8_t>(ssid >> 8), record[9] = static_cast<uint8_t>(ssid);
}

int cfg_scan_section(const char* line, int start) {
    int col = start;
    while (col < CFG_LINE_MAX) {
        if (line[col] == '\0' || is_comment(line, col)) break;
        if (std::strncmp(line + col, "[Cust", 5) == 0) {
            g_cfg.in_cust_section = true;
            break;
        }
        ++col;
    }
    return col;
}

uint32_t cfg_parse_hex(const char* line, int start) {
    uint32_t value = 0;
    for (int col = start; col < CFG_LINE_MAX; ++col) {
        const char c = line[col];
        if (c == '\0' || is_comment(line, col)) break;
        if (c == '\t' || c == ' ' || c == '\n') continue;
        if (c == 'x' || c == 'X') {
            value = 0;
            continue;
        }
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        }
        value = (value << 4) | digit;
    }
    return value;
}

void cfg_store_key(const char* line, int eq_column, const char* key) {
    CfgKey* k = cfg_find_key(key);
    if (k == nullptr) return;
    k->present = 1;
    if (log_level() != 0) out_printf("line =%s, offset = %d\n", line, eq_column);
    k->value = cfg_parse_hex(line, eq_column);
}

void cfg_parse_key_line(const char* line, int start) {
    char key[CFG_KEY_MAX];
    int key_len = 0;
    bool key_too_long = false;  // such a key names none of the keys: its line is skipped
    if (static_cast<int>(std::strlen(line)) < start) return;
    for (int col = start; col < CFG_LINE_MAX; ++col) {
        const char c = line[col];
        if (c == '\0') return;
        if (c == '[') {
            g_cfg.in_cust_section = false;
            cfg_scan_section(line, col);
            return;
        }
        if (is_comment(line, col)) return;
        if (c == '\t' || c == ' ') continue;
        if (c == '=') {
            if (key_too_long) return;
            key[key_len] = '\0';
            cfg_store_key(line, col, key);
            return;
        }
        if (key_len < CFG_KEY_MAX - 1) {
            key[key_len++] = c;
        } else {
            key_too_long = true;
        }
    }
}

void cfg_apply_ids() {
    for (const auto& k : g_cfg.cfg_keys) {
        if (!(k.present & 1u)) continue;
        if (std::strncmp(k.name, "SVID", 4) != 0 && std::strncmp(k.name, "SSID", 4) != 0) continue;
        if (CfgIdEntry* e = cfg_find_id_entry(k.name)) {
            e->set = 1;
            e->value = k.value;
        }
    }
}

int cfg_load_file(const char* name) {
    const int fd = open_config(name);
    std::string text;
    if (fd < 0 || !read_bounded(fd, text)) {
        const int err = errno;  // the caller names the reason
        if (fd >= 0) ::close(fd);
        if (log_level() != 0) out_printf("Fail to open %s\n", name);
        errno = err;
        return 0;
    }
    ::close(fd);
    std::string_view rest = text;
    char line[CFG_LINE_MAX];
    while (read_piece(rest, line)) {
        if (!g_cfg.in_cust_section) {
            g_cfg.key_column = cfg_scan_section(line, 0);
        } else {
            cfg_parse_key_line(line, g_cfg.key_column);
        }
    }
    cfg_apply_ids();
    return 1;
}

const char* cfg_error_text(int err) {
    static_assert(CFG_FILE_MAX == 64 * 1024, "the text below names the bound");
    switch (err) {
        case ETIMEDOUT: return FIFO_TIMEOUT_TEXT;
        case EFBIG: return "larger than 64 KB, the bound of a configuration file";
        case EISDIR: return "a folder, not a configuration file";
        case EINVAL: return "not a regular file or FIFO";
        default: return std::strerror(err);
    }
}
