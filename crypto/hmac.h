#pragma once
// HMAC (RFC 2104) over any digest. The caller holds a digest context and passes the
// key and its length by reference to both ends: a key longer than the digest's block
// is replaced in the caller's buffer by its digest, and stays reduced.
#include "crypto/crypto.h"

namespace tarn {

void hmac_init(const digest_algorithm* digest, void* ctx, void* key, size_t* key_len);
inline void hmac_update(const digest_algorithm* digest, void* ctx, const void* data, size_t len) {
	digest->update(ctx, data, len);
}
// Writes digestsize bytes to `hmac`.
void hmac_final(const digest_algorithm* digest, void* ctx, void* key, size_t* key_len, void* hmac);

// Copies a read-only key into `out` (DIGEST_BLOCK_MAX bytes) as HMAC would use it:
// the key itself, or its digest when it is longer than a block. Returns its length.
size_t hmac_reduce_key(const digest_algorithm* digest, void* out, const void* key, size_t key_len);

} // namespace tarn
