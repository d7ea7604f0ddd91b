#pragma once
// Assembles text lines from arbitrarily split input (protocol headers).
#include "support/types.h"

namespace tarn {

struct line_buffer {
	char* data;      // completed lines, each ended by a NUL in place of its line end
	size_t len;      // stored bytes, those NULs included
	size_t consumed; // bytes taken by the most recent append
};

// What a line buffer keeps at most, so that a peer's endless headers cannot exhaust
// the heap.
constexpr size_t LINE_BUFFER_MAX = 16384;

// Consumes up to and including the first LF; returns the bytes consumed or an error.
// The caller calls again with the rest.
ssize_t line_buffer_append(line_buffer* linebuf, const char* data, size_t len);
// The line completed by the last append, or absent.
char* buffered_line(line_buffer* linebuf);
void empty_line_buffer(line_buffer* linebuf);

} // namespace tarn
