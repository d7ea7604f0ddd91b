#pragma once
// The deterministic random bit generator (NIST SP 800-90A section 9): HMAC_DRBG with
// SHA-256, seeded from the health-tested noise source.
#include "crypto/hmac_drbg.h"

namespace tarn {

constexpr unsigned DRBG_INSTANTIATE_SAMPLES = 147;
constexpr size_t DRBG_INSTANTIATE_CONDITIONED = 48;
constexpr unsigned DRBG_RESEED_SAMPLES = 98;
constexpr size_t DRBG_SEED_LEN = 32;
constexpr size_t DRBG_MAX_REQUEST = 65535;
constexpr uint64_t DRBG_MAX_INPUT = 0xffffffff; // personalisation or additional input

struct drbg_state {
	hmac_drbg_state internal;
	uint32_t reseed_required;
	uint32_t valid;
};

constexpr unsigned DRBG_ERROR_OBJECT = error_object(platform_object::drbg);
constexpr int EINVAL_DRBG = make_error(EINVAL, DRBG_ERROR_OBJECT);
constexpr int ERANGE_DRBG = make_error(ERANGE, DRBG_ERROR_OBJECT);
static_assert(EINVAL_DRBG == -0x1c25e082);
static_assert(ERANGE_DRBG == -0x4625e085);

int drbg_instantiate(drbg_state* state, const void* personal, size_t len);
int drbg_reseed(drbg_state* state, const void* additional, size_t len);
int drbg_generate(drbg_state* state, const void* additional, size_t additional_len, int prediction_resist, void* out,
		  size_t len);
// Wipes the whole state; it is invalid afterwards.
void drbg_uninstantiate(drbg_state* state);

} // namespace tarn
