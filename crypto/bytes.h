#pragma once
// Byte-order loads and stores for the digests and ciphers: any alignment, no aliasing
// questions, and compiled to single moves in both builds.
#include "libc/string.h"
#include "support/types.h"

namespace tarn::crypto_bytes {

inline uint32_t load_le32(const void* p) {
	uint32_t v;
	__builtin_memcpy(&v, p, 4);
	return v;
}
inline uint32_t load_be32(const void* p) { return __builtin_bswap32(load_le32(p)); }
inline void store_le32(void* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }
inline void store_be32(void* p, uint32_t v) { store_le32(p, __builtin_bswap32(v)); }
inline void store_le64(void* p, uint64_t v) { __builtin_memcpy(p, &v, 8); }
inline void store_be64(void* p, uint64_t v) { store_le64(p, __builtin_bswap64(v)); }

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
