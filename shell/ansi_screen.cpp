// The screen driver: positioning, attributes and colours as ANSI escape sequences,
// each sent only when it changes what the terminal already has.
#include "core/console.h"
#include "libc/stdio.h"
#include "shell/screen.h"

namespace tarn {

namespace {
// Drives the terminal through printf, while the screen object records the cursor and attributes
// last sent. Moves and attribute changes are compared with that record and send nothing on a
// match, so output that bypasses this driver can leave the record out of date. Init and exit are a
// pair: one saves the console usage, the other restores it.
constexpr unsigned ESC_CHAR = 0x1b;
int saved_console_usage;

void ansiscr_send_pair(unsigned pair) {
	// A pair number beyond the table falls back to the default pair.
	const colour_pair& colours = colour_pairs[pair < COLOUR_PAIRS ? pair : CPAIR_DEFAULT];
	printf("%c[%c%dm", ESC_CHAR, '3', colours.fg);
	printf("%c[%c%dm", ESC_CHAR, '4', colours.bg);
}

void ansiscr_attrs(screen* scr, chtype attrs) {
	if (attrs == scr->attrs)
		return;
	scr->attrs = attrs;
	// The leading 0 clears the colours along with bold, so the pair has to be sent again after it.
	printf("%c[0;%dm", ESC_CHAR, (attrs & A_BOLD) ? 1 : 22);
	ansiscr_send_pair(PAIR_NUMBER(attrs));
}

void ansiscr_reset(screen* scr) {
	scr->cursor_x = scr->cursor_y = 0;
	scr->attrs = 0;
	printf("%c[0m", ESC_CHAR);
	ansiscr_send_pair(CPAIR_DEFAULT);
	printf("%c[2J", ESC_CHAR);
}

void ansiscr_init(screen* scr) {
	saved_console_usage = console_usage;
	console_usage = CONSOLE_USAGE_TUI;
	ansiscr_reset(scr);
}

void ansiscr_exit(screen* scr) {
	ansiscr_reset(scr);
	console_usage = saved_console_usage;
}

void ansiscr_erase(screen* scr, chtype attrs) {
	ansiscr_attrs(scr, attrs);
	printf("%c[2J", ESC_CHAR);
}

void ansiscr_movetoyx(screen* scr, unsigned y, unsigned x) {
	if (x == scr->cursor_x && y == scr->cursor_y)
		return;
	// The terminal counts from 1: y 4, x 9 goes out as row 5, column 10.
	printf("%c[%d;%dH", ESC_CHAR, y + 1, x + 1);
	scr->cursor_x = x;
	scr->cursor_y = y;
}

void ansiscr_putc(screen* scr, chtype c) {
	ansiscr_attrs(scr, c & ~A_CHARTEXT);
	putchar(static_cast<int>(c & A_CHARTEXT));
	// The terminal wraps at the right edge; the row is never wrapped back.
	if (++scr->cursor_x >= static_cast<unsigned>(console_width)) {
		scr->cursor_x = 0;
		scr->cursor_y++;
	}
}

int ansiscr_getc(screen*) { return getchar(); }

bool ansiscr_peek(screen*) { return iskey() != 0; }

void ansiscr_cursor(screen*, bool visible) { printf("%c[?25%c", ESC_CHAR, visible ? 'h' : 'l'); }
} // namespace

screen ansi_screen = {0,
		      0,
		      0,
		      ansiscr_init,
		      ansiscr_exit,
		      ansiscr_erase,
		      ansiscr_movetoyx,
		      ansiscr_putc,
		      ansiscr_getc,
		      ansiscr_peek,
		      ansiscr_cursor};

} // namespace tarn
