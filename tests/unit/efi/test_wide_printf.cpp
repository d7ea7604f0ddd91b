#include <gtest/gtest.h>
#include <string>
#include "efi/strings.h"

using namespace tarn;

namespace {

TEST(WidePrintf, FormatsTruncatesAndTerminates) {
	char16_t buf[16];
	EXPECT_EQ(wide_snprintf(buf, 16, "%s %s (%d)", "Tarn", "net0", 42), 14);
	EXPECT_EQ(std::u16string(buf), u"Tarn net0 (42)");

	// Characters beyond size - 1 are dropped, the NUL is always written, the full
	// length is still reported.
	for (auto& ch : buf)
		ch = u'#';
	EXPECT_EQ(wide_snprintf(buf, 5, "%s-%02x", "abcdef", 0xab), 9);
	EXPECT_EQ(std::u16string(buf), u"abcd");
	EXPECT_EQ(buf[5], u'#');

	buf[0] = u'#';
	EXPECT_EQ(wide_snprintf(buf, 0, "%s", "xyz"), 3);
	EXPECT_EQ(buf[0], u'#');
	EXPECT_EQ(wide_snprintf(buf, 1, "%s", "xyz"), 3);
	EXPECT_EQ(buf[0], 0);
}

TEST(WidePrintf, BytesAboveAsciiKeepTheirCodePoint) {
	char16_t buf[8];
	wide_snprintf(buf, 8, "%c%s", 0xe9, "\xfc");
	EXPECT_EQ(std::u16string(buf), u"\u00e9\u00fc");
}

} // namespace
