/*
 * Fans output out to the console drivers and gathers input from them. putchar sends a character to
 * the drivers enabled for the current console_usage, and printf reaches it through
 * console_handler. Input starts with has_input, which polls the drivers in table order; getchar
 * and getchar_timeout run the scheduler while they wait, and getkey builds on the latter.
 * ansi_escape_process works apart from these, keeping its state in the caller's context between
 * characters.
 */
#include "core/console.h"
#include "core/process.h"
#include "core/timer.h"
#include "libc/ctype.h"
#include "libc/vsprintf.h"

namespace tarn {

TARN_TABLE_DEFINE(console_drivers);

int console_usage = CONSOLE_USAGE_STDOUT;
int console_width = 80;
int console_height = 25;

int console_configure(console_configuration* config) {
	console_width = 80;
	console_height = 25;
	for (console_driver* d : TARN_TABLE(console_drivers)) {
		if (!d->configure)
			continue;
		if (int rc = d->configure(config); rc != 0) {
			// The drivers configured so far go back to the defaults; the null argument keeps this
			// from recursing again.
			if (config)
				console_configure(nullptr);
			return rc;
		}
	}
	return 0;
}

int putchar(int c) {
	if (c == '\n')
		putchar('\r');
	for (console_driver* d : TARN_TABLE(console_drivers)) {
		if (!(d->disabled & CONSOLE_DISABLED_OUTPUT) && (d->usage & console_usage) && d->putchar)
			d->putchar(c);
	}
	return c;
}

static console_driver* has_input() {
	for (console_driver* d : TARN_TABLE(console_drivers)) {
		if (!(d->disabled & CONSOLE_DISABLED_INPUT) && d->iskey && d->iskey())
			return d;
	}
	return nullptr;
}

int iskey() { return has_input() != nullptr; }

int getchar() {
	for (;;) {
		console_driver* d = has_input();
		if (d && d->getchar) {
			int c = d->getchar();
			return c == '\r' ? '\n' : c;
		}
		cpu_nap();
		scheduler_step();
	}
}

int getchar_timeout(unsigned long timeout) {
	unsigned long start = currticks();
	for (;;) {
		// Unsigned subtraction keeps the elapsed time right when the tick counter wraps.
		if (timeout && currticks() - start >= timeout)
			return -1;
		scheduler_step();
		if (iskey())
			return getchar();
		cpu_nap();
	}
}

int getkey(unsigned long timeout) {
	int c = getchar_timeout(timeout);
	if (c != ESC)
		return c;
	c = getchar_timeout(GETKEY_ESCAPE_TIMEOUT);
	if (c < 0)
		return ESC;
	// ESC followed by a letter gives the control code: "a" becomes 0x41 - 0x40 = 1, CTRL_A.
	if (isalpha(c))
		return toupper(c) - 0x40;
	// Normally "[": the number and the final character follow.
	int n = 0;
	for (;;) {
		c = getchar_timeout(GETKEY_ESCAPE_TIMEOUT);
		if (c < 0)
			return ESC;
		// ESC [ 3 ~ ends with n = 3 and gives (3 + 1) * 256 + 0x7e = 0x47e, KEY_DC.
		if (isdigit(c))
			n = n * 10 + (c - '0'); // digits run together across any ';'
		else if (c > '?')
			return KEY_ANSI(n, c);
	}
}

int ansi_escape_process(ansi_escape_context* ctx, int c) {
	if (ctx->count == 0) {
		if (c != ESC)
			return c;
		ctx->count = 1;
		for (int& p : ctx->params)
			p = -1;
		ctx->function = 0;
		return -1;
	}
	if (c == '[')
		return -1;
	if (isdigit(c)) {
		int& p = ctx->params[ctx->count - 1];
		if (p < 0)
			p = 0;
		// A parameter too long to be meant stops growing instead of overflowing.
		if (p < 100000)
			p = p * 10 + (c - '0');
		return -1;
	}
	if (c == ';') {
		// params has no room for a sixth parameter, so the sequence is dropped and its remaining
		// characters pass as ordinary output.
		if (++ctx->count > ANSI_ESC_MAX_PARAMS)
			ctx->count = 0;
		return -1;
	}
	ctx->function = (ctx->function << 8) | static_cast<uint8_t>(c);
	if ((c >= 0x20 && c <= 0x2f) || c == '?')
		return -1;
	int count = ctx->count;
	// Cleared before the handler runs, so the next character starts outside a sequence.
	ctx->count = 0;
	for (const ansi_escape_handler* h = ctx->handlers; h && h->function; h++) {
		if (h->function == ctx->function) {
			h->handle(ctx, count, ctx->params);
			break;
		}
	}
	return -1;
}

namespace {
void console_handler(printf_context*, unsigned int c) { putchar(static_cast<int>(c)); }
} // namespace

int vprintf(const char* fmt, va_list args) {
	printf_context ctx = {console_handler, 0};
	return static_cast<int>(vcprintf(&ctx, fmt, args));
}

int printf(const char* fmt, ...) {
	va_list args;
	va_start(args, fmt);
	int len = vprintf(fmt, args);
	va_end(args);
	return len;
}

} // namespace tarn
