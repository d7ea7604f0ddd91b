#pragma once
// Number parsing as C's. There is no errno to set: a value out of range saturates
// (ULONG_MAX, LONG_MAX or LONG_MIN, ULLONG_MAX) and the caller sees the end pointer.
// The heap (malloc, free) is core/malloc.h.
#include "support/types.h"

namespace tarn {

// Leading white space, an optional sign, then digits of `base` (2-36). Base 0 takes
// "0x"/"0X" as hexadecimal, a leading "0" as octal, else decimal; base 16 also accepts
// the "0x" prefix. `end` (when given) gets the first character not used, or `text`
// itself when no digit was read. Note `long` is 32 bits in the efi build.
unsigned long strtoul(const char* text, char** end, int base);
long strtol(const char* text, char** end, int base);
unsigned long long strtoull(const char* text, char** end, int base);

// Digits of `base` (2-36) right at `text`: no white space, sign or prefix. The end of
// the digits, or null when there are none or their value exceeds `most` (then *value
// is left alone). For fields from outside, which must not wrap or saturate.
const char* parse_digits(const char* text, unsigned base, uint64_t most, uint64_t* value);

} // namespace tarn
