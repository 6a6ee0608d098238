// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/progress.h"

#include <cstdio>

namespace companion {

namespace {
bool g_progress = false;
ProgressBar* g_active = nullptr;
constexpr int kWidth = 30;
constexpr auto kRedraw = std::chrono::milliseconds(100);
}  // namespace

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
    if (drawn_) std::fputc('\n', stderr);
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
    std::fprintf(stderr, "\r%s %-8s [%s] %3d%%  %3.0f s left", device_.c_str(), phase_.c_str(), bar,
                 static_cast<int>(done * 100 / total), left);
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace companion
