#pragma once
// Writing text into a caller's buffer snprintf-style: what does not fit is counted, not
// written, and the text stays NUL-terminated within the buffer.
#include "support/types.h"

namespace tarn {

struct bounded_text {
	char* buf;
	size_t size;
	size_t used = 0;
	void put(char c) {
		if (used + 1 < size)
			buf[used] = c;
		used++;
	}
	// Terminates the text and returns its full length.
	size_t finish() {
		if (size)
			buf[used < size ? used : size - 1] = '\0';
		return used;
	}
};

} // namespace tarn
