// Windows over the screen driver: cursor, attributes and character output.
#include "shell/screen.h"
#include "core/console.h"
#include "libc/vsprintf.h"

namespace tarn {

// Output reaches the terminal through wputch, which joins each character with the window's
// attributes and hands it to the driver at the window's cursor; the string and printf calls feed
// it one character at a time. initscr must come first, since the standard window starts with zero
// size and wmove then refuses any position. The attribute calls send nothing themselves: they take
// effect with the next character written or the next erase.
const colour_pair colour_pairs[COLOUR_PAIRS] = {
	{COLOR_DEFAULT, COLOR_DEFAULT}, // terminal defaults, at screen start and end
	{COLOR_WHITE, COLOR_BLUE},      // normal text
	{COLOR_WHITE, COLOR_RED},       // the selected row
	{COLOR_CYAN, COLOR_BLUE},       // scroll markers and gap lines of menus
	{COLOR_BLACK, COLOR_CYAN},      // edit boxes and edited values
	{COLOR_WHITE, COLOR_RED},       // alerts
	{COLOR_CYAN, COLOR_BLUE},       // the settings editor's help line
	{COLOR_BLACK, COLOR_WHITE},
};

namespace {
window standard_window = {&ansi_screen, 0, 0, 0, 0, 0, 0, 0};

struct window_printf_context {
	printf_context ctx;
	window* win;
};

// The cast back to window_printf_context relies on ctx being its first member. The mask keeps
// higher bits of c out of the colour and bold bits.
void window_printf_char(printf_context* ctx, unsigned int c) {
	window* win = reinterpret_cast<window_printf_context*>(ctx)->win;
	wputch(win, c & A_CHARTEXT);
}
} // namespace

window* const stdscr = &standard_window;

void wputch(window* win, chtype c) {
	win->scr->movetoyx(win->scr, win->ori_y + win->curs_y, win->ori_x + win->curs_x);
	win->scr->putc(win->scr, c | win->attrs);
	// Past the last column the cursor wraps to the next row, and from the last row back to row 0;
	// the window does not scroll.
	if (++win->curs_x >= win->width) {
		win->curs_x = 0;
		if (++win->curs_y >= win->height)
			win->curs_y = 0;
	}
}

window* initscr() {
	stdscr->scr->init(stdscr->scr);
	stdscr->width = static_cast<unsigned>(console_width);
	stdscr->height = static_cast<unsigned>(console_height);
	wmove(stdscr, 0, 0);
	return stdscr;
}

int endwin() {
	wattrset(stdscr, 0);
	wcolor_set(stdscr, CPAIR_DEFAULT, nullptr);
	curs_set(1);
	if (wmove(stdscr, stdscr->height - 1, 0) == 0)
		wprintw(stdscr, "\n");
	stdscr->scr->exit(stdscr->scr);
	return 0;
}

int wmove(window* win, unsigned y, unsigned x) {
	if (y >= win->height || x >= win->width)
		return -1;
	win->curs_y = y;
	win->curs_x = x;
	win->scr->movetoyx(win->scr, win->ori_y + y, win->ori_x + x);
	return 0;
}

int wattron(window* win, chtype attrs) {
	win->attrs |= attrs;
	return 0;
}

int wattroff(window* win, chtype attrs) {
	win->attrs &= ~attrs;
	return 0;
}

// Keeps the colour pair whatever attrs holds, so wattrset(win, 0) drops bold but not the colour.
int wattrset(window* win, chtype attrs) {
	win->attrs = (attrs & ~A_COLOR) | (win->attrs & A_COLOR);
	return 0;
}

int wcolor_set(window* win, unsigned pair, void*) {
	if (pair >= COLOUR_PAIRS)
		return -1;
	// Bold survives: pair 2 set over 0x00040100 gives 0x00040200.
	win->attrs = (win->attrs & ~0xffffu) | COLOR_PAIR(pair);
	return 0;
}

int curs_set(int visible) {
	stdscr->scr->cursor(stdscr->scr, visible != 0);
	return 0;
}

int erase() {
	stdscr->scr->erase(stdscr->scr, stdscr->attrs);
	return 0;
}

int wclrtoeol(window* win) {
	unsigned y = win->curs_y, x = win->curs_x;
	// Bounded by the row's width: a one-row window wraps back onto the same row.
	for (unsigned n = win->width - x; n && win->curs_y == y; n--)
		wputch(win, ' ');
	// Filling the last cell wrapped the cursor, so it is put back where the caller had it.
	wmove(win, y, x);
	return 0;
}

int waddnstr(window* win, const char* str, int n) {
	for (; *str && n != 0; str++, n--)
		wputch(win, static_cast<unsigned char>(*str));
	return 0;
}

int vw_printw(window* win, const char* fmt, va_list args) {
	window_printf_context wctx = {{window_printf_char, 0}, win};
	vcprintf(&wctx.ctx, fmt, args);
	return 0;
}

int wprintw(window* win, const char* fmt, ...) {
	va_list args;
	va_start(args, fmt);
	vw_printw(win, fmt, args);
	va_end(args);
	return 0;
}

} // namespace tarn
