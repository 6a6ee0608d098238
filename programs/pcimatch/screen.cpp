// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/pcimatch/screen.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// On a terminal the program's cursor (where the next direct write lands) and
// the terminal's own cursor part company: the terminal moves on as soon as a
// character is written, the video BIOS does not. `ahead` is how far the
// terminal's cursor runs ahead of the program's after the last write, so a
// following one-column move costs nothing. Blanks on black are invisible, so
// a blank not yet passed over is only held (its colour is set at once) and
// comes out as a space only when the cursor moves across it.
struct ScreenState {
    ScreenMode mode = ScreenMode::plain;
    uint8_t shown_attr = ATTR_NORMAL;  // the colour the terminal is in now
    int ahead = 0;
    int held = 0;
    std::array<ScreenCursor, SCREEN_PAGES> stream_cursor{};
    ScreenModel model;
};
ScreenState g_screen;

bool is_stream() { return g_screen.mode != ScreenMode::model; }

void emit(const char* bytes, size_t n) {
    std::fwrite(bytes, 1, n, stdout);
    std::fflush(stdout);
}
void emit(const std::string& s) { emit(s.data(), s.size()); }

// Colour adapter order (blue, green, red bits) to ANSI order (red, green, blue).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string sgr_for(uint8_t attr, uint8_t from) {
    const int fg = attr & 0x0F;
    const int bg = (attr >> 4) & 0x07;
    if (fg == 7 && bg == 0) return "\x1b[0m";
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "\x1b[%s%d", from != ATTR_NORMAL ? "0;" : "",
                          fg == 7 ? 39 : ((fg & 8) ? 90 : 30) + kAnsiColour[fg & 7]);
    if (bg != 0) n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ";%d", 40 + kAnsiColour[bg]);
    std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "m");
    return buf;
}

void set_colour(uint8_t attr) {
    if (g_screen.mode != ScreenMode::terminal || attr == g_screen.shown_attr) return;
    emit(sgr_for(attr, g_screen.shown_attr));
    g_screen.shown_attr = attr;
}

// Brings the terminal's cursor back onto the program's cursor; what the
// next output writes replaces the held blanks.
void stream_sync() {
    if (g_screen.ahead > 0 && g_screen.mode == ScreenMode::terminal)
        emit("\x1b[" + std::to_string(g_screen.ahead) + "D");
    g_screen.ahead = 0;
    g_screen.held = 0;
}

void stream_move(int dx, int dy) {
    if (dy == 0 && dx > 0) {
        const int over = std::min(dx, g_screen.ahead);
        dx -= over;
        g_screen.ahead -= over;
        if (g_screen.ahead == 0 && g_screen.held > 0) {
            const int h = std::min(dx, g_screen.held);
            emit(std::string(static_cast<size_t>(h), ' '));
            dx -= h;
        }
    }
    dx -= g_screen.ahead;
    g_screen.ahead = 0;
    g_screen.held = 0;
    if (g_screen.mode == ScreenMode::plain) {
        // Plain text cannot go back or up; a move to the right leaves blanks.
        if (dy == 0 && dx > 0) emit(std::string(static_cast<size_t>(dx), ' '));
        return;
    }
    std::string s;
    if (dx > 0) s += "\x1b[" + std::to_string(dx) + "C";
    if (dx < 0) s += "\x1b[" + std::to_string(-dx) + "D";
    if (dy > 0) s += "\x1b[" + std::to_string(dy) + "B";
    if (dy < 0) s += "\x1b[" + std::to_string(-dy) + "A";
    if (!s.empty()) emit(s);
}

ScreenCell* model_at(uint8_t page, int offset) {
    if (page >= SCREEN_PAGES || offset < 0 || offset >= SCREEN_COLS * SCREEN_ROWS) return nullptr;
    return &g_screen.model.pages[page][static_cast<size_t>(offset)];
}

void model_scroll(uint8_t page) {
    auto& cells = g_screen.model.pages[page];
    std::copy(cells.begin() + SCREEN_COLS, cells.end(), cells.begin());
    std::fill(cells.end() - SCREEN_COLS, cells.end(), ScreenCell{' ', ATTR_NORMAL});
}

void model_newline(ScreenCursor& c, uint8_t page) {
    c.col = 0;
    if (c.row + 1 >= SCREEN_ROWS) {
        model_scroll(page);
        c.row = SCREEN_ROWS - 1;
    } else {
        c.row = static_cast<uint8_t>(c.row + 1);
    }
}

// The console as DOS drives it in text mode: "\n" goes out as CR LF, tabs to
// the next multiple of 8, a full row wraps, the bottom row scrolls. Printed
// characters keep the attribute already in their cell.
void model_print(const char* text) {
    const uint8_t page = 0;
    ScreenCursor& c = g_screen.model.cursor[page];
    auto put = [&](uint8_t ch) {
        if (c.col >= SCREEN_COLS) model_newline(c, page);
        if (c.row >= SCREEN_ROWS) {
            model_scroll(page);
            c.row = SCREEN_ROWS - 1;
        }
        model_at(page, c.row * SCREEN_COLS + c.col)->ch = ch;
        c.col = static_cast<uint8_t>(c.col + 1);
        if (c.col >= SCREEN_COLS) model_newline(c, page);
    };
    for (const char* p = text; *p; ++p) {
        const auto ch = static_cast<uint8_t>(*p);
        switch (ch) {
        case '\n': model_newline(c, page); break;
        case '\r': c.col = 0; break;
        case '\b':
            if (c.col > 0) c.col = static_cast<uint8_t>(c.col - 1);
            break;
        case '\a': break;
        case '\t':
            do put(' ');
            while (c.col % 8 != 0);
            break;
        default: put(ch); break;
        }
    }
}

}  // namespace

void screen_start() {
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = isatty(STDOUT_FILENO) && (no_color == nullptr || no_color[0] == '\0');
    screen_use(colour ? ScreenMode::terminal : ScreenMode::plain);
}

void screen_use(ScreenMode mode) {
    g_screen = ScreenState{};
    g_screen.mode = mode;
}

ScreenMode screen_mode() { return g_screen.mode; }

void screen_get_cursor(uint8_t page, uint8_t& row, uint8_t& col) {
    const auto& cursors = is_stream() ? g_screen.stream_cursor : g_screen.model.cursor;
    const ScreenCursor c = page < SCREEN_PAGES ? cursors[page] : ScreenCursor{};
    row = c.row;
    col = c.col;
}

void screen_set_cursor(uint8_t page, uint8_t row, uint8_t col) {
    if (page >= SCREEN_PAGES) return;
    if (!is_stream()) {
        g_screen.model.cursor[page] = {row, col};
        return;
    }
    ScreenCursor& c = g_screen.stream_cursor[page];
    // Only the difference reaches the terminal, which knows no absolute
    // position of ours; taken in 8 bits as the cursor's own sums are.
    const int dx = static_cast<int8_t>(static_cast<uint8_t>(col - c.col));
    const int dy = static_cast<int8_t>(static_cast<uint8_t>(row - c.row));
    c = {row, col};
    if (page == 0) stream_move(dx, dy);  // other pages are not on view
}

void screen_write_char(uint8_t ch, uint8_t page, uint8_t attr, uint16_t count) {
    if (count == 0 || page >= SCREEN_PAGES) return;
    if (!is_stream()) {
        // Video memory is linear: copies past the end of a row go on in the
        // next one, and nothing is written past the end of the page.
        const ScreenCursor c = g_screen.model.cursor[page];
        const int start = c.row * SCREEN_COLS + c.col;
        for (int i = 0; i < count; ++i)
            if (ScreenCell* cell = model_at(page, start + i)) *cell = {ch, attr};
        return;
    }
    if (page != 0) return;
    stream_sync();
    set_colour(attr);
    if (ch == ' ' && (attr & 0x70) == 0) {
        g_screen.held = count;
        return;
    }
    emit(std::string(count, static_cast<char>(ch)));
    g_screen.ahead = count;
}

void screen_print(const char* text) {
    if (!is_stream()) {
        model_print(text);
        return;
    }
    stream_sync();
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void screen_finish() {
    if (g_screen.mode == ScreenMode::terminal) set_colour(ATTR_NORMAL);
    std::fflush(stdout);
}

const ScreenModel& screen_model() { return g_screen.model; }

void screen_model_fill(uint8_t ch, uint8_t attr) {
    for (auto& page : g_screen.model.pages) page.fill(ScreenCell{ch, attr});
}

ScreenCell screen_model_cell(uint8_t page, int row, int col) {
    if (row < 0 || row >= SCREEN_ROWS || col < 0 || col >= SCREEN_COLS) return {};
    const ScreenCell* cell = model_at(page, row * SCREEN_COLS + col);
    return cell ? *cell : ScreenCell{};
}

std::string screen_model_row(uint8_t page, int row) {
    std::string s;
    for (int col = 0; col < SCREEN_COLS; ++col) s += static_cast<char>(screen_model_cell(page, row, col).ch);
    return s;
}
