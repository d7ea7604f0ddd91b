#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/base16.h"
#include "core/base64.h"
#include "core/bitmap.h"
#include "core/errno.h"
#include "core/linebuf.h"
#include "core/malloc.h"

using namespace tarn;

TEST(Hex, EncodeWithAndWithoutSeparatorAndTruncation) {
	const uint8_t raw[] = {0x01, 0x02, 0xff};
	char buf[16];
	EXPECT_EQ(hex_encode(':', raw, 3, buf, sizeof(buf)), 8u);
	EXPECT_STREQ(buf, "01:02:ff");
	EXPECT_EQ(hex_encode(0, raw, 3, buf, sizeof(buf)), 6u);
	EXPECT_STREQ(buf, "0102ff");
	// Measured with no room, truncated but terminated with little room.
	EXPECT_EQ(hex_encode(':', raw, 3, nullptr, 0), 8u);
	char small[4] = {'x', 'x', 'x', 'x'};
	EXPECT_EQ(hex_encode(':', raw, 3, small, sizeof(small)), 8u);
	EXPECT_STREQ(small, "01:");
}

TEST(Hex, DecodeChecksEverySeparatorAndDigit) {
	struct {
		char sep;
		const char* text;
		int rc;
	} cases[] = {
		{'-', "01-02", 2},         {'-', "01--02", -0x1c112082},
		{'-', "-01", -0x1c112082}, {'-', "012", -0x1c112082},
		{'-', "01-", -0x1c112082}, {0, "0102Ff", 3},
		{0, "0g", -0x1c112082},    {0, "", 0},
		{':', "a", -0x1c112082},
	};
	for (auto& c : cases) {
		uint8_t buf[8] = {};
		EXPECT_EQ(hex_decode(c.sep, c.text, buf, sizeof(buf)), c.rc) << c.text;
	}
	uint8_t one[1];
	EXPECT_EQ(hex_decode(0, "abcdef", one, 1), 3); // counted beyond the buffer
	EXPECT_EQ(one[0], 0xab);
}

TEST(Base64, StandardVectorsRoundTrip) {
	// The test vectors of the standard alphabet.
	const char* vectors[][2] = {{"", ""},
				    {"f", "Zg=="},
				    {"fo", "Zm8="},
				    {"foo", "Zm9v"},
				    {"foob", "Zm9vYg=="},
				    {"fooba", "Zm9vYmE="},
				    {"foobar", "Zm9vYmFy"},
				    {"a", "YQ=="},
				    {"ab", "YWI="},
				    {"abc", "YWJj"}};
	for (auto& v : vectors) {
		size_t len = strlen(v[0]);
		char enc[16];
		EXPECT_EQ(base64_encode(v[0], len, enc, sizeof(enc)), base64_encoded_len(len));
		EXPECT_STREQ(enc, v[1]);
		char dec[16];
		EXPECT_EQ(base64_decode(v[1], dec, sizeof(dec)), static_cast<int>(len));
		EXPECT_EQ(std::string(dec, len), v[0]);
	}
	const uint8_t all[] = {0xfb, 0xff, 0xbf};
	char enc[8];
	base64_encode(all, 3, enc, sizeof(enc));
	EXPECT_STREQ(enc, "+/+/");
}

TEST(Base64, EncodeTruncatesWithinTheBuffer) {
	char buf[5] = {'x', 'x', 'x', 'x', 'x'};
	EXPECT_EQ(base64_encode("foobar", 6, buf, sizeof(buf)), 8u);
	EXPECT_STREQ(buf, "Zm9v");
	EXPECT_EQ(base64_encode("foobar", 6, nullptr, 0), 8u);
}

TEST(Base64, DecodeRejectsMalformedText) {
	constexpr int bad = -0x1c102082;
	struct {
		const char* text;
		int rc;
	} cases[] = {{"YW Jj", 3}, {" Y\tW\nJj ", 3}, {"YQ=x", bad}, {"YQ===", bad}, {"YQ", bad},
		     {"YQ=", bad}, {"=", bad},        {"Y*Jj", bad}, {"YWJj=", bad}};
	for (auto& c : cases) {
		char buf[8];
		EXPECT_EQ(base64_decode(c.text, buf, sizeof(buf)), c.rc) << c.text;
	}
	char two[2] = {'x', 'x'};
	EXPECT_EQ(base64_decode("Zm9v", two, 2), 3);
	EXPECT_EQ(std::string(two, 2), "fo");
}

TEST(Bitmap, FirstGapFollowsSetBitsAndResizeKeepsBits) {
	bitmap bm{};
	ASSERT_EQ(bitmap_resize(&bm, 10), 0);
	for (uint32_t b : {0u, 1u, 3u})
		bitmap_set(&bm, b);
	EXPECT_EQ(bm.first_gap, 2u);
	bitmap_set(&bm, 2);
	EXPECT_EQ(bm.first_gap, 4u);
	EXPECT_EQ(bitmap_test(&bm, 3), 1);
	EXPECT_EQ(bitmap_test(&bm, 100), 0);
	bitmap_set(&bm, 10); // beyond the length: ignored
	EXPECT_FALSE(bitmap_full(&bm));
	ASSERT_EQ(bitmap_resize(&bm, 200), 0);
	EXPECT_EQ(bitmap_test(&bm, 3), 1);
	EXPECT_EQ(bitmap_test(&bm, 150), 0);
	for (uint32_t b = 4; b < 200; b++)
		bitmap_set(&bm, b);
	EXPECT_TRUE(bitmap_full(&bm));
	// A shrink drops the bits past the new end for good.
	ASSERT_EQ(bitmap_resize(&bm, 5), 0);
	ASSERT_EQ(bitmap_resize(&bm, 64), 0);
	EXPECT_EQ(bitmap_test(&bm, 4), 1);
	EXPECT_EQ(bitmap_test(&bm, 5), 0);
	bitmap_free(&bm);
}

static ssize_t append(line_buffer* lb, const char* s) { return line_buffer_append(lb, s, strlen(s)); }

TEST(LineBuffer, AssemblesSplitLinesAndFoldsCrLf) {
	line_buffer lb{};
	EXPECT_EQ(append(&lb, "ab"), 2);
	EXPECT_EQ(buffered_line(&lb), nullptr);
	EXPECT_EQ(append(&lb, "c\r\nde"), 3);
	ASSERT_NE(buffered_line(&lb), nullptr);
	EXPECT_STREQ(buffered_line(&lb), "abc");
	EXPECT_EQ(append(&lb, "de"), 2);
	EXPECT_EQ(buffered_line(&lb), nullptr);
	EXPECT_EQ(append(&lb, "\r"), 1);
	EXPECT_EQ(append(&lb, "\n"), 1); // CR and LF arriving apart
	EXPECT_STREQ(buffered_line(&lb), "de");
	EXPECT_EQ(append(&lb, "\n"), 1);
	EXPECT_STREQ(buffered_line(&lb), "");
	empty_line_buffer(&lb);
	EXPECT_EQ(lb.data, nullptr);
	EXPECT_EQ(lb.len, 0u);
}

TEST(LineBuffer, RejectsNulAndBoundsWhatItKeeps) {
	line_buffer lb{};
	EXPECT_EQ(line_buffer_append(&lb, "a\0b\n", 4), -0x1c062082);
	EXPECT_EQ(lb.len, 0u);
	// A peer that never ends its line is cut off at the bound with an error number.
	std::string chunk(1000, 'x');
	ssize_t rc = 0;
	size_t total = 0;
	for (int i = 0; i < 100 && rc >= 0; i++) {
		rc = line_buffer_append(&lb, chunk.data(), chunk.size());
		if (rc > 0)
			total += rc;
	}
	EXPECT_EQ(rc, make_error(ENOBUFS, error_object(ERRCLASS_CORE, 6)));
	EXPECT_LE(total, LINE_BUFFER_MAX);
	EXPECT_LE(lb.len, LINE_BUFFER_MAX);
	empty_line_buffer(&lb);
	EXPECT_EQ(heap_check(), 0);
}
