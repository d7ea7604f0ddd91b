#pragma once
// HMAC_DRBG (NIST SP 800-90A section 10.1.2) over any digest of at most 64 bytes.
#include "core/errno.h"
#include "crypto/crypto.h"

namespace tarn {

constexpr size_t HMAC_DRBG_MAX_OUTLEN = 64;
// Generate requests allowed between reseeds.
constexpr uint32_t HMAC_DRBG_RESEED_INTERVAL = 1024;

struct hmac_drbg_state {
	uint8_t value[HMAC_DRBG_MAX_OUTLEN]; // V: only the digest's size is used
	uint8_t key[HMAC_DRBG_MAX_OUTLEN];
	uint32_t reseed_counter;
};

constexpr int ESTALE_HMAC_DRBG = make_error(ESTALE, error_object(platform_object::hmac_drbg));
static_assert(ESTALE_HMAC_DRBG == -0x4a24e098);

// `entropy` is the entropy input followed by the nonce, if any.
void hmac_drbg_instantiate(const digest_algorithm* digest, hmac_drbg_state* state, const void* entropy,
			   size_t entropy_len, const void* personal, size_t personal_len);
void hmac_drbg_reseed(const digest_algorithm* digest, hmac_drbg_state* state, const void* entropy, size_t entropy_len,
		      const void* additional, size_t additional_len);
// 0, or ESTALE_HMAC_DRBG when the generator must be reseeded first.
int hmac_drbg_generate(const digest_algorithm* digest, hmac_drbg_state* state, const void* additional,
		       size_t additional_len, void* out, size_t len);

} // namespace tarn
