/*
 * Implements the RC4 key schedule and keystream, both behind a cipher_algorithm record and as a
 * one-shot call. The context carries the permutation and both indices from call to call, so
 * successive calls continue one keystream.
 */
#include "crypto/arc4.h"
#include "libc/string.h"

namespace tarn {

namespace {

int arc4_setkey(void* ctx, const void* key, size_t keylen) {
	auto* c = static_cast<arc4_context*>(ctx);
	auto* k = static_cast<const uint8_t*>(key);
	if (!keylen)
		return EINVAL_ARC4_KEY;
	for (unsigned n = 0; n < 256; n++)
		c->state[n] = static_cast<uint8_t>(n);
	uint8_t j = 0;
	for (unsigned n = 0; n < 256; n++) {
		// The sum wraps modulo 256 and the key repeats every keylen bytes. With a key starting 1,
		// 2: n = 0 gives j = 1 and swaps entries 0 and 1, then n = 1 gives j = 1 + 0 + 2 = 3.
		j = static_cast<uint8_t>(j + c->state[n] + k[n % keylen]);
		uint8_t t = c->state[n];
		c->state[n] = c->state[j];
		c->state[j] = t;
	}
	c->i = c->j = 0;
	return 0;
}

// RC4 has no IV input, but cipher_setiv calls this pointer unconditionally.
void arc4_setiv(void*, const void*) {}

// Without a source or a destination the keystream only advances.
void arc4_xor(void* ctx, const void* src, void* dst, size_t len) {
	auto* c = static_cast<arc4_context*>(ctx);
	auto* in = static_cast<const uint8_t*>(src);
	auto* out = static_cast<uint8_t*>(dst);
	uint8_t* s = c->state;
	uint8_t i = static_cast<uint8_t>(c->i), j = static_cast<uint8_t>(c->j);
	for (size_t n = 0; n < len; n++) {
		i++;
		j = static_cast<uint8_t>(j + s[i]);
		uint8_t t = s[i];
		s[i] = s[j];
		s[j] = t;
		if (in && out)
			out[n] = in[n] ^ s[static_cast<uint8_t>(s[i] + s[j])];
	}
	c->i = i;
	c->j = j;
}

} // namespace

const cipher_algorithm arc4_algorithm = {
	"ARC4", ARC4_CTX_SIZE, 1, arc4_setkey, arc4_setiv, arc4_xor, arc4_xor,
};

void arc4_skip(const void* key, size_t keylen, size_t skip, const void* src, void* dst, size_t len) {
	arc4_context ctx;
	if (arc4_setkey(&ctx, key, keylen) == 0) {
		arc4_xor(&ctx, nullptr, nullptr, skip);
		arc4_xor(&ctx, src, dst, len);
	}
	memzero_explicit(&ctx, sizeof(ctx));
}

} // namespace tarn
