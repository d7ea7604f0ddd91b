#pragma once
// Base64 with the standard alphabet and "=" padding.
#include "support/types.h"

namespace tarn {

// The encoded length of `len` raw bytes, without the NUL.
constexpr size_t base64_encoded_len(size_t len) { return ((len + 2) / 3) * 4; }
// The largest decoded length of a text of `len` characters.
constexpr size_t base64_decoded_max_len(size_t len) { return ((len + 3) / 4) * 3; }

// Writes at most `buflen` bytes, always NUL-terminated within them when `buflen` > 0;
// returns the full text length.
size_t base64_encode(const void* raw, size_t len, char* buf, size_t buflen);
// Skips white space; returns the byte count (bytes past `len` counted, not written)
// or an error. `buf` is zero-filled first.
int base64_decode(const char* text, void* buf, size_t len);

} // namespace tarn
