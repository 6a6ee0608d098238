// SPDX-License-Identifier: GPL-2.0-or-later
// Progress bars on standard error, one line per host and phase, only when
// standard error is a terminal and the run is not asked for JSON.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace companion {

void progress_enable(bool on);
bool progress_enabled();

// Hosts worked on at once: one line per host, each updated in place, from
// begin to end (on a terminal only).
void progress_board_begin(const std::vector<std::string>& devices);
void progress_board_end();

// The routines' events, shown on the active bar (the latest one alive).
void progress_step(const char* name);
void progress_bytes(uint64_t done, uint64_t total);

class ProgressBar {
public:
    ProgressBar(std::string device, std::string phase);
    ~ProgressBar();  // ends the line
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    void update(uint64_t done, uint64_t total);
    void phase(std::string name);  // the step now under way, on the same line

private:
    void draw(uint64_t done, uint64_t total);
    void end_line();
    std::string device_, phase_;
    std::chrono::steady_clock::time_point start_, last_;
    bool drawn_ = false;
    bool on_board_ = false;  // drawn on its own line of the board
    uint64_t done_ = 0, total_ = 0;
    ProgressBar* outer_ = nullptr;
};

}  // namespace companion
