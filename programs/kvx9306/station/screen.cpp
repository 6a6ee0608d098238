// SPDX-License-Identifier: GPL-2.0-or-later
// The operator's screen: every row written in place from the top left and
// cut to the window, never wrapped. Ten slots take two rows each, the verdict
// in block letters two rows high, so the whole fits 80 x 24; where the
// window has fewer rows a slot takes one row. A window-size change (SIGWINCH)
// draws the last screen again to the new size.
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "programs/kvx9306/station/station.h"

namespace companion {

namespace {

std::mutex g_draw;
std::atomic<bool> g_resized{false};

void on_winch(int) { g_resized = true; }

struct WindowSize {
    size_t cols = 80, rows = 24;
};

WindowSize window_size() {
    WindowSize w;
    struct winsize ws{};
    if (::ioctl(1, TIOCGWINSZ, &ws) == 0) {
        if (ws.ws_col > 0) w.cols = ws.ws_col;
        if (ws.ws_row > 0) w.rows = ws.ws_row;
    }
    return w;
}

// Whether the terminal's character set is UTF-8, as the environment's
// locale names it (LC_ALL, LC_CTYPE, LANG); the process's own locale is left
// alone.
bool utf8_terminal() {
    if (locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
        const bool utf8 = std::strcmp(::nl_langinfo_l(CODESET, loc), "UTF-8") == 0;
        ::freelocale(loc);
        return utf8;
    }
    // A locale not installed here: its name still says.
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(var);
        if (v == nullptr || *v == '\0') continue;
        std::string name(v);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        return name.find("utf-8") != std::string::npos || name.find("utf8") != std::string::npos;
    }
    return false;
}

// Block letters four pixels high and three wide, a string of '#' and '.'
// per pixel row; the letters of the verdicts.
struct Glyph {
    char letter;
    const char* px[4];
};
constexpr Glyph kFont[] = {
    {'A', {".#.", "#.#", "###", "#.#"}}, {'B', {"##.", "###", "#.#", "###"}}, {'D', {"##.", "#.#", "#.#", "##."}},
    {'E', {"###", "#..", "##.", "###"}}, {'F', {"###", "#..", "##.", "#.."}}, {'I', {"###", ".#.", ".#.", "###"}},
    {'L', {"#..", "#..", "#..", "###"}}, {'O', {"###", "#.#", "#.#", "###"}}, {'P', {"###", "#.#", "###", "#.."}},
    {'R', {"###", "#.#", "##.", "#.#"}}, {'S', {"###", "#..", "..#", "###"}}, {'T', {"###", ".#.", ".#.", ".#."}},
};
constexpr size_t kGlyphWidth = 3;

// `word` in block letters: two text rows, each text row two pixel rows
// (half blocks; '#', '"' and '_' where the terminal has no UTF-8).
std::array<std::string, 2> block_letters(const std::string& word, bool utf8) {
    std::array<std::string, 2> rows;
    for (size_t i = 0; i < word.size(); ++i) {
        const Glyph* g = nullptr;
        for (const Glyph& f : kFont)
            if (f.letter == word[i]) g = &f;
        if (g == nullptr) return {word, ""};  // a word the font cannot draw is written plainly
        for (size_t r = 0; r < 2; ++r) {
            if (i > 0) rows[r] += ' ';
            for (size_t c = 0; c < kGlyphWidth; ++c) {
                const bool up = g->px[2 * r][c] == '#', down = g->px[2 * r + 1][c] == '#';
                if (up && down) rows[r] += utf8 ? "\u2588" : "#";
                else if (up) rows[r] += utf8 ? "\u2580" : "\"";
                else if (down) rows[r] += utf8 ? "\u2584" : "_";
                else rows[r] += ' ';
            }
        }
    }
    return rows;
}

// Columns a text takes on the terminal: one per character.
size_t columns_of(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// `s` cut to `width` columns, never inside a character.
std::string cut(const std::string& s, size_t width) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == width) return s.substr(0, i);
    }
    return s;
}

// `s` cut or padded with spaces to exactly `width` columns.
std::string field(const std::string& s, size_t width) {
    std::string out = cut(s, width);
    out.append(width - columns_of(out), ' ');
    return out;
}

// A text as one line: control characters (a message's newline, an escape
// in a name given on the command line) become spaces.
std::string one_line(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return s;
}

// One line of the screen: pieces of text, each with its colour (an SGR
// sequence) or none.
struct Piece {
    std::string text;
    const char* sgr = nullptr;
};
using Line = std::vector<Piece>;

std::string render(const Line& line, size_t width, bool color) {
    std::string out;
    size_t used = 0;
    for (const Piece& p : line) {
        if (used >= width) break;
        const std::string text = cut(p.text, width - used);
        used += columns_of(text);
        if (color && p.sgr && !text.empty()) out += std::string(p.sgr) + text + "\033[0m";
        else out += text;
    }
    return out;
}

constexpr const char* kGreen = "\033[1;32m";
constexpr const char* kRed = "\033[1;31m";
constexpr const char* kOnGreen = "\033[1;97;42m";
constexpr const char* kOnRed = "\033[1;97;41m";

bool done(const Unit& u) { return u.phase_now == "done"; }

std::string bar(int progress, size_t cells) {
    const size_t filled = std::min(cells, static_cast<size_t>(std::max(progress, 0)) * cells / 100);
    return "[" + std::string(filled, '#') + std::string(cells - filled, '.') + "]";
}

// A slot in one row: number, address, serial, phase, progress, the verdict
// in bold on its colour and the reason.
Line slot_row(const Unit& u, int n) {
    char head[16];
    std::snprintf(head, sizeof head, "%2d ", n);
    Line line{{std::string(head) + field(u.slot, 12) + " " + field(u.serial, 16) + " " + field(u.phase_now, 8) +
               " " + bar(u.progress, 10) + " "}};
    if (done(u)) {
        line.push_back({" " + u.outcome + " ", u.outcome == "PASS" ? kOnGreen : kOnRed});
        if (u.outcome != "PASS") line.push_back({" " + one_line(u.details)});
    }
    return line;
}

// A slot in two rows: number, address and serial over phase and progress,
// the verdict beside them in block letters and the reason beside that, its
// second half on the second row where it is long.
std::array<Line, 2> slot_rows(const Unit& u, int n, size_t width, bool utf8) {
    char head[16];
    std::snprintf(head, sizeof head, "%2d ", n);
    std::array<Line, 2> rows{Line{{std::string(head) + field(u.slot, 12) + " " + field(u.serial, 18) + " "}},
                             Line{{"   " + field(u.phase_now, 8) + " " + bar(u.progress, 20) + " "}}};
    if (!done(u)) return rows;
    const auto letters = block_letters(u.outcome, utf8);
    const char* colour = u.outcome == "PASS" ? kGreen : kRed;
    for (size_t r = 0; r < 2; ++r) rows[r].push_back({letters[r], colour});
    if (u.outcome == "PASS") return rows;
    const size_t at = columns_of(rows[0][0].text) + columns_of(letters[0]) + 2;
    const size_t room = width > at ? width - at : 0;
    std::string reason = one_line(u.details), rest;
    if (columns_of(reason) > room) {
        // Broken at the last space that fits, where there is one.
        const std::string first = cut(reason, room);
        const size_t space = first.rfind(' ');
        const size_t split = space != std::string::npos && space > 0 ? space : first.size();
        rest = reason.substr(split + (split < reason.size() && reason[split] == ' '));
        reason.resize(split);
    }
    rows[0].push_back({"  " + reason});
    if (!rest.empty()) rows[1].push_back({"  " + rest});
    return rows;
}

}  // namespace

Screen::Screen(bool on, const StationFacts& facts) : on_(on), facts_(facts) {
    const char* nc = std::getenv("NO_COLOR");
    color_ = nc == nullptr || *nc == '\0';
    utf8_ = utf8_terminal();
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
                if (!painted_) continue;
                clear_ = true;  // what the terminal kept of the old size goes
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
    last_units_ = units;
    last_shift_ = shift ? std::optional<YieldCounters>(*shift) : std::nullopt;
    last_prompt_ = prompt;
    paint(units, shift, prompt);
}

void Screen::paint(const std::vector<Unit>& units, const YieldCounters* shift, const std::string& prompt) {
    const WindowSize win = window_size();
    // The last row stays free: the cursor waits there, and a typed serial's
    // newline or the shell after the run must not scroll the screen.
    const size_t room = win.rows > 1 ? win.rows - 1 : 1;

    std::vector<Line> lines;
    lines.push_back({{one_line("kvx9306 station " + facts_.station_id + "  image " + facts_.image_version +
                               "  operator " + (facts_.operator_name.empty() ? "-" : facts_.operator_name))}});
    const bool large = 2 * units.size() + 3 <= room;
    std::vector<Line> slots;
    int n = 0;
    for (const Unit& u : units) {
        if (large) {
            for (Line& l : slot_rows(u, ++n, win.cols, utf8_)) slots.push_back(std::move(l));
        } else {
            slots.push_back(slot_row(u, ++n));
        }
    }
    Line footer;
    if (!prompt.empty()) {
        footer.push_back({prompt});
    } else if (shift) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "Shift: tested %.0f  passed %.0f  failed %.0f  first-pass yield %.1f %%",
                      shift->tested, shift->passed, shift->tested - shift->passed,
                      shift->tested > 0 ? 100.0 * shift->first_pass / shift->tested : 0.0);
        footer.push_back({buf});
    }
    // Header, a blank line where there is room, the slots, a blank line, the
    // footer; in a window too short for every slot the last ones give way to
    // a line saying how many are not shown.
    const bool gap = !large && slots.size() + 4 <= room;
    if (gap) lines.push_back({});
    const size_t fixed = lines.size() + 2;  // with the blank line and footer below
    if (slots.size() + fixed > room) {
        const size_t keep = room > fixed + 1 ? room - fixed - 1 : 0;
        const size_t hidden = slots.size() - keep;  // one row a slot here
        slots.resize(keep);
        slots.push_back({{"   " + std::to_string(hidden) + " more slots: the window is too small"}});
    }
    for (Line& l : slots) lines.push_back(std::move(l));
    lines.push_back({});
    lines.push_back(footer);
    if (lines.size() > room) lines.erase(lines.begin(), lines.begin() + static_cast<long>(lines.size() - room));

    std::string s = clear_ ? "\033[H\033[2J" : "";
    clear_ = false;
    painted_ = true;
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        s += "\033[" + std::to_string(i + 1) + ";1H" + render(lines[i], win.cols, color_) + "\033[K";
    s += "\033[" + std::to_string(lines.size() + 1) + ";1H\033[J";
    // The footer last: a prompt leaves the cursor where the serial is typed.
    s += "\033[" + std::to_string(lines.size()) + ";1H" + render(lines.back(), win.cols, color_) + "\033[K";
    if (prompt.empty()) s += "\033[" + std::to_string(lines.size() + 1) + ";1H";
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
