// SHA-1: an 80-word schedule and four groups of twenty steps over big-endian words.
#include "crypto/sha1.h"
#include "crypto/bytes.h"
#include "crypto/md_block.h"
#include "support/endian.h"

namespace tarn {

namespace {

struct sha1_context {
	md_buffer buf;
	uint32_t state[5];
};
// The 72-byte buffer and 20 bytes of state make 92, with no padding between them.
static_assert(sizeof(sha1_context) == SHA1_CTX_SIZE);

void sha1_compress(void* state, const uint8_t* blocks, size_t nblocks) {
	using crypto_bytes::rol32;
	auto* h = static_cast<uint32_t*>(state);
	for (; nblocks--; blocks += SHA1_BLOCK_SIZE) {
		uint32_t w[80];
		for (unsigned i = 0; i < 16; i++)
			w[i] = get_be32(blocks + 4 * i);
		// Word 16 is built from words 13, 8, 2 and 0, so the schedule has to be filled upwards.
		for (unsigned i = 16; i < 80; i++)
			w[i] = rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
		uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
		for (unsigned i = 0; i < 80; i++) {
			uint32_t f, k;
			if (i < 20) {
				// Takes c where a bit of b is 1 and d where it is 0.
				f = d ^ (b & (c ^ d)); // choose
				k = 0x5a827999;
			} else if (i < 40) {
				f = b ^ c ^ d; // parity
				k = 0x6ed9eba1;
			} else if (i < 60) {
				f = (b & c) | (d & (b | c)); // majority
				k = 0x8f1bbcdc;
			} else {
				f = b ^ c ^ d;
				k = 0xca62c1d6;
			}
			// Computed before the shift below, which overwrites the values it reads.
			uint32_t t = rol32(a, 5) + f + e + k + w[i];
			// The shift runs from e back to a so that each value is copied before it is replaced.
			e = d;
			d = c;
			c = rol32(b, 30);
			b = a;
			a = t;
		}
		// Adding to the old state chains this block to those before it.
		h[0] += a;
		h[1] += b;
		h[2] += c;
		h[3] += d;
		h[4] += e;
	}
}

void sha1_init(void* ctx) {
	auto* c = static_cast<sha1_context*>(ctx);
	// The fill level comes from the count, so old block bytes are never read.
	c->buf.count = 0;
	c->state[0] = 0x67452301;
	c->state[1] = 0xefcdab89;
	c->state[2] = 0x98badcfe;
	c->state[3] = 0x10325476;
	c->state[4] = 0xc3d2e1f0;
}

void sha1_update(void* ctx, const void* data, size_t len) {
	auto* c = static_cast<sha1_context*>(ctx);
	md_update(&c->buf, c->state, sha1_compress, data, len);
}

void sha1_final(void* ctx, void* out) {
	auto* c = static_cast<sha1_context*>(ctx);
	// SHA-1 stores the message length big-endian, unlike MD5. Padding compresses the last block,
	// so the state is read only afterwards.
	md_pad(&c->buf, c->state, sha1_compress, true);
	for (unsigned i = 0; i < 5; i++)
		put_be32(static_cast<uint8_t*>(out) + 4 * i, c->state[i]);
}

} // namespace

const digest_algorithm sha1_algorithm = {
	"sha1", SHA1_CTX_SIZE, SHA1_BLOCK_SIZE, SHA1_DIGEST_SIZE, sha1_init, sha1_update, sha1_final,
};

} // namespace tarn
