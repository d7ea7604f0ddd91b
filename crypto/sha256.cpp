// SHA-256: a 64-word schedule and 64 rounds over big-endian words.
#include "crypto/sha256.h"
#include "crypto/bytes.h"
#include "crypto/md_block.h"
#include "libc/string.h"
#include "support/endian.h"

namespace tarn {

namespace {

// The output length is kept per context, so variants that differ only in start state and length
// can share the update and final steps.
struct sha256_context {
	md_buffer buf;
	uint64_t digestsize;
	uint32_t state[8];
};
// 72 bytes of buffer, 8 of length and 32 of state make 112; the length falls on a multiple of
// eight, so no gap appears.
static_assert(sizeof(sha256_context) == SHA256_CTX_SIZE);

// One constant per round, so that rounds differ even when their schedule words are equal.
constexpr uint32_t sha256_k[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The start state of SHA-256 itself; a variant passes its own to sha256_family_init.
constexpr uint32_t sha256_iv[8] = {
	0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

void sha256_compress(void* state, const uint8_t* blocks, size_t nblocks) {
	using crypto_bytes::ror32;
	auto* h = static_cast<uint32_t*>(state);
	for (; nblocks--; blocks += SHA256_BLOCK_SIZE) {
		uint32_t w[64];
		for (unsigned i = 0; i < 16; i++)
			w[i] = get_be32(blocks + 4 * i);
		// Word 16 is built from words 0, 1, 9 and 14, all of them ready by then.
		for (unsigned i = 16; i < 64; i++) {
			// The last term is a plain shift, not a rotation, so its low three bits are dropped.
			uint32_t s0 = ror32(w[i - 15], 7) ^ ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
			uint32_t s1 = ror32(w[i - 2], 17) ^ ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
			w[i] = w[i - 16] + s0 + w[i - 7] + s1;
		}
		uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
		for (unsigned i = 0; i < 64; i++) {
			// The term with g takes f where a bit of e is 1 and g where it is 0.
			uint32_t t1 = hh + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + (g ^ (e & (f ^ g))) +
				      sha256_k[i] + w[i];
			// The last term is the bitwise majority of a, b and c.
			uint32_t t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) | (c & (a | b)));
			hh = g;
			g = f;
			f = e;
			// Needs the old d, so it must come before d is overwritten; the whole shift runs from
			// hh back to a for the same reason.
			e = d + t1;
			d = c;
			c = b;
			b = a;
			a = t1 + t2;
		}
		// The additions wrap modulo 2^32, as the algorithm requires.
		h[0] += a;
		h[1] += b;
		h[2] += c;
		h[3] += d;
		h[4] += e;
		h[5] += f;
		h[6] += g;
		h[7] += hh;
	}
}

void sha256_init(void* ctx) { sha256_family_init(ctx, sha256_iv, SHA256_DIGEST_SIZE); }

void sha256_update(void* ctx, const void* data, size_t len) {
	auto* c = static_cast<sha256_context*>(ctx);
	md_update(&c->buf, c->state, sha256_compress, data, len);
}

void sha256_final(void* ctx, void* out) {
	auto* c = static_cast<sha256_context*>(ctx);
	md_pad(&c->buf, c->state, sha256_compress, true);
	// The full state is laid out here first, because a variant may want fewer bytes and out need
	// only hold digestsize of them.
	uint8_t digest[SHA256_DIGEST_SIZE];
	for (unsigned i = 0; i < 8; i++)
		put_be32(digest + 4 * i, c->state[i]);
	memcpy(out, digest, c->digestsize);
}

} // namespace

void sha256_family_init(void* ctx, const uint32_t init[8], size_t digestsize) {
	auto* c = static_cast<sha256_context*>(ctx);
	c->buf.count = 0;
	// The cap keeps the copy in sha256_final within its 32-byte buffer.
	c->digestsize = digestsize < SHA256_DIGEST_SIZE ? digestsize : SHA256_DIGEST_SIZE;
	for (unsigned i = 0; i < 8; i++)
		c->state[i] = init[i];
}

const digest_algorithm sha256_algorithm = {
	"sha256", SHA256_CTX_SIZE, SHA256_BLOCK_SIZE, SHA256_DIGEST_SIZE, sha256_init, sha256_update, sha256_final,
};

} // namespace tarn
