#pragma once
// A small curses-like screen library: one screen driver (ANSI escape sequences through
// the consoles), one standard window over the whole console, eight colour pairs.
#include "support/types.h"

namespace tarn {

// A character with its attributes: bits 0-7 the character, 8-15 the colour pair.
using chtype = uint32_t;
constexpr chtype A_CHARTEXT = 0x000000ff;
constexpr chtype A_COLOR = 0x0000ff00;
constexpr chtype A_BOLD = 0x00040000;
constexpr chtype COLOR_PAIR(unsigned pair) { return (pair << 8) & A_COLOR; }
constexpr unsigned PAIR_NUMBER(chtype attrs) { return (attrs & A_COLOR) >> 8; }
constexpr unsigned COLOUR_PAIRS = 8;

// ANSI colour numbers.
constexpr int COLOR_BLACK = 0, COLOR_RED = 1, COLOR_BLUE = 4, COLOR_CYAN = 6, COLOR_WHITE = 7;
constexpr int COLOR_DEFAULT = 9;

// The colour pairs the full-screen displays use.
constexpr unsigned CPAIR_DEFAULT = 0;
constexpr unsigned CPAIR_NORMAL = 1;
constexpr unsigned CPAIR_SELECT = 2;
constexpr unsigned CPAIR_SEPARATOR = 3;
constexpr unsigned CPAIR_EDIT = 4;
constexpr unsigned CPAIR_ALERT = 5;
constexpr unsigned CPAIR_URL = 6;
constexpr unsigned CPAIR_PASSWORD = 7;

struct colour_pair {
	int fg, bg;
};
extern const colour_pair colour_pairs[COLOUR_PAIRS];

struct screen {
	unsigned cursor_x, cursor_y; // where the driver believes the terminal cursor is
	chtype attrs;                // the attributes last sent to the terminal
	void (*init)(screen* scr);
	void (*exit)(screen* scr);
	void (*erase)(screen* scr, chtype attrs);
	void (*movetoyx)(screen* scr, unsigned y, unsigned x);
	void (*putc)(screen* scr, chtype c);
	int (*getc)(screen* scr);
	bool (*peek)(screen* scr);
	void (*cursor)(screen* scr, bool visible);
};
extern screen ansi_screen;

struct window {
	screen* scr;
	chtype attrs; // applied to every character written (colour pair and bold)
	unsigned ori_x, ori_y;
	unsigned curs_x, curs_y;
	unsigned width, height;
};
extern window* const stdscr;

window* initscr();
int endwin();
int wmove(window* win, unsigned y, unsigned x);
int wattron(window* win, chtype attrs);
int wattroff(window* win, chtype attrs);
int wattrset(window* win, chtype attrs);
int wcolor_set(window* win, unsigned pair, void* opts);
int curs_set(int visible);
int erase();
int wclrtoeol(window* win);
// At most n characters; n = -1 writes them all.
int waddnstr(window* win, const char* str, int n);
int wprintw(window* win, const char* fmt, ...) TARN_PRINTF(2, 3);
int vw_printw(window* win, const char* fmt, va_list args);
// One character with the window's attributes at the window cursor, which advances.
void wputch(window* win, chtype c);

} // namespace tarn
