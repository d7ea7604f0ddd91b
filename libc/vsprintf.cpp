/*
 * Turns a format and its arguments into single characters pushed through a handler, and builds the
 * bounded buffer functions on that. vcprintf parses each conversion into a spec, fetches the
 * argument at its promoted type and passes it to a string or number formatter, which works out the
 * printed length first so that padding can go on either side. All output passes through emit,
 * which keeps the running count in the context. The buffer handler drops what does not fit while
 * the count goes on, so callers learn the full length.
 */
#include "libc/vsprintf.h"
#include "libc/ctype.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "support/utility.h"

namespace tarn {

namespace {

// One conversion's flags, width and precision.
struct spec {
	bool alternate; // '#'
	bool zero_pad;  // '0'
	bool left;      // '-'
	int width;
	int precision; // negative: none given
};

// The handler runs before the count goes up, so inside it `ctx->len` is the index of the character
// being delivered.
void emit(printf_context* ctx, unsigned int c) {
	ctx->handler(ctx, c);
	ctx->len++;
}

// A count of zero or less prints nothing, which lets callers pass width minus length unchecked.
void emit_repeat(printf_context* ctx, unsigned int c, int count) {
	for (; count > 0; count--)
		emit(ctx, c);
}

// Firmware text is UTF-16; consoles take bytes. ASCII passes, anything else becomes
// one '?' per character (a surrogate pair is one character).
template <typename F> void narrow_utf16(const char16_t* s, int max, F&& out) {
	for (int n = 0; *s && (max < 0 || n < max); n++) {
		char16_t c = *s++;
		// At the end of the string `*s` is the terminator, which fails this range test, so a lone
		// high surrogate cannot carry the scan past the end.
		if (c >= 0xd800 && c < 0xdc00 && *s >= 0xdc00 && *s < 0xe000)
			s++;
		out(c < 0x80 ? static_cast<unsigned int>(c) : static_cast<unsigned int>('?'));
	}
}

void pad_before(printf_context* ctx, const spec& sp, int len) {
	if (!sp.left)
		emit_repeat(ctx, ' ', sp.width - len);
}

void pad_after(printf_context* ctx, const spec& sp, int len) {
	if (sp.left)
		emit_repeat(ctx, ' ', sp.width - len);
}

void format_string(printf_context* ctx, const spec& sp, const char* s) {
	if (!s)
		s = "<NULL>";
	// With a precision the scan stops at that many bytes, so such a string need not be terminated.
	int len = static_cast<int>(sp.precision < 0 ? strlen(s) : strnlen(s, static_cast<size_t>(sp.precision)));
	pad_before(ctx, sp, len);
	for (int i = 0; i < len; i++)
		emit(ctx, static_cast<unsigned char>(s[i]));
	pad_after(ctx, sp, len);
}

void format_wide_string(printf_context* ctx, const spec& sp, const char16_t* s) {
	if (!s) {
		format_string(ctx, sp, nullptr);
		return;
	}
	int len = 0;
	// The first pass only counts, because left padding must be known before any output; the second
	// pass needs the same limit to print exactly that many characters.
	narrow_utf16(s, sp.precision, [&](unsigned int) { len++; });
	pad_before(ctx, sp, len);
	narrow_utf16(s, sp.precision, [&](unsigned int c) { emit(ctx, c); });
	pad_after(ctx, sp, len);
}

// An integer as C prints it: sign or "0x" prefix, at least `precision` digits, then
// padded to the width with blanks, or with zeros after the prefix under '0'.
void format_number(printf_context* ctx, const spec& sp, uint64_t magnitude, bool negative, unsigned base, bool upper,
		   const char* prefix) {
	const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	// Enough for the 20 decimal digits of the largest 64-bit value; hexadecimal needs 16.
	char tmp[24];
	int ndigits = 0;
	// Digits are stored lowest first and printed backwards. Zero stores none: the default
	// precision of 1 then supplies the "0", while an explicit precision of 0 prints no digit.
	for (uint64_t v = magnitude; v; v /= base)
		tmp[ndigits++] = digits[v % base];
	int precision = sp.precision < 0 ? 1 : sp.precision;
	int zeros = precision > ndigits ? precision - ndigits : 0;
	if (negative)
		prefix = "-";
	int prefix_len = static_cast<int>(strlen(prefix));
	int len = prefix_len + zeros + ndigits;
	// Zero padding becomes extra leading zeros, so it lands after the sign: "%06d" of -42 has
	// length 3, gains 3 zeros and prints "-00042". A given precision or '-' turns it off. Raising
	// `len` to the width keeps the blank padding from adding more.
	if (sp.zero_pad && !sp.left && sp.precision < 0 && sp.width > len) {
		zeros += sp.width - len;
		len = sp.width;
	}
	pad_before(ctx, sp, len);
	for (const char* p = prefix; *p; p++)
		emit(ctx, static_cast<unsigned char>(*p));
	emit_repeat(ctx, '0', zeros);
	while (ndigits)
		emit(ctx, static_cast<unsigned char>(tmp[--ndigits]));
	pad_after(ctx, sp, len);
}

enum length_modifier { LEN_HH, LEN_H, LEN_INT, LEN_L, LEN_LL, LEN_Z, LEN_J, LEN_T };

// Reads a width or precision written as digits; absurd values are held below overflow.
int read_count(const char*& fmt) {
	int n = 0;
	while (isdigit(*fmt)) {
		// The largest value that can still grow is 99999999, giving at most 999999999, which fits
		// an int. Further digits are consumed but ignored, so they do not leak into the output.
		if (n < 100000000)
			n = n * 10 + (*fmt - '0');
		fmt++;
	}
	return n;
}

} // namespace

size_t vcprintf(printf_context* ctx, const char* fmt, va_list args) {
	// The context may already hold output from earlier calls; only the characters added here are
	// returned.
	size_t start = ctx->len;
	while (*fmt) {
		if (*fmt != '%') {
			emit(ctx, static_cast<unsigned char>(*fmt++));
			continue;
		}
		const char* conversion_start = fmt++;
		spec sp = {false, false, false, 0, -1};
		// Zeros are taken as flags here, so in "%08x" the 0 sets `zero_pad` and the width is read
		// as 8.
		for (;; fmt++) {
			if (*fmt == '#')
				sp.alternate = true;
			else if (*fmt == '0')
				sp.zero_pad = true;
			else if (*fmt == '-')
				sp.left = true;
			else
				break;
		}
		if (*fmt == '*') {
			fmt++;
			sp.width = va_arg(args, int);
			if (sp.width < 0) {
				// A negative width from the arguments means left-justified, as in C.
				sp.left = true;
				// INT32_MIN has no positive counterpart in an int, so it is held at INT32_MAX.
				sp.width = sp.width == INT32_MIN ? INT32_MAX : -sp.width;
			}
		} else {
			sp.width = read_count(fmt);
		}
		if (*fmt == '.') {
			fmt++;
			if (*fmt == '*') {
				fmt++;
				sp.precision = va_arg(args, int);
				if (sp.precision < 0)
					sp.precision = -1;
			} else {
				// A '.' without digits yields precision 0, which differs from no precision at all
				// (-1).
				sp.precision = read_count(fmt);
			}
		}
		length_modifier lm = LEN_INT;
		if (*fmt == 'h') {
			lm = fmt[1] == 'h' ? LEN_HH : LEN_H;
			fmt += lm == LEN_HH ? 2 : 1;
		} else if (*fmt == 'l') {
			lm = fmt[1] == 'l' ? LEN_LL : LEN_L;
			fmt += lm == LEN_LL ? 2 : 1;
		} else if (*fmt == 'z') {
			lm = LEN_Z;
			fmt++;
		} else if (*fmt == 'j') {
			lm = LEN_J;
			fmt++;
		} else if (*fmt == 't') {
			lm = LEN_T;
			fmt++;
		}

		char conv = *fmt;
		// A format that ends inside a conversion leaves `fmt` on the terminator: the default case
		// prints what was there and the outer loop ends.
		if (conv)
			fmt++;
		switch (conv) {
		case '%':
			emit(ctx, '%');
			break;
		case 'c': {
			int c = va_arg(args, int);
			unsigned int ch = static_cast<unsigned char>(c);
			if (lm == LEN_L) // a UTF-16 character, narrowed as in %ls
				ch = static_cast<unsigned int>(c) < 0x80 ? static_cast<unsigned int>(c) : '?';
			pad_before(ctx, sp, 1);
			emit(ctx, ch);
			pad_after(ctx, sp, 1);
			break;
		}
		case 's':
			if (lm == LEN_L)
				format_wide_string(ctx, sp, va_arg(args, const char16_t*));
			else
				format_string(ctx, sp, va_arg(args, const char*));
			break;
		case 'p': {
			uintptr_t p = reinterpret_cast<uintptr_t>(va_arg(args, void*));
			// The prefix is unconditional and the default precision gives one digit, so a null
			// pointer prints as "0x0".
			format_number(ctx, sp, p, false, 16, false, "0x");
			break;
		}
		case 'd':
		case 'i': {
			int64_t v;
			switch (lm) {
			case LEN_HH:
				// Arguments narrower than int arrive promoted, so they are fetched as int and cut
				// back: "%hhd" of 255 prints -1.
				v = static_cast<signed char>(va_arg(args, int));
				break;
			case LEN_H:
				v = static_cast<short>(va_arg(args, int));
				break;
			case LEN_L:
				v = va_arg(args, long);
				break;
			case LEN_LL:
				v = va_arg(args, long long);
				break;
			case LEN_Z:
				v = va_arg(args, ssize_t);
				break;
			case LEN_J:
				v = va_arg(args, intmax_t);
				break;
			case LEN_T:
				v = va_arg(args, ptrdiff_t);
				break;
			default:
				v = va_arg(args, int);
				break;
			}
			// Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude
			// of 2^63 does not fit the signed type.
			uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
			format_number(ctx, sp, magnitude, v < 0, 10, false, "");
			break;
		}
		case 'u':
		case 'x':
		case 'X': {
			uint64_t v;
			switch (lm) {
			case LEN_HH:
				v = static_cast<unsigned char>(va_arg(args, unsigned int));
				break;
			case LEN_H:
				v = static_cast<unsigned short>(va_arg(args, unsigned int));
				break;
			case LEN_L:
				v = va_arg(args, unsigned long);
				break;
			case LEN_LL:
				v = va_arg(args, unsigned long long);
				break;
			case LEN_Z:
				v = va_arg(args, size_t);
				break;
			case LEN_J:
				v = va_arg(args, uintmax_t);
				break;
			case LEN_T:
				v = static_cast<uint64_t>(va_arg(args, ptrdiff_t));
				break;
			default:
				v = va_arg(args, unsigned int);
				break;
			}
			// The '#' prefix is left off for zero: "%#x" prints 255 as "0xff" and 0 as "0".
			if (conv == 'u')
				format_number(ctx, sp, v, false, 10, false, "");
			else
				format_number(ctx, sp, v, false, 16, conv == 'X',
					      sp.alternate && v ? (conv == 'X' ? "0X" : "0x") : "");
			break;
		}
		default:
			// Not a conversion Tarn knows: show it as written rather than guess.
			for (const char* p = conversion_start; p < fmt; p++)
				emit(ctx, static_cast<unsigned char>(*p));
			break;
		}
	}
	return ctx->len - start;
}

namespace {

// The embedded `ctx` is what vcprintf sees; the handler gets back from it to the buffer around it.
struct buffer_context {
	printf_context ctx;
	char* buf;
	size_t max_len; // characters that fit before the terminator
};

void buffer_handler(printf_context* ctx, unsigned int c) {
	auto* b = container_of(ctx, buffer_context, ctx);
	// Past the limit nothing is stored, but emit still counts.
	if (ctx->len < b->max_len)
		b->buf[ctx->len] = static_cast<char>(c);
}

} // namespace

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
	buffer_context b = {{buffer_handler, 0}, buf, size ? size - 1 : 0};
	size_t len = vcprintf(&b.ctx, fmt, args);
	// With size 4 and "hello", `max_len` is 3: "hel" is stored, the terminator goes to index 3 and
	// 5 is returned. With size 0 the buffer is not touched.
	if (size)
		buf[len < b.max_len ? len : b.max_len] = '\0';
	return static_cast<int>(len);
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return len;
}

// A remaining length that has gone negative counts as 0: nothing is written, yet the full length
// is still returned.
int vsnprintf_signed_len(char* buf, ssize_t len, const char* fmt, va_list args) {
	return vsnprintf(buf, len > 0 ? static_cast<size_t>(len) : 0, fmt, args);
}

int snprintf_signed_len(char* buf, ssize_t len, const char* fmt, ...) {
	va_list args;
	va_start(args, fmt);
	int rc = vsnprintf_signed_len(buf, len, fmt, args);
	va_end(args);
	return rc;
}

} // namespace tarn
