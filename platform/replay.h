// SPDX-License-Identifier: GPL-2.0-or-later
// A record (platform/record_format.h) read back and served: each
// configuration access answered as recorded, the first one that differs
// named and the machine silent from then on.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

struct RecordedFunction {
    uint16_t slot = 0;  // bus << 8 | device << 3 | function
    uint32_t id = 0;    // vendor ID, device ID << 16
    bool has_header = false;
    std::array<uint8_t, 64> header{};
    std::string driver;  // bound when recorded (linux-sysfs); empty for none
};

struct RecordedAccess {
    uint16_t slot = 0;
    uint8_t offset = 0;
    uint8_t size = 1;
    bool write = false;
    uint32_t value = 0;
    uint64_t t_us = 0;
    uint32_t count = 1;  // more than 1: a run of polls of the same value
};

struct Record {
    std::string program, version, backend;
    std::vector<std::string> arguments;
    std::vector<RecordedFunction> functions;
    std::vector<RecordedAccess> accesses;
    bool ended = false;           // its end frame was read
    uint64_t complete_bytes = 0;  // the file up to its last whole frame
};

// True when the file starts as a record does (a machine file never does).
bool is_record_file(const std::string& path);

// Reads and checks the whole record. A record cut short (no end frame, or a
// frame cut off) is refused unless `accept_cut`, and then served up to its
// last whole frame. False with `error` ("FILE: reason").
bool record_read(const std::string& path, Record& out, std::string& error, bool accept_cut = false);

// Writes `r` as a whole record (a record mended or changed by a tool or a test).
bool record_write(const Record& r, const std::string& path, std::string& error);

// "03:00.0 read 0xe0/1 = 0x02"
std::string recorded_access_text(const RecordedAccess& a);

// Serves a record. Thread-safe; each function's accesses are matched in
// the record's order (hosts worked on at once interleave freely).
class Replayer {
public:
    // `who` starts the line said at the first difference ("PROGRAM: replay").
    Replayer(Record record, std::string who);
    uint32_t read(uint16_t slot, uint8_t offset, uint8_t size);
    void write(uint16_t slot, uint8_t offset, uint8_t size, uint32_t value);
    // Says, once, where a run that stopped before the record's end stopped.
    void finish();
    bool diverged() const { return diverged_; }
    const Record& record() const { return record_; }
    const RecordedFunction* function(uint16_t slot) const;
    // The recorded time of the last access matched, in microseconds.
    uint64_t matched_us() const { return matched_us_.load(std::memory_order_relaxed); }

private:
    bool match(const RecordedAccess& made, uint32_t& value);
    void differ(const RecordedAccess* recorded, uint64_t number, const RecordedAccess& made);
    Record record_;
    std::string who_;
    std::mutex mu_;
    std::vector<int32_t> fn_of_slot_;               // slot -> index into functions, -1
    std::vector<std::vector<uint32_t>> queue_;     // per function: its accesses' indices
    std::vector<size_t> pos_;                        // per function: next one to match
    std::vector<int64_t> held_;                      // per function: the run last matched, -1
    bool diverged_ = false;
    bool finished_ = false;
    std::atomic<uint64_t> matched_us_{0};
};

// The in-process replay behind KVX_SIM=RECORD; nullptr, with its line said, on a bad record.
const PlatformOps* backend_replay_start(const char* program, const char* path);
