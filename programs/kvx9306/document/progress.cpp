// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/document/progress.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace companion {

namespace {
bool g_progress = false;
constexpr int kWidth = 30;
constexpr auto kRedraw = std::chrono::milliseconds(100);

// Hosts worked on at once: one line each, redrawn in place together.
struct Board {
    std::mutex mu;
    bool active = false;
    std::vector<std::string> devices, lines;
    size_t drawn = 0;  // lines on the screen, the cursor below them
    std::chrono::steady_clock::time_point last;

    void draw_locked() {
        std::string out;
        if (drawn > 0) out += "\x1b[" + std::to_string(drawn) + "A";
        for (const std::string& l : lines) out += "\r\x1b[2K" + l + "\n";
        std::fputs(out.c_str(), stderr);
        std::fflush(stderr);
        drawn = lines.size();
        last = std::chrono::steady_clock::now();
    }
    // True when `device` has a line here; it then shows `text`.
    bool show(const std::string& device, const std::string& text, bool now) {
        std::lock_guard<std::mutex> lock(mu);
        if (!active) return false;
        size_t row = 0;
        while (row < devices.size() && devices[row] != device) ++row;
        if (row == devices.size()) return false;
        lines[row] = text;
        if (now || std::chrono::steady_clock::now() - last >= kRedraw) draw_locked();
        return true;
    }
};
Board g_board;
}  // namespace

void progress_board_begin(const std::vector<std::string>& devices) {
    if (!g_progress || devices.size() < 2) return;
    std::lock_guard<std::mutex> lock(g_board.mu);
    g_board.active = true;
    g_board.devices = devices;
    g_board.lines.clear();
    for (const std::string& d : devices) g_board.lines.push_back(d + " waiting");
    g_board.drawn = 0;
    g_board.draw_locked();
}

void progress_board_end() {
    std::lock_guard<std::mutex> lock(g_board.mu);
    if (!g_board.active) return;
    g_board.draw_locked();
    g_board.active = false;
}

void progress_enable(bool on) { g_progress = on; }
bool progress_enabled() { return g_progress; }

void ProgressLine::show(const std::string& device, const char* label, unsigned percent, bool restart) {
    if (!g_progress) return;
    const auto now = std::chrono::steady_clock::now();
    if (restart) start_ = now;  // a new phase, or a new attempt
    const bool relabel = label_ != label;
    label_ = label;
    percent_ = percent;
    if (drawn_ && !relabel && percent < 100 && now - last_ < kRedraw) return;
    last_ = now;
    draw(device, percent);
}

void ProgressLine::end() {
    if (drawn_ && !on_board_) std::fputc('\n', stderr);
    if (on_board_) draw(device_, percent_);
    drawn_ = false;
}

void ProgressLine::draw(const std::string& device, unsigned percent) {
    device_ = device;
    const int filled = static_cast<int>(percent * kWidth / 100);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double left = percent > 0 ? spent * (100.0 - percent) / percent : 0.0;
    char line[160];
    std::snprintf(line, sizeof line, "%s %-8s [%s] %3u%%  %3.0f s left", device.c_str(), label_.c_str(), bar,
                  percent, left);
    drawn_ = true;
    on_board_ = g_board.show(device, line, percent >= 100);
    if (on_board_) return;
    std::fprintf(stderr, "\r%s", line);
    std::fflush(stderr);
}

}  // namespace companion
