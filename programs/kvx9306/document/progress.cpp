// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/document/progress.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace companion {

namespace {
bool g_progress = false;
thread_local ProgressBar* g_active = nullptr;  // each worker has its own bar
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

void progress_step(const char* name) {
    if (g_active) g_active->phase(name);
}
void progress_bytes(uint64_t done, uint64_t total) {
    if (g_active) g_active->update(done, total);
}

ProgressBar::ProgressBar(std::string device, std::string phase)
    : device_(std::move(device)), phase_(std::move(phase)), start_(std::chrono::steady_clock::now()),
      outer_(g_active) {
    g_active = this;
}

ProgressBar::~ProgressBar() {
    end_line();
    g_active = outer_;
}

void ProgressBar::phase(std::string name) {
    if (name == phase_) return;
    phase_ = std::move(name);
    if (drawn_) draw(done_, total_);
}

void ProgressBar::end_line() {
    if (drawn_ && !on_board_) std::fputc('\n', stderr);
    if (on_board_ && total_ != 0) draw(done_, total_);
    drawn_ = false;
}

void ProgressBar::update(uint64_t done, uint64_t total) {
    if (!g_progress || total == 0) return;
    if (done < done_ && total == total_) start_ = std::chrono::steady_clock::now();  // a new attempt
    done_ = done;
    total_ = total;
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && done < total && now - last_ < kRedraw) return;
    last_ = now;
    draw(done, total);
}

void ProgressBar::draw(uint64_t done, uint64_t total) {
    int filled = static_cast<int>(done * kWidth / total);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    double left = done > 0 ? spent * static_cast<double>(total - done) / static_cast<double>(done) : 0.0;
    char line[160];
    std::snprintf(line, sizeof line, "%s %-8s [%s] %3d%%  %3.0f s left", device_.c_str(), phase_.c_str(), bar,
                  static_cast<int>(done * 100 / total), left);
    drawn_ = true;
    on_board_ = g_board.show(device_, line, done >= total);
    if (on_board_) return;
    std::fprintf(stderr, "\r%s", line);
    std::fflush(stderr);
}

}  // namespace companion
