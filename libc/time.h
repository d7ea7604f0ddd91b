#pragma once
// Calendar time. Tarn keeps no time zone: every broken-down time is UTC.
#include "support/types.h"

namespace tarn {

using time_t = int64_t;

struct tm {
	int tm_sec;   // 0-60
	int tm_min;   // 0-59
	int tm_hour;  // 0-23
	int tm_mday;  // 1-31
	int tm_mon;   // 0-11
	int tm_year;  // years since 1900
	int tm_wday;  // not read by mktime
	int tm_yday;  // not read by mktime
	int tm_isdst; // not read by mktime
};

// Seconds since 1970-01-01 00:00:00 UTC of a broken-down UTC time. Fields out of
// their range carry over as in C (month 12 is January of the next year, second -1
// the last second of the minute before); unlike C's, the record is left unchanged.
time_t mktime(tm* t);

// The wall-clock time in seconds since 1970, stored in *t too when t is given.
// Provided by the platform (the firmware clock in the efi build); not defined here.
time_t time(time_t* t);

} // namespace tarn
