#pragma once
// Tarn's printf formatting written as UTF-16 text, for strings handed to the firmware.
#include "support/types.h"

namespace tarn {

// Writes at most size - 1 characters and a NUL (whenever size is not 0); returns the
// length the full text would have.
int wide_vsnprintf(char16_t* buf, size_t size, const char* fmt, va_list args);
int wide_snprintf(char16_t* buf, size_t size, const char* fmt, ...) TARN_PRINTF(3, 4);

} // namespace tarn
