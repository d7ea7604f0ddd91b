// MD5: four rounds of sixteen steps over little-endian words.
#include "crypto/md5.h"
#include "crypto/bytes.h"
#include "crypto/md_block.h"
#include "support/endian.h"

namespace tarn {

namespace {

struct md5_context {
	md_buffer buf;
	uint32_t state[4];
};
// The buffer's 72 bytes and the 16 of state make 88, the size announced to callers who supply the
// storage.
static_assert(sizeof(md5_context) == MD5_CTX_SIZE);

// The sine-derived additive constants, one per step.
constexpr uint32_t md5_k[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Per-round shift amounts, four per round.
constexpr uint8_t md5_r[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Each block is mixed into working copies of the state, which are then added back, so the result
// depends on all earlier blocks in order.
void md5_compress(void* state, const uint8_t* blocks, size_t nblocks) {
	auto* h = static_cast<uint32_t*>(state);
	for (; nblocks--; blocks += MD5_BLOCK_SIZE) {
		uint32_t w[16];
		for (unsigned i = 0; i < 16; i++)
			w[i] = get_le32(blocks + 4 * i);
		uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
		for (unsigned i = 0; i < 64; i++) {
			uint32_t f;
			unsigned g;
			switch (i / 16) {
			case 0:
				// Takes c where a bit of b is 1 and d where it is 0.
				f = d ^ (b & (c ^ d));
				g = i;
				break;
			case 1:
				// The same choice with d as the selector: b where its bit is 1, c where it is 0.
				f = c ^ (d & (b ^ c));
				// May exceed 15, as the lookup below reduces it: step 19 gives 96, which is word
				// 0.
				g = 5 * i + 1;
				break;
			case 2:
				f = b ^ c ^ d;
				g = 3 * i + 5;
				break;
			default:
				f = c ^ (b | ~d);
				g = 7 * i;
				break;
			}
			// The old d becomes the next a, but the old a is still needed in the sum, so d waits
			// in t.
			uint32_t t = d;
			d = c;
			c = b;
			// c already holds the old b, so b can change in place. Step 17 reads row 1, column 1
			// of the shift table and rotates by 9.
			b += crypto_bytes::rol32(a + f + md5_k[i] + w[g % 16], md5_r[i / 16][i % 4]);
			a = t;
		}
		h[0] += a;
		h[1] += b;
		h[2] += c;
		h[3] += d;
	}
}

void md5_init(void* ctx) {
	auto* c = static_cast<md5_context*>(ctx);
	// A zero count also empties the buffer, since the fill level is derived from it; the block
	// bytes need no clearing.
	c->buf.count = 0;
	c->state[0] = 0x67452301;
	c->state[1] = 0xefcdab89;
	c->state[2] = 0x98badcfe;
	c->state[3] = 0x10325476;
}

void md5_update(void* ctx, const void* data, size_t len) {
	auto* c = static_cast<md5_context*>(ctx);
	md_update(&c->buf, c->state, md5_compress, data, len);
}

void md5_final(void* ctx, void* out) {
	auto* c = static_cast<md5_context*>(ctx);
	// Padding ends exactly on a block boundary, so the state is complete when it is written out.
	// The context needs md5_init before it can take another message.
	md_pad(&c->buf, c->state, md5_compress, false);
	for (unsigned i = 0; i < 4; i++)
		put_le32(static_cast<uint8_t*>(out) + 4 * i, c->state[i]);
}

} // namespace

const digest_algorithm md5_algorithm = {
	"md5", MD5_CTX_SIZE, MD5_BLOCK_SIZE, MD5_DIGEST_SIZE, md5_init, md5_update, md5_final,
};

} // namespace tarn
