// SPDX-License-Identifier: GPL-2.0-or-later
// Progress bars on standard error, one line per host and phase, only when
// standard error is a terminal and the run is not asked for JSON. They are
// drawn from the events of events.h: a DeviceWork draws its line.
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

// One DeviceWork's line: what its events show, redrawn at most every
// 100 ms (at once at 100 % or for a new label).
class ProgressLine {
public:
    void show(const std::string& device, const char* label, unsigned percent, bool restart);
    void end();  // ends the line

private:
    void draw(const std::string& device, unsigned percent);
    std::string label_;
    std::chrono::steady_clock::time_point start_{std::chrono::steady_clock::now()}, last_;
    bool drawn_ = false;
    bool on_board_ = false;  // drawn on its own line of the board
    std::string device_;
    unsigned percent_ = 0;
};

}  // namespace companion
