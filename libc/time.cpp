#include "libc/time.h"

namespace tarn {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12), counting
// in 400-year eras so that dates before the epoch need no special case.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
	year -= month <= 2;
	int64_t era = (year >= 0 ? year : year - 399) / 400;
	int64_t year_of_era = year - era * 400;
	int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
	int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
	return era * 146097 + day_of_era - 719468;
}

} // namespace

time_t mktime(tm* t) {
	// Carry an out-of-range month into the year first; days, hours, minutes and
	// seconds are linear and carry by themselves.
	int64_t year = int64_t(t->tm_year) + 1900 + t->tm_mon / 12;
	int64_t month = t->tm_mon % 12;
	if (month < 0) {
		month += 12;
		year--;
	}
	int64_t days = days_from_civil(year, month + 1, 1) + (int64_t(t->tm_mday) - 1);
	return days * 86400 + int64_t(t->tm_hour) * 3600 + int64_t(t->tm_min) * 60 + t->tm_sec;
}

} // namespace tarn
