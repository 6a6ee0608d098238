// SPDX-License-Identifier: GPL-2.0-or-later
// The operator's screen: redrawn whole from the top left on each change,
// cut to the window's width, so a window-size change is mended by the next
// draw (a SIGWINCH asks for one).
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "programs/kvx9306/station/station.h"

namespace companion {

namespace {

std::mutex g_draw;
std::atomic<bool> g_resized{false};

void on_winch(int) { g_resized = true; }

unsigned columns() {
    struct winsize ws{};
    if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

std::string fit(std::string s, size_t width) {
    if (s.size() > width) s.resize(width);
    return s;
}

}  // namespace

Screen::Screen(bool on, const StationFacts& facts) : on_(on), facts_(facts) {
    const char* nc = std::getenv("NO_COLOR");
    color_ = nc == nullptr || *nc == '\0';
    if (on_) {
        struct sigaction sa{};
        sa.sa_handler = on_winch;
        sa.sa_flags = SA_RESTART;  // a resize must not end the read of a serial
        ::sigaction(SIGWINCH, &sa, nullptr);
        watcher_ = std::thread([this] {
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (!g_resized) continue;
                std::lock_guard<std::mutex> lock(g_draw);
                g_resized = false;
                paint(last_units_, last_shift_ ? &*last_shift_ : nullptr, last_prompt_);
            }
        });
    }
}

Screen::~Screen() {
    if (!on_) return;
    stop_ = true;
    watcher_.join();
    ::signal(SIGWINCH, SIG_DFL);
}

void Screen::draw(const std::vector<Unit>& units, const YieldCounters* shift, const std::string& prompt) {
    if (!on_) return;
    std::lock_guard<std::mutex> lock(g_draw);
    g_resized = false;
    last_units_ = units;
    last_shift_ = shift ? std::optional<YieldCounters>(*shift) : std::nullopt;
    last_prompt_ = prompt;
    paint(units, shift, prompt);
}

void Screen::paint(const std::vector<Unit>& units, const YieldCounters* shift, const std::string& prompt) {
    const size_t width = columns();
    std::string s = "\033[H\033[2J";
    s += fit("kvx9306 station " + facts_.station_id + "  image " + facts_.image_version + "  operator " +
                 (facts_.operator_name.empty() ? "-" : facts_.operator_name),
             width) +
         "\r\n\r\n";
    int n = 0;
    for (const Unit& u : units) {
        char head[96];
        std::snprintf(head, sizeof head, "%2d %-12.12s %-16.16s %-8.8s ", ++n, u.slot.c_str(), u.serial.c_str(),
                      u.phase_now.c_str());
        std::string row = head;
        const int filled = u.progress / 10;
        row += "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(10 - filled), '.') + "] ";
        std::string verdict, rest;
        if (u.outcome == "PASS" && u.phase_now == "done") verdict = " PASS ";
        else if ((u.outcome == "FAIL" || u.outcome == "ERROR") && u.phase_now == "done") {
            verdict = " " + u.outcome + " ";
            rest = " " + u.details;
        } else if (u.outcome == "ABORTED" && u.phase_now == "done") verdict = " ABORTED ";
        row = fit(row, width);
        const size_t room = width > row.size() ? width - row.size() : 0;
        verdict = fit(verdict, room);
        rest = fit(rest, room - verdict.size());
        if (color_ && !verdict.empty())
            s += row + (verdict == " PASS " ? "\033[1;97;42m" : "\033[1;97;41m") + verdict + "\033[0m" + rest;
        else
            s += row + verdict + rest;
        s += "\r\n";
    }
    if (shift) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "Shift: tested %.0f  passed %.0f  failed %.0f  first-pass yield %.1f %%",
                      shift->tested, shift->passed, shift->tested - shift->passed,
                      shift->tested > 0 ? 100.0 * shift->first_pass / shift->tested : 0.0);
        s += "\r\n" + fit(buf, width) + "\r\n";
    }
    if (!prompt.empty()) s += "\r\n" + fit(prompt, width);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

bool Screen::ask(const std::vector<Unit>& units, size_t slot, std::string& answer) {
    const std::string prompt = "Scan the serial number of slot " + std::to_string(slot + 1) + " (" +
                               units[slot].slot + "): ";
    if (on_) draw(units, nullptr, prompt);
    else if (::isatty(0)) std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    if (!std::getline(std::cin, answer)) return false;
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return true;
}

}  // namespace companion
