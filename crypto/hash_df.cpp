/*
 * Concatenates digests of a one-byte block number, the requested length in bits and the input
 * until the output is full. With a 32-byte digest, 48 bytes take two rounds, the second cut to 16.
 */
#include "crypto/hash_df.h"
#include "crypto/bytes.h"
#include "libc/string.h"
#include "support/endian.h"

namespace tarn {

void hash_df(const digest_algorithm* digest, const void* input, size_t input_len, void* out, size_t out_len) {
	uint8_t bits[4];
	// Computed before the loop, which counts out_len down.
	put_be32(bits, static_cast<uint32_t>(out_len * 8));
	digest_context ctx;
	uint8_t block[DIGEST_SIZE_MAX];
	auto* o = static_cast<uint8_t*>(out);
	for (uint8_t counter = 1; out_len; counter++) {
		digest->init(ctx);
		digest->update(ctx, &counter, 1);
		digest->update(ctx, bits, sizeof(bits));
		digest->update(ctx, input, input_len);
		digest->final(ctx, block);
		crypto_bytes::append_output(&o, &out_len, block, digest->digestsize);
	}
	memzero_explicit(block, sizeof(block));
}

} // namespace tarn
