// SPDX-License-Identifier: GPL-2.0-or-later
// The optional configuration file "9306FW.CFG".
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

constexpr const char* CFG_FILE_NAME = "9306FW.CFG";
constexpr int CFG_LINE_MAX = 256;
constexpr int CFG_KEY_MAX = 128;
// The file holds a few lines: past this it is refused, not read on.
constexpr size_t CFG_FILE_MAX = 64 * 1024;

struct CfgKey {
    const char* name;
    uint32_t value;
    uint8_t present;
};

struct CfgIdEntry {
    const char* name;
    uint8_t head[2];
    uint16_t address;
    uint32_t value;
    uint8_t set;
};

struct CfgState {
    std::array<CfgKey, 7> cfg_keys;
    std::array<CfgIdEntry, 2> cfg_id_entries;
    bool in_cust_section;
    int key_column;
};
extern CfgState g_cfg;
void cfg_reset();  // back to the program-start state

// 1 when the file was read, 0 with errno set when not: besides the errors
// of open(2) and read(2), EFBIG for a file larger than CFG_FILE_MAX, EISDIR
// for a folder, EINVAL for anything else that is not a regular file or FIFO
// (a device such as /dev/zero), ETIMEDOUT for a FIFO nothing opened.
int cfg_load_file(const char* name);
// The reason for errno `err` after cfg_load_file, for "NAME: reason".
const char* cfg_error_text(int err);
CfgKey* cfg_find_key(const char* name);
CfgIdEntry* cfg_find_id_entry(const char* name);
bool cfg_newfile_enabled();
void cfg_get_expected_values(uint8_t* record);  // 10 bytes

// The parser's steps, on one line as read (at most CFG_LINE_MAX - 1 characters).
int cfg_scan_section(const char* line, int start);      // returns the column where the search stopped
void cfg_parse_key_line(const char* line, int start);
void cfg_store_key(const char* line, int eq_column, const char* key);
uint32_t cfg_parse_hex(const char* line, int start);
void cfg_apply_ids();
