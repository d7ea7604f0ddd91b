/*
 * Holds Tarn's string-to-integer conversions against the host's C library over one shared table,
 * comparing both the value and how far the text was read. Saturation, null end pointers and
 * invalid bases are then checked against fixed results. parse_digits is tested apart because its
 * contract is stricter: it takes digits alone, honours a maximum given by the caller and returns
 * null when it refuses.
 */
#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include "libc/stdlib.h"

namespace {

struct parse_case {
	const char* text;
	int base;
};

// Host long is 64 bits, so the host's C library is the reference for every case.
const parse_case cases[] = {
	{"0", 0},
	{"123", 0},
	{"  \t42xyz", 0},
	{"-1", 0},
	{"+7", 0},
	{"- 7", 0},
	{"0x1F", 0},
	{"0X1f", 0},
	{"0x", 0},
	{"0xg", 0},
	{"0x", 16},
	{"-0x10", 0},
	{"010", 0},
	{"08", 0},
	{"0", 8},
	{"777", 8},
	{"ff", 16},
	{"0xff", 16},
	{"0x10", 10},
	{"1012", 2},
	{"zz", 36},
	{"Zz", 36},
	{"", 0},
	{"   ", 0},
	{"abc", 10},
	{"-", 0},
	{"+", 10},
	{"18446744073709551615", 0},
	{"18446744073709551616", 0},
	{"99999999999999999999999x", 10},
	{"-18446744073709551615", 0},
	{"-18446744073709551616", 0},
	{"0xffffffffffffffff", 0},
	{"0x1ffffffffffffffff", 0},
	{"9223372036854775807", 0},
	{"9223372036854775808", 0},
	{"-9223372036854775808", 0},
	{"-9223372036854775809", 0},
	{"175.81", 0},
};

} // namespace

TEST(Strtoul, MatchesC) {
	for (const auto& c : cases) {
		SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base));
		char* host_end = nullptr;
		char* tarn_end = nullptr;
		EXPECT_EQ(tarn::strtoul(c.text, &tarn_end, c.base), ::strtoul(c.text, &host_end, c.base));
		// The end offset catches errors the value hides. For "0xg" in base 0 the result is 0
		// either way, but only the "0" may be consumed, since no hex digit follows the prefix.
		EXPECT_EQ(tarn_end - c.text, host_end - c.text);
		EXPECT_EQ(tarn::strtoull(c.text, &tarn_end, c.base), ::strtoull(c.text, &host_end, c.base));
		EXPECT_EQ(tarn_end - c.text, host_end - c.text);
		EXPECT_EQ(tarn::strtol(c.text, &tarn_end, c.base), ::strtol(c.text, &host_end, c.base));
		EXPECT_EQ(tarn_end - c.text, host_end - c.text);
	}
}

TEST(Strtoul, OverflowSaturatesAndNullEndIsAllowed) {
	EXPECT_EQ(tarn::strtoul("99999999999999999999", nullptr, 10), ULONG_MAX);
	EXPECT_EQ(tarn::strtol("99999999999999999999", nullptr, 10), LONG_MAX);
	EXPECT_EQ(tarn::strtol("-99999999999999999999", nullptr, 10), LONG_MIN);
	// This text is 2 to the power 64, one more than ULLONG_MAX, so it is the smallest value that
	// must saturate.
	EXPECT_EQ(tarn::strtoull("0x10000000000000000", nullptr, 0), ULLONG_MAX);
}

TEST(Strtoul, InvalidBaseReadsNothing) {
	const char text[] = "12";
	// C accepts base 0 and bases 2 to 36; these three fall below, above and on the negative side.
	// The end pointer must come back at the start of the text, not stay null.
	for (int base : {1, 37, -2}) {
		char* end = nullptr;
		EXPECT_EQ(tarn::strtoul(text, &end, base), 0u);
		EXPECT_EQ(end, text);
	}
}

TEST(ParseDigits, RefusesWhatWouldWrapAndReadsNothingElse) {
	struct {
		const char* text;
		unsigned base;
		// The limit is inclusive: with 0xffff, 65535 is accepted and 65536 refused.
		uint64_t most;
		int used; // -1: refused
		uint64_t value;
	} cases[] = {
		{"18446744073709551615", 10, UINT64_MAX, 20, UINT64_MAX},
		{"18446744073709551616", 10, UINT64_MAX, -1, 0},
		{"9223372036854775807", 10, INT64_MAX, 19, INT64_MAX},
		{"9223372036854775808", 10, INT64_MAX, -1, 0},
		{"65535.", 10, 0xffff, 5, 0xffff},
		{"65536", 10, 0xffff, -1, 0},
		{"0000000000000000000000001", 10, 1, 25, 1},
		{"fFz", 16, 0xfff, 2, 0xff},
		{"7", 10, 0, -1, 0},
		{"", 10, 100, -1, 0},
		{" 1", 10, 100, -1, 0},
		{"+1", 10, 100, -1, 0},
		{"0x10", 16, 100, 1, 0},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.text);
		// No case yields 12345, so finding it afterwards shows that a refusal left the output
		// untouched.
		uint64_t value = 12345;
		const char* end = tarn::parse_digits(c.text, c.base, c.most, &value);
		if (c.used < 0) {
			EXPECT_EQ(end, nullptr);
			EXPECT_EQ(value, 12345u);
		} else {
			// Reading stops at the first character that is no digit of the base. "0x10" in base 16
			// therefore uses one character and gives 0, as prefixes get no special treatment.
			EXPECT_EQ(end, c.text + c.used);
			EXPECT_EQ(value, c.value);
		}
	}
}
