#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "libc/string.h"

namespace {

// Every pairing of source and destination alignment, and lengths around the word and
// block sizes: each byte lands once, in order, and nothing beside the copy is touched.
TEST(Memcpy, CopiesExactlyAtEveryAlignment) {
	std::vector<uint8_t> src(256), dst(256);
	for (size_t i = 0; i < src.size(); i++)
		src[i] = static_cast<uint8_t>(i * 7 + 1);
	for (size_t s_off = 0; s_off < 8; s_off++) {
		for (size_t d_off = 0; d_off < 8; d_off++) {
			for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 200}) {
				SCOPED_TRACE(testing::Message() << s_off << " " << d_off << " " << len);
				std::fill(dst.begin(), dst.end(), 0xee);
				EXPECT_EQ(tarn::memcpy(&dst[d_off], &src[s_off], len), &dst[d_off]);
				EXPECT_EQ(std::memcmp(&dst[d_off], &src[s_off], len), 0);
				for (size_t i = 0; i < dst.size(); i++) {
					bool outside = i < d_off || i >= d_off + len;
					ASSERT_TRUE(!outside || dst[i] == 0xee) << i;
				}
			}
		}
	}
}

// memmove hands the overlaps that copy forward to memcpy: a block-sized copy onto a
// source a few bytes ahead must still read each byte before it is overwritten.
TEST(Memmove, OverlapsInBothDirections) {
	for (size_t shift : {1, 3, 8, 13, 40}) {
		for (int dir : {-1, 1}) {
			SCOPED_TRACE(testing::Message() << shift << " " << dir);
			std::vector<uint8_t> buf(300), ref(300);
			for (size_t i = 0; i < buf.size(); i++)
				buf[i] = ref[i] = static_cast<uint8_t>(i);
			size_t from = dir > 0 ? 50 : 50 + shift, to = dir > 0 ? 50 + shift : 50;
			tarn::memmove(&buf[to], &buf[from], 200);
			std::memmove(&ref[to], &ref[from], 200);
			EXPECT_EQ(buf, ref);
		}
	}
}

} // namespace
