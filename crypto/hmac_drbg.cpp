/*
 * Produces random bytes from a secret key and a value V by running HMAC over them repeatedly.
 * Instantiation sets fixed starting contents and goes through reseeding, which mixes in entropy
 * and restarts the request count. Generation emits successive values of V, then updates both
 * secrets so that the state left behind does not reveal earlier output.
 */
#include "crypto/hmac_drbg.h"
#include "crypto/bytes.h"
#include "crypto/hmac.h"
#include "libc/string.h"

namespace tarn {

namespace {

// Lies outside the byte range, so a separator of 0x00 still counts as present.
constexpr int NO_DATA = -1;

// out = HMAC(Key, V) or, with a separator byte, HMAC(Key, V || sep || a || b); `out` may
// be the key or V itself.
void drbg_hmac(const digest_algorithm* digest, hmac_drbg_state* state, uint8_t* out, int sep = NO_DATA,
	       const void* a = nullptr, size_t alen = 0, const void* b = nullptr, size_t blen = 0) {
	digest_context ctx;
	uint8_t key[HMAC_DRBG_MAX_OUTLEN];
	size_t klen = digest->digestsize;
	// hmac_init takes a writable key, so it gets a copy.
	memcpy(key, state->key, klen);
	hmac_init(digest, ctx, key, &klen);
	hmac_update(digest, ctx, state->value, digest->digestsize);
	if (sep != NO_DATA) {
		uint8_t s = static_cast<uint8_t>(sep);
		hmac_update(digest, ctx, &s, 1);
		hmac_update(digest, ctx, a, alen);
		hmac_update(digest, ctx, b, blen);
	}
	uint8_t result[HMAC_DRBG_MAX_OUTLEN];
	hmac_final(digest, ctx, key, &klen, result);
	memcpy(out, result, digest->digestsize);
	memzero_explicit(key, sizeof(key));
	memzero_explicit(result, sizeof(result));
}

// The update function over the provided data a || b.
void drbg_update(const digest_algorithm* digest, hmac_drbg_state* state, const void* a, size_t alen, const void* b,
		 size_t blen) {
	drbg_hmac(digest, state, state->key, 0x00, a, alen, b, blen);
	// V is recomputed under the key just replaced, so these two steps cannot be swapped.
	drbg_hmac(digest, state, state->value);
	// Without provided data one pass is enough; otherwise a second pass with separator 0x01 mixes
	// the data in again.
	if (!alen && !blen)
		return;
	drbg_hmac(digest, state, state->key, 0x01, a, alen, b, blen);
	drbg_hmac(digest, state, state->value);
}

} // namespace

void hmac_drbg_instantiate(const digest_algorithm* digest, hmac_drbg_state* state, const void* entropy,
			   size_t entropy_len, const void* personal, size_t personal_len) {
	memset(state->key, 0x00, sizeof(state->key));
	memset(state->value, 0x01, sizeof(state->value));
	hmac_drbg_reseed(digest, state, entropy, entropy_len, personal, personal_len);
}

void hmac_drbg_reseed(const digest_algorithm* digest, hmac_drbg_state* state, const void* entropy, size_t entropy_len,
		      const void* additional, size_t additional_len) {
	drbg_update(digest, state, entropy, entropy_len, additional, additional_len);
	state->reseed_counter = 1;
}

int hmac_drbg_generate(const digest_algorithm* digest, hmac_drbg_state* state, const void* additional,
		       size_t additional_len, void* out, size_t len) {
	// Counting starts at 1, so 1024 requests succeed after a seeding and the next is refused with
	// the state untouched.
	if (state->reseed_counter > HMAC_DRBG_RESEED_INTERVAL)
		return ESTALE_HMAC_DRBG;
	if (additional_len)
		drbg_update(digest, state, additional, additional_len, nullptr, 0);
	auto* o = static_cast<uint8_t*>(out);
	while (len) {
		// Each block is the HMAC of the one before it, so V must keep the full block even when the
		// output takes only part.
		drbg_hmac(digest, state, state->value);
		crypto_bytes::append_output(&o, &len, state->value, digest->digestsize);
	}
	drbg_update(digest, state, additional, additional_len, nullptr, 0);
	state->reseed_counter++;
	return 0;
}

} // namespace tarn
