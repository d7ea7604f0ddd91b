/*
 * Derives a key in 20-byte blocks, each the XOR of a chain of HMACs keyed by the passphrase. A
 * chain starts from the salt and the block's number, and every later link hashes the one before. A
 * 32-byte key needs two full chains, the second cut to 12 bytes.
 */
#include "crypto/pbkdf2.h"
#include "crypto/bytes.h"
#include "crypto/hmac.h"
#include "crypto/sha1.h"
#include "libc/string.h"
#include "support/endian.h"

namespace tarn {

void pbkdf2_sha1(const void* passphrase, size_t pass_len, const void* salt, size_t salt_len, int iterations, void* key,
		 size_t key_len) {
	const digest_algorithm* d = &sha1_algorithm;
	uint8_t p[DIGEST_BLOCK_MAX];
	// Reduced once into a private copy, so the HMAC calls below find it short enough and leave it
	// alone.
	size_t plen = hmac_reduce_key(d, p, passphrase, pass_len);
	digest_context ctx;
	uint8_t u[SHA1_DIGEST_SIZE], t[SHA1_DIGEST_SIZE];
	auto* out = static_cast<uint8_t*>(key);
	for (uint32_t block = 1; key_len; block++) {
		memset(t, 0, sizeof(t));
		for (int iter = 0; iter < iterations; iter++) {
			hmac_init(d, ctx, p, &plen);
			if (iter == 0) {
				uint8_t index[4];
				put_be32(index, block);
				hmac_update(d, ctx, salt, salt_len);
				hmac_update(d, ctx, index, sizeof(index));
			} else {
				hmac_update(d, ctx, u, sizeof(u));
			}
			hmac_final(d, ctx, p, &plen, u);
			for (size_t i = 0; i < sizeof(t); i++)
				t[i] ^= u[i];
		}
		crypto_bytes::append_output(&out, &key_len, t, sizeof(t));
	}
	memzero_explicit(p, sizeof(p));
	memzero_explicit(u, sizeof(u));
	memzero_explicit(t, sizeof(t));
}

} // namespace tarn
