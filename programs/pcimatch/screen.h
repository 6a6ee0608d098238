// SPDX-License-Identifier: GPL-2.0-or-later
// The text screen: what the video BIOS gave the DOS programs (read and set
// the cursor of a page, write a character with an attribute and a repeat
// count without moving the cursor), plus the console text output that runs
// between those writes.
//
// Three back ends, chosen by screen_start() or set by tests:
//  - terminal: stdout is a terminal and NO_COLOR is not set; attributes
//    become ANSI SGR colours, cursor moves become relative cursor moves;
//  - plain: the same characters as plain text in stdout order, no colour;
//  - model: an 80x25 text screen of cells (character, attribute) with a
//    cursor per page, for tests.
#pragma once
#include <array>
#include <cstdint>
#include <string>

enum class ScreenMode : uint8_t { terminal, plain, model };

// Text attributes as the colour adapter knows them: low nibble foreground,
// high nibble background (bit 7 blink, ignored).
constexpr uint8_t ATTR_GREEN = 0x02;
constexpr uint8_t ATTR_RED = 0x04;
constexpr uint8_t ATTR_NORMAL = 0x07;  // light grey on black

// Picks terminal or plain from stdout and NO_COLOR.
void screen_start();
// Selects a back end and starts it afresh (a cleared model, normal colour).
void screen_use(ScreenMode mode);
ScreenMode screen_mode();

// Video BIOS service 3: the cursor of page `page`.
void screen_get_cursor(uint8_t page, uint8_t& row, uint8_t& col);
// Service 2: puts the cursor of page `page` at row, col (no checks, no wrap).
void screen_set_cursor(uint8_t page, uint8_t row, uint8_t col);
// Service 9: `count` copies of `ch` with attribute `attr` from the cursor on;
// the cursor stays where it is.
void screen_write_char(uint8_t ch, uint8_t page, uint8_t attr, uint16_t count);

// Console output (the DOS standard output): goes out at once, in order with
// the direct writes. On the model it is written like the teletype does it,
// at the cursor of page 0 keeping each cell's attribute.
void screen_print(const char* text);

// End of run: the terminal is left in its normal colour.
void screen_finish();

// The model screen.
struct ScreenCell {
    uint8_t ch = ' ';
    uint8_t attr = ATTR_NORMAL;
};
struct ScreenCursor {
    uint8_t row = 0;
    uint8_t col = 0;
};
constexpr int SCREEN_COLS = 80;
constexpr int SCREEN_ROWS = 25;
constexpr int SCREEN_PAGES = 8;
struct ScreenModel {
    std::array<std::array<ScreenCell, SCREEN_COLS * SCREEN_ROWS>, SCREEN_PAGES> pages{};
    std::array<ScreenCursor, SCREEN_PAGES> cursor{};
};

const ScreenModel& screen_model();
// Fills every cell of every page with ch/attr (tests mark the screen first).
void screen_model_fill(uint8_t ch, uint8_t attr);
// One cell of a page; a blank normal cell off the screen.
ScreenCell screen_model_cell(uint8_t page, int row, int col);
// The characters of one row of a page, trailing blanks kept.
std::string screen_model_row(uint8_t page, int row);
