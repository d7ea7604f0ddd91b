#pragma once
// Hexadecimal text of byte strings, with an optional separator between bytes.
#include "support/types.h"

namespace tarn {

// Lower-case digits with `separator` (0 for none) between bytes. Writes at most
// `buflen` bytes, NUL-terminated when `buflen` > 0; returns the full text length.
size_t hex_encode(char separator, const void* raw, size_t len, char* buf, size_t buflen);
// Pairs of digits (either case), exactly one `separator` between pairs when nonzero.
// Returns the byte count (bytes past `len` are counted, not written) or an error.
int hex_decode(char separator, const char* text, void* buf, size_t len);

} // namespace tarn
