/*
 * Computes a keyed hash in two passes over one context: hmac_init feeds the padded key, the caller
 * adds data, and hmac_final hashes that result again behind a differently padded key. The key is
 * needed at both ends, so the caller must keep it and its length between them.
 */
#include "crypto/hmac.h"
#include "libc/string.h"

namespace tarn {

namespace {

void hmac_reduce(const digest_algorithm* digest, void* key, size_t* key_len) {
	if (*key_len > digest->blocksize)
		*key_len = hmac_reduce_key(digest, key, key, *key_len);
}

// Starts `ctx` with the key block XORed with `pad`.
void hmac_start(const digest_algorithm* digest, void* ctx, const void* key, size_t key_len, uint8_t pad) {
	uint8_t block[DIGEST_BLOCK_MAX];
	memset(block, 0, digest->blocksize);
	memcpy(block, key, key_len);
	for (size_t i = 0; i < digest->blocksize; i++)
		block[i] ^= pad;
	digest->init(ctx);
	digest->update(ctx, block, digest->blocksize);
	memzero_explicit(block, sizeof(block));
}

} // namespace

void hmac_init(const digest_algorithm* digest, void* ctx, void* key, size_t* key_len) {
	hmac_reduce(digest, key, key_len);
	hmac_start(digest, ctx, key, *key_len, 0x36);
}

void hmac_final(const digest_algorithm* digest, void* ctx, void* key, size_t* key_len, void* hmac) {
	hmac_reduce(digest, key, key_len);
	digest->final(ctx, hmac);
	// The context can be restarted because the inner digest already sits in hmac, which the outer
	// pass reads and then overwrites.
	hmac_start(digest, ctx, key, *key_len, 0x5c);
	digest->update(ctx, hmac, digest->digestsize);
	digest->final(ctx, hmac);
}

size_t hmac_reduce_key(const digest_algorithm* digest, void* out, const void* key, size_t key_len) {
	if (key_len <= digest->blocksize) {
		memcpy(out, key, key_len);
		return key_len;
	}
	digest_context ctx;
	digest->init(ctx);
	digest->update(ctx, key, key_len);
	// Written only after the whole key is read, so out may be the key's own buffer, as in
	// hmac_reduce.
	digest->final(ctx, out);
	return digest->digestsize;
}

} // namespace tarn
