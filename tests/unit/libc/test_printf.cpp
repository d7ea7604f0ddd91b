/*
 * Checks Tarn's printf family mostly by sending one format and argument list through both it and
 * the host's C library, then comparing text and returned length together. Where Tarn has behaviour
 * of its own, such as null strings and UTF-16 arguments, the expected text is written out instead.
 * Further tests cover the size-limited calls, the heap-allocating one and console output. That
 * last one relies on a console driver registered for the whole program, which records characters
 * only while a flag is up.
 */
#include <gtest/gtest.h>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include "core/console.h"
#include "core/malloc.h"
#include "libc/stdio.h"
#include "libc/string.h"

namespace {

using formatted = std::pair<std::string, int>; // text, returned length

// The text is rebuilt from buf up to its NUL, so the formatter has to terminate it. Output beyond
// 255 characters would be cut while the length still counted all of it.
TARN_PRINTF(1, 2) formatted tarn_format(const char* fmt, ...) {
	char buf[256];
	va_list args;
	va_start(args, fmt);
	int len = tarn::vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	return {buf, len};
}

TARN_PRINTF(1, 2) formatted host_format(const char* fmt, ...) {
	char buf[256];
	va_list args;
	va_start(args, fmt);
	int len = ::vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	return {buf, len};
}

// The same format and arguments through Tarn's formatter and the host's C library.
#define EXPECT_AS_HOST(...) EXPECT_EQ(tarn_format(__VA_ARGS__), host_format(__VA_ARGS__))

} // namespace

TEST(Printf, IntegersAsC) {
	// INT_MIN has no positive counterpart in int, so a formatter that simply negates a signed
	// value would fail here; LONG_MIN and LLONG_MIN below do the same for the wider types.
	EXPECT_AS_HOST("%d %d %d %d %d", 0, 1, -1, INT_MIN, INT_MAX);
	EXPECT_AS_HOST("%i|%5d|%-5d|%05d|%3d", -7, -42, -42, -42, 12345);
	EXPECT_AS_HOST("%u %x %X", UINT_MAX, 0xdeadbeefu, 0xdeadbeefu);
	// Arguments narrower than int are promoted to int when passed through the ellipsis, so these
	// modifiers must still consume a whole int each.
	EXPECT_AS_HOST("%hhd %hhu %hhx %hd %hu %hx %hX", static_cast<signed char>(-56), static_cast<unsigned char>(200),
		       static_cast<unsigned char>(0xff), static_cast<short>(-25536), static_cast<unsigned short>(65535),
		       static_cast<unsigned short>(0x2345), static_cast<unsigned short>(0xbcde));
	EXPECT_AS_HOST("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0x123456789abcdefUL);
	EXPECT_AS_HOST("%lld %llu %llx", LLONG_MIN, ULLONG_MAX, 0xfedcba9876543210ULL);
	EXPECT_AS_HOST("%zd %zu %zx", static_cast<ssize_t>(-5), SIZE_MAX, static_cast<size_t>(0x1000));
	EXPECT_AS_HOST("%jd %td %ju", static_cast<intmax_t>(-9), static_cast<ptrdiff_t>(-3), static_cast<uintmax_t>(9));
	EXPECT_AS_HOST("%02x:%02x:%02x %04x %08x %08lx", 0, 0xa, 0xff, 0xbeef, 0x1f, 0x12345678UL);
}

TEST(Printf, AlternateFormCountsPrefixInWidth) {
	// Error texts rely on this: the "0x" prefix is part of the width, and zero
	// padding goes after it.
	EXPECT_AS_HOST("Error %#08x", 0xe1f6e90u);
	// Seven digits and the two prefix characters make nine, already over the width of 8, so no
	// zero is added.
	EXPECT_EQ(tarn_format("Error %#08x", 0xe1f6e90u).first, "Error 0xe1f6e90");
	EXPECT_AS_HOST("Error %#08x", 0x420e2095u);
	EXPECT_EQ(tarn_format("%#08x", 0x420e2095u).first, "0x420e2095");
	// At width 8 with the 0 flag, 0x1f becomes 0x00001f: two prefix characters, four zeros and two
	// digits.
	EXPECT_AS_HOST("%#08x|%#08X|%#8x|%#-8x|", 0x1fu, 0x1fu, 0x1fu, 0x1fu);
	EXPECT_AS_HOST("%#02x %#x %#hx %#hX %#lx %#llx", 5u, 255u, static_cast<uint16_t>(0xbeef),
		       static_cast<uint16_t>(0xbeef), 0x10UL, 0x1ULL);
	// C prints no prefix for zero.
	EXPECT_AS_HOST("%#x|%#08x|%#02x", 0u, 0u, 0u);
}

TEST(Printf, WidthPrecisionAndFlags) {
	// A negative width taken from the arguments means left alignment: -6 prints 42 followed by
	// four spaces.
	EXPECT_AS_HOST("%*d|%-*d|%*d|", 8, 42, 8, 42, -6, 42);
	// A precision sets the least number of digits, so -7 with %8.3d is -007 after four spaces.
	// Zero with precision 0 prints no digits at all.
	EXPECT_AS_HOST("%.3d|%8.3d|%-8.3d|%.0d|%.0x|", 7, -7, 7, 0, 0u);
	EXPECT_AS_HOST("%4.4lx|%4.4lX|%0hx|", 0x12UL, 0xabcdefUL, static_cast<uint16_t>(0x7));
	// A negative precision counts as none given, so the second 9 prints bare while the first
	// becomes 0009.
	EXPECT_AS_HOST("%.*d|%.*d|", 4, 9, -1, 9);
}

TEST(Printf, CharactersStringsAndPercent) {
	EXPECT_AS_HOST("%c%c|%3c|%-3c|", 'A', 'b', 'x', 'y');
	EXPECT_AS_HOST("%s|%10s|%-10s|%.2s|%.*s|%s", "abc", "abc", "abc", "abc", 1, "abc", "");
	EXPECT_AS_HOST("100%% %s%d%s", "a", 1, "b");
	int x = 0;
	EXPECT_AS_HOST("%p", static_cast<void*>(&x));
}

TEST(Printf, TarnSpecifics) {
	// Through volatile, so the compiler cannot see (and warn about) the nulls.
	const char* volatile null_text = nullptr;
	const char16_t* volatile null_wide = nullptr;
	// 25 is 6 + 8 + 8 characters of text plus three bars; padding applies to the null replacement
	// as to any string.
	EXPECT_EQ(tarn_format("%s|%8s|%-8s|", null_text, null_text, null_text),
		  formatted("<NULL>|  <NULL>|<NULL>  |", 25));
	EXPECT_EQ(tarn_format("%p", nullptr).first, "0x0");

	// Firmware text is UTF-16: ASCII passes, anything else is one '?' per character.
	EXPECT_EQ(tarn_format("%ls", tarn::printf_wide(u"Tarn")), formatted("Tarn", 4));
	// U+1F600 takes two UTF-16 units but must give a single '?', so surrogate pairs have to be
	// joined first.
	EXPECT_EQ(tarn_format("%ls", tarn::printf_wide(u"caf\u00e9 \U0001F600!")).first, "caf? ?!");
	EXPECT_EQ(tarn_format("%ls", tarn::printf_wide(null_wide)).first, "<NULL>");
	EXPECT_EQ(tarn_format("[%6ls][%-6ls][%.2ls]", tarn::printf_wide(u"ab"), tarn::printf_wide(u"ab"),
			      tarn::printf_wide(u"\u00e9bc"))
			  .first,
		  "[    ab][ab    ][?b]");
	EXPECT_EQ(tarn_format("%lc%lc%lc", tarn::printf_wide(u'A'), tarn::printf_wide(u'\u00e9'),
			      tarn::printf_wide(u'\uffff'))
			  .first,
		  "A??");
	// A lone high surrogate is a character of its own.
	const char16_t lone[] = {0xd800, 'x', 0};
	EXPECT_EQ(tarn_format("%ls", tarn::printf_wide(lone)).first, "?x");
}

TEST(Printf, TruncatesAtBufferSizeAndReportsFullLength) {
	char buf[8];
	memset(buf, 'Z', sizeof(buf));
	// The full text abcdef-42 has 9 characters; a size of 5 keeps four and the NUL, and buf[5] is
	// the first byte past the limit.
	EXPECT_EQ(tarn::snprintf(buf, 5, "%s-%d", "abcdef", 42), 9);
	EXPECT_STREQ(buf, "abcd");
	EXPECT_EQ(buf[5], 'Z');
	EXPECT_EQ(tarn::snprintf(buf, 1, "%d", 12345), 5);
	EXPECT_STREQ(buf, "");
	buf[0] = 'Z';
	// With size 0 nothing is stored, so a null buffer is acceptable and the call just measures.
	EXPECT_EQ(tarn::snprintf(nullptr, 0, "%08x", 1u), 8);
	EXPECT_EQ(tarn::snprintf(buf, 0, "abc"), 3);
	EXPECT_EQ(buf[0], 'Z');
	// Exactly fitting.
	EXPECT_EQ(tarn::snprintf(buf, sizeof(buf), "%7s", "x"), 7);
	EXPECT_STREQ(buf, "      x");
}

TEST(Printf, SnprintfSignedLenTreatsNegativeAsZero) {
	char buf[8] = "zzzzzzz";
	// A size of zero writes not even a NUL, so the initial text must survive.
	EXPECT_EQ(tarn::snprintf_signed_len(buf, -5, "%d", 123), 3);
	EXPECT_STREQ(buf, "zzzzzzz");
	EXPECT_EQ(tarn::snprintf_signed_len(buf, 3, "%d", 1234), 4);
	EXPECT_STREQ(buf, "12");
}

TEST(Printf, AsprintfAllocatesFromTheHeap) {
	char* s = nullptr;
	EXPECT_EQ(tarn::asprintf(&s, "%s=%#x", "value", 0x2au), 10);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "value=0x2a");
	tarn::free(s);

	// Larger than the whole heap: an error, and no string.
	s = reinterpret_cast<char*>(1);
	// The width alone equals HEAP_SIZE, so the NUL pushes the request past it. The pointer starts
	// non-null to prove that the failing call itself clears it.
	int rc = tarn::asprintf(&s, "%*d", static_cast<int>(tarn::HEAP_SIZE), 1);
	EXPECT_LT(rc, 0);
	EXPECT_EQ(s, nullptr);
	EXPECT_EQ(tarn::heap_check(), 0);
}

namespace {
std::string captured;
bool capturing;
// The driver stays registered during the other tests too; the flag keeps their output out of the
// captured text.
void capture_putchar(int c) {
	if (capturing)
		captured += static_cast<char>(c);
}
tarn::console_driver capture_console = {0, capture_putchar, nullptr, nullptr, nullptr, tarn::CONSOLE_USAGE_ALL};
} // namespace
namespace tarn {
CONSOLE_DRIVER("99") printf_test_console = &capture_console;
}

TEST(Printf, PrintfGoesToTheConsoles) {
	captured.clear();
	capturing = true;
	int len = tarn::printf("x%d %s\n", 5, "ok");
	capturing = false;
	// The returned length counts the six characters formatted, not the CR that the console layer
	// adds.
	EXPECT_EQ(len, 6);
	// The console layer turns each newline into CR LF.
	EXPECT_EQ(captured, "x5 ok\r\n");
}
