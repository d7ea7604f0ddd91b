/*
 * Tests Tarn's mktime as a pure UTC conversion, first against fixed timestamps around leap days,
 * the epoch and the 32-bit limits, then against the host over a grid of dates. Both tests also
 * pass months and days outside their normal range, which must carry into the neighbouring fields.
 */
#include <gtest/gtest.h>
#include <ctime>
#include "libc/time.h"

namespace {
// Takes calendar numbers and shifts them to the struct's bases without range checks. Year 1999
// with month 13 becomes tm_mon 12, which mktime must read as January 2000.
tarn::tm make_tm(int year, int mon, int mday, int hour, int min, int sec) {
	tarn::tm t{};
	t.tm_year = year - 1900;
	t.tm_mon = mon - 1;
	t.tm_mday = mday;
	t.tm_hour = hour;
	t.tm_min = min;
	t.tm_sec = sec;
	return t;
}
} // namespace

TEST(Mktime, KnownDates) {
	struct {
		int year, mon, mday, hour, min, sec;
		tarn::time_t expected;
	} cases[] = {
		{1970, 1, 1, 0, 0, 0, 0},
		{1969, 12, 31, 23, 59, 59, -1},
		{2000, 2, 29, 0, 0, 0, 951782400},
		{2000, 3, 1, 0, 0, 0, 951868800},
		{2038, 1, 19, 3, 14, 8, 2147483648LL},
		{2100, 3, 1, 0, 0, 0, 4107542400LL}, // 2100 is not a leap year
		{2106, 2, 7, 6, 28, 16, 4294967296LL},
		// Out-of-range fields carry over.
		{1999, 13, 1, 0, 0, 0, 946684800},
		{2000, 0, 1, 0, 0, 0, 944006400},
		{2000, 1, 0, 0, 0, 60, 946598460},
		{2000, 1, 1, -1, 0, 0, 946681200},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.expected);
		tarn::tm t = make_tm(c.year, c.mon, c.mday, c.hour, c.min, c.sec);
		EXPECT_EQ(tarn::mktime(&t), c.expected);
	}
}

TEST(Mktime, MatchesHostUtcOverCenturies) {
	for (int year = 1890; year <= 2410; year += 7) {
		for (int mon = -13; mon <= 25; mon += 3) {
			for (int mday = -3; mday <= 33; mday += 6) {
				tarn::tm t = make_tm(year, mon, mday, 13, 7, 59);
				std::tm h{};
				h.tm_year = t.tm_year;
				h.tm_mon = t.tm_mon;
				h.tm_mday = t.tm_mday;
				h.tm_hour = t.tm_hour;
				h.tm_min = t.tm_min;
				h.tm_sec = t.tm_sec;
				// timegm is the reference because it ignores the host's time zone, which the
				// host's own mktime would apply.
				ASSERT_EQ(tarn::mktime(&t), static_cast<tarn::time_t>(::timegm(&h)))
					<< year << "-" << mon << "-" << mday;
			}
		}
	}
}
