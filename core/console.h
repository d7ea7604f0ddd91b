#pragma once
// Consoles: every enabled console driver whose usage meets the current usage receives
// output; input is taken from the first driver with a key waiting. getkey folds ANSI
// escape sequences into single key values; ansi_escape_process parses them out of the
// output stream for a console that cannot interpret them itself.
#include "core/console_order.h"
#include "core/tables.h"

namespace tarn {

// No caller passes a configuration yet; a null one means back to the defaults.
struct console_configuration;

struct console_driver {
	int disabled; // CONSOLE_DISABLED_* bits
	void (*putchar)(int c);
	int (*getchar)();
	int (*iskey)();
	int (*configure)(console_configuration* config);
	int usage; // CONSOLE_USAGE_* mask
};
// Entries point at the (mutable) driver records; table order is the order of output
// and of the search for input.
TARN_TABLE_DECLARE(console_driver*, console_drivers);
#define CONSOLE_DRIVER(order) TARN_TABLE_ENTRY(console_drivers, order)

constexpr int CONSOLE_DISABLED_INPUT = 1;
constexpr int CONSOLE_DISABLED_OUTPUT = 2;
constexpr int CONSOLE_DISABLED = 3;

constexpr int CONSOLE_USAGE_STDOUT = 1; // plain text output
constexpr int CONSOLE_USAGE_DEBUG = 2;
constexpr int CONSOLE_USAGE_TUI = 4; // full-screen output of the screen library
constexpr int CONSOLE_USAGE_ALL = 7;

// The usage of the output being produced now.
extern int console_usage;
// The size screens lay out on.
extern int console_width;
extern int console_height;

// Sets the size back to 80x25 and passes `config` (or none) to every console.
int console_configure(console_configuration* config);

int putchar(int c);
// Formatted output (the conversions of libc/stdio.h) to every console.
int vprintf(const char* fmt, va_list args);
int printf(const char* fmt, ...) TARN_PRINTF(1, 2);
// Waits for one character; CR comes back as LF.
int getchar();
int iskey();
// getchar with a time-out in ticks (0 waits forever); -1 on time-out.
int getchar_timeout(unsigned long timeout);
// One key, escape sequences folded; the time-out applies to the first character.
int getkey(unsigned long timeout);

// ---- key values -----------------------------------------------------------------------

constexpr int CTRL_A = 0x01;
constexpr int CTRL_B = 0x02;
constexpr int CTRL_C = 0x03;
constexpr int KEY_BACKSPACE = 0x08;
constexpr int KEY_TAB = 0x09;
constexpr int KEY_ENTER = 0x0a;
constexpr int KEY_CR = 0x0d;
constexpr int ESC = 0x1b;
// A special key: the final character of its escape sequence and the number in it.
constexpr int KEY_ANSI(int n, int final) { return (n + 1) * 256 + final; }
constexpr int KEY_UP = KEY_ANSI(0, 'A');
constexpr int KEY_DOWN = KEY_ANSI(0, 'B');
constexpr int KEY_RIGHT = KEY_ANSI(0, 'C');
constexpr int KEY_LEFT = KEY_ANSI(0, 'D');
constexpr int KEY_END = KEY_ANSI(0, 'F');
constexpr int KEY_HOME = KEY_ANSI(0, 'H');
constexpr int KEY_IC = KEY_ANSI(2, '~');
constexpr int KEY_DC = KEY_ANSI(3, '~');
constexpr int KEY_PPAGE = KEY_ANSI(5, '~');
constexpr int KEY_NPAGE = KEY_ANSI(6, '~');
static_assert(KEY_UP == 0x141 && KEY_DC == 0x47e && KEY_NPAGE == 0x77e);

// How long getkey waits for the rest of an escape sequence.
constexpr unsigned long GETKEY_ESCAPE_TIMEOUT = 256;

// ---- escape parsing for output ----------------------------------------------------------

constexpr int ANSI_ESC_MAX_PARAMS = 5;

struct ansi_escape_context;
struct ansi_escape_handler {
	// The final character, or the intermediate characters followed by it, one per byte.
	uint32_t function;
	void (*handle)(ansi_escape_context* ctx, int count, int params[]);
};

struct ansi_escape_context {
	const ansi_escape_handler* handlers; // ended by an entry whose function is 0
	int count;                           // 0 outside a sequence, else parameters begun
	int params[ANSI_ESC_MAX_PARAMS];     // -1: absent
	uint32_t function;
};

// Returns `c` when it is ordinary output, -1 when the parser consumed it.
int ansi_escape_process(ansi_escape_context* ctx, int c);

} // namespace tarn
