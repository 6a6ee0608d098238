// SPDX-License-Identifier: GPL-2.0-or-later
// The text screen: the model's cells and cursor under put_ch, mov_cur and
// put_str, and the byte streams the terminal and plain back ends make of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "programs/pcimatch/pcimatch.h"
#include "programs/pcimatch/screen.h"

namespace {

void cursor_to(uint8_t row, uint8_t col) { screen_set_cursor(0, row, col); }

ScreenCursor cursor() {
    ScreenCursor c;
    screen_get_cursor(0, c.row, c.col);
    return c;
}

class ModelScreen : public ::testing::Test {
protected:
    void SetUp() override {
        screen_use(ScreenMode::model);
        screen_model_fill('x', 0x1F);  // marks every cell nothing wrote
    }
};

TEST_F(ModelScreen, PutChWritesCopiesAndLeavesTheCursor) {
    cursor_to(2, 10);
    put_ch('A', 0, ATTR_RED, 3);
    EXPECT_EQ(cursor().row, 2);
    EXPECT_EQ(cursor().col, 10);
    EXPECT_EQ(screen_model_row(0, 2).substr(9, 5), "xAAAx");
    for (int col = 10; col < 13; ++col) EXPECT_EQ(screen_model_cell(0, 2, col).attr, ATTR_RED);
    EXPECT_EQ(screen_model_cell(0, 2, 13).attr, 0x1F);
    put_ch('B', 0, ATTR_GREEN, 1);  // same place: overwrites the first copy only
    EXPECT_EQ(screen_model_row(0, 2).substr(10, 3), "BAA");
    EXPECT_EQ(screen_model_cell(0, 2, 10).attr, ATTR_GREEN);
    put_ch('C', 0, ATTR_GREEN, 0);
    EXPECT_EQ(screen_model_row(0, 2).substr(10, 3), "BAA");
}

TEST_F(ModelScreen, PutChRunsOnInVideoMemoryButNotPastThePage) {
    cursor_to(0, 78);
    put_ch('R', 0, ATTR_RED, 4);
    EXPECT_EQ(screen_model_row(0, 0).substr(78), "RR");
    EXPECT_EQ(screen_model_row(0, 1).substr(0, 3), "RRx");
    cursor_to(24, 79);
    put_ch('E', 0, ATTR_RED, 200);
    EXPECT_EQ(screen_model_cell(0, 24, 79).ch, 'E');
    EXPECT_EQ(screen_model_cell(1, 0, 0).ch, 'x');  // another page is untouched
}

TEST_F(ModelScreen, PagesHaveTheirOwnCursorAndCells) {
    screen_set_cursor(3, 5, 6);
    put_ch('P', 3, ATTR_GREEN, 1);
    EXPECT_EQ(screen_model_cell(3, 5, 6).ch, 'P');
    EXPECT_EQ(screen_model_cell(0, 5, 6).ch, 'x');
    mov_cur(2, 1, 3);
    EXPECT_EQ(screen_model().cursor[3].row, 6);
    EXPECT_EQ(screen_model().cursor[3].col, 8);
    EXPECT_EQ(cursor().row, 0);
    EXPECT_EQ(cursor().col, 0);
}

struct MoveCase {
    uint8_t row, col;
    int16_t dx, dy;
    uint8_t want_row, want_col;
};

TEST_F(ModelScreen, MovCurSumsInEightBitsWithoutWrapping) {
    const MoveCase cases[] = {
        {3, 10, 1, 0, 3, 11},      // one column right
        {3, 79, 1, 0, 3, 80},      // past the last column: same row, no wrap
        {3, 250, 10, 0, 3, 4},     // 260 taken in 8 bits
        {3, 0, -1, 0, 3, 255},     // left of column 0
        {0, 5, 0, -1, 255, 5},     // above row 0
        {24, 5, 0, 1, 25, 5},      // below the last row, no scroll
        {7, 7, 0x0102, 0x0203, 10, 9},  // only the low byte of each count counts
    };
    for (const MoveCase& c : cases) {
        cursor_to(c.row, c.col);
        mov_cur(c.dx, c.dy, 0);
        EXPECT_EQ(cursor().row, c.want_row) << int(c.row) << "," << int(c.col) << " by " << c.dx << "," << c.dy;
        EXPECT_EQ(cursor().col, c.want_col) << int(c.row) << "," << int(c.col) << " by " << c.dx << "," << c.dy;
    }
}

TEST_F(ModelScreen, PutStrColoursTheTextAndStartsTheNextLineWithANormalBlank) {
    cursor_to(4, 5);
    put_str("-- OK --", ATTR_GREEN);
    EXPECT_EQ(screen_model_row(0, 4).substr(4, 10), "x-- OK --x");
    for (int col = 5; col < 13; ++col) EXPECT_EQ(screen_model_cell(0, 4, col).attr, ATTR_GREEN) << col;
    EXPECT_EQ(screen_model_cell(0, 4, 13).attr, 0x1F);
    // The line end came from the console: next row, column 0, where the blank sits.
    EXPECT_EQ(cursor().row, 5);
    EXPECT_EQ(cursor().col, 0);
    EXPECT_EQ(screen_model_cell(0, 5, 0).ch, ' ');
    EXPECT_EQ(screen_model_cell(0, 5, 0).attr, ATTR_NORMAL);
    EXPECT_EQ(screen_model_cell(0, 5, 1).ch, 'x');
    EXPECT_EQ(screen_model_cell(0, 5, 1).attr, 0x1F);
}

TEST_F(ModelScreen, PutStrPastTheRowEndKeepsTheRow) {
    cursor_to(1, 78);
    put_str("abcd", ATTR_RED);
    // The cursor leaves the screen's width; video memory runs on into the next row.
    EXPECT_EQ(screen_model_row(0, 1).substr(78), "ab");
    // The console's line end then goes to column 0 of the next row, where the
    // normal blank replaces the "c".
    EXPECT_EQ(cursor().row, 2);
    EXPECT_EQ(cursor().col, 0);
    EXPECT_EQ(screen_model_row(0, 2).substr(0, 3), " dx");
    EXPECT_EQ(screen_model_cell(0, 2, 0).attr, ATTR_NORMAL);
    EXPECT_EQ(screen_model_cell(0, 2, 1).attr, ATTR_RED);
}

TEST_F(ModelScreen, VerdictsFollowTheTabOnTheConsole) {
    cursor_to(6, 0);
    screen_print("    pid=1, vid=2  ");
    prnt_ERR();
    const std::string row = screen_model_row(0, 6);
    EXPECT_EQ(row.substr(0, 40), "    pid=1, vid=2        -- FAILed!! --xx");
    EXPECT_EQ(screen_model_cell(0, 6, 23).attr, 0x1F);  // the tab's blanks keep their cells' colour
    EXPECT_EQ(screen_model_cell(0, 6, 24).attr, ATTR_RED);
    EXPECT_EQ(screen_model_cell(0, 6, 37).attr, ATTR_RED);
    EXPECT_EQ(screen_model_cell(0, 7, 0).attr, ATTR_NORMAL);
}

TEST_F(ModelScreen, ConsoleScrollsAtTheBottom) {
    cursor_to(24, 0);
    put_str("last", ATTR_GREEN);
    EXPECT_EQ(screen_model_row(0, 23).substr(0, 5), "lastx");
    EXPECT_EQ(screen_model_cell(0, 23, 0).attr, ATTR_GREEN);
    EXPECT_EQ(screen_model_row(0, 24), std::string(80, ' '));
    EXPECT_EQ(cursor().row, 24);
    EXPECT_EQ(cursor().col, 0);
}

// Captures what the stream back ends write to stdout.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }
    std::string take() {
        restore();
        std::string s;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) s += static_cast<char>(c);
        std::fclose(file_);
        file_ = nullptr;
        return s;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

struct StreamCase {
    const char* name;
    void (*draw)();
    const char* plain;
    const char* terminal;
};

const StreamCase kStreamCases[] = {
    {"put_str", [] { put_str("ab", ATTR_GREEN); screen_print("next\n"); },
     "ab\nnext\n", "\x1b[32mab\n\x1b[0mnext\n"},
    {"verdicts", [] { screen_print("x  "); prnt_OK(); screen_print("\n"); screen_print("y  "); prnt_ERR(); },
     "x  \t-- OK --\n\ny  \t-- FAILed!! --\n",
     "x  \t\x1b[32m-- OK --\n\x1b[0m\ny  \t\x1b[31m-- FAILed!! --\n\x1b[0m"},
    {"red then green", [] { put_ch('r', 0, ATTR_RED, 1); mov_cur(1, 0, 0); put_ch('g', 0, ATTR_GREEN, 1); mov_cur(1, 0, 0); },
     "rg", "\x1b[31mr\x1b[0;32mg\x1b[0m"},
    // The cursor did not move, so the printed text overwrites the character.
    {"overwritten", [] { put_ch('Z', 0, ATTR_RED, 1); screen_print("ok"); },
     "Zok", "\x1b[31mZ\x1b[1Dok\x1b[0m"},
    {"rewrite in place", [] { put_ch('Z', 0, ATTR_RED, 3); put_ch('a', 0, ATTR_RED, 1); mov_cur(1, 0, 0); },
     "ZZZa", "\x1b[31mZZZ\x1b[3Da\x1b[0m"},
    // A blank that the cursor passes over is a real blank.
    {"blank passed over", [] { put_ch(' ', 0, ATTR_NORMAL, 1); mov_cur(1, 0, 0); screen_print("t"); },
     " t", " t"},
    {"moves", [] { mov_cur(2, 0, 0); mov_cur(-1, 0, 0); mov_cur(0, 1, 0); mov_cur(0, -2, 0); },
     "  ", "\x1b[2C\x1b[1D\x1b[1B\x1b[2A"},
    {"other page", [] { put_ch('h', 1, ATTR_RED, 1); mov_cur(1, 0, 1); screen_print("v"); }, "v", "v"},
};

TEST(StreamScreen, PlainAndTerminalBytes) {
    for (const StreamCase& c : kStreamCases) {
        for (const ScreenMode mode : {ScreenMode::plain, ScreenMode::terminal}) {
            screen_use(mode);
            StdoutCapture cap;
            c.draw();
            screen_finish();
            EXPECT_EQ(cap.take(), mode == ScreenMode::plain ? c.plain : c.terminal)
                << c.name << (mode == ScreenMode::plain ? " (plain)" : " (terminal)");
        }
    }
}

TEST(StreamScreen, FinishLeavesTheTerminalInItsNormalColour) {
    screen_use(ScreenMode::terminal);
    StdoutCapture cap;
    put_ch('!', 0, 0x1C, 1);  // light red on blue
    mov_cur(1, 0, 0);
    screen_finish();
    EXPECT_EQ(cap.take(), "\x1b[91;44m!\x1b[0m");
}

TEST(StreamScreen, StartPicksPlainForAPipeOrNoColor) {
    StdoutCapture cap;  // stdout is a file here
    screen_start();
    EXPECT_EQ(screen_mode(), ScreenMode::plain);
    cap.take();
}

}  // namespace
