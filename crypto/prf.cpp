/*
 * Builds the output from 20-byte HMAC blocks whose inputs differ only in the last byte, the
 * counter. A 48-byte request takes three blocks, the last cut to 8.
 */
#include "crypto/prf.h"
#include "crypto/bytes.h"
#include "crypto/hmac.h"
#include "crypto/sha1.h"
#include "libc/string.h"

namespace tarn {

void prf_sha1(const void* key, size_t key_len, const char* label, const void* data, size_t data_len, void* out,
	      size_t out_len) {
	const digest_algorithm* d = &sha1_algorithm;
	// HMAC may rewrite its key, so it works on a copy.
	uint8_t k[DIGEST_BLOCK_MAX];
	size_t klen = hmac_reduce_key(d, k, key, key_len);
	digest_context ctx;
	uint8_t block[SHA1_DIGEST_SIZE];
	auto* o = static_cast<uint8_t*>(out);
	for (uint8_t counter = 0; out_len; counter++) {
		hmac_init(d, ctx, k, &klen);
		// The extra byte is the string's terminating zero, which separates label from data.
		hmac_update(d, ctx, label, strlen(label) + 1);
		hmac_update(d, ctx, data, data_len);
		hmac_update(d, ctx, &counter, 1);
		hmac_final(d, ctx, k, &klen, block);
		// Advances the output and lowers out_len, which is what ends the loop.
		crypto_bytes::append_output(&o, &out_len, block, sizeof(block));
	}
	memzero_explicit(k, sizeof(k));
	memzero_explicit(block, sizeof(block));
}

} // namespace tarn
