#pragma once
// Formatted printing: conversions c, s, lc, ls, p, d, i, u, x, X (and %%) with the flags
// '#', '0' and '-', a field width, and the length modifiers hh, h, l, ll, z.
// A null string prints as "<NULL>". Printing to the consoles (printf) is in
// core/console.h, formatting into the heap (asprintf) in core/malloc.h.
#include "support/types.h"

namespace tarn {

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...) TARN_PRINTF(3, 4);
// snprintf whose length may have gone negative (counts as 0), so callers can keep
// subtracting what they wrote from a running remainder.
int vsnprintf_signed_len(char* buf, ssize_t len, const char* fmt, va_list args);
int snprintf_signed_len(char* buf, ssize_t len, const char* fmt, ...) TARN_PRINTF(3, 4);

// %ls and %lc print UTF-16 text (char16_t), ASCII as is and any other character as '?'.
// The compiler's format check knows only wchar_t and wint_t: wrap such arguments.
inline const wchar_t* printf_wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline __WINT_TYPE__ printf_wide(char16_t c) { return c; }

} // namespace tarn
