#pragma once
// What the digests and ciphers share besides byte order (support/endian.h): cut output
// and rotations.
#include "libc/string.h"
#include "support/types.h"

namespace tarn::crypto_bytes {

// Output made of whole blocks with the last one cut: appends up to `n` bytes of
// `block` at *out and moves on.
inline void append_output(uint8_t** out, size_t* left, const void* block, size_t n) {
	if (n > *left)
		n = *left;
	memcpy(*out, block, n);
	*out += n;
	*left -= n;
}

inline uint32_t rol32(uint32_t v, unsigned n) { return (v << n) | (v >> ((32 - n) & 31)); }
inline uint32_t ror32(uint32_t v, unsigned n) { return (v >> n) | (v << ((32 - n) & 31)); }

} // namespace tarn::crypto_bytes
