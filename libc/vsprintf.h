#pragma once
// The formatter under the printf family, for sinks other than a byte buffer or the
// consoles (UTF-16 firmware strings, line buffers).
#include "support/types.h"

namespace tarn {

struct printf_context {
	// Receives each output character in turn; `len` counts the characters so far.
	void (*handler)(printf_context* ctx, unsigned int c);
	size_t len;
};

// Formats into `ctx` and returns the number of characters produced.
size_t vcprintf(printf_context* ctx, const char* fmt, va_list args);

} // namespace tarn
