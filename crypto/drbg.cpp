/*
 * Runs HMAC_DRBG over SHA-256 behind a state that records whether it may be used. Instantiating
 * gathers entropy and marks the state valid; reseed and generate refuse one that is not. Generate
 * reseeds on its own when prediction resistance is asked for or the core reports itself stale.
 */
#include "crypto/drbg.h"
#include "crypto/entropy.h"
#include "crypto/hash_df.h"
#include "crypto/sha256.h"
#include "libc/string.h"

namespace tarn {

namespace {
const digest_algorithm* const drbg_digest = &sha256_algorithm;
} // namespace

int drbg_instantiate(drbg_state* state, const void* personal, size_t len) {
	// Wiping first means that a failed call leaves the state invalid, even if it was in use
	// before.
	drbg_uninstantiate(state);
	if (len > DRBG_MAX_INPUT)
		return ERANGE_DRBG;
	uint8_t conditioned[DRBG_INSTANTIATE_CONDITIONED];
	uint8_t entropy[DRBG_SEED_LEN];
	int rc = get_entropy_input(DRBG_INSTANTIATE_SAMPLES, conditioned, sizeof(conditioned));
	if (rc == 0) {
		hash_df(drbg_digest, conditioned, sizeof(conditioned), entropy, sizeof(entropy));
		hmac_drbg_instantiate(drbg_digest, &state->internal, entropy, sizeof(entropy), personal, len);
		state->reseed_required = 0;
		state->valid = 1;
	}
	memzero_explicit(conditioned, sizeof(conditioned));
	memzero_explicit(entropy, sizeof(entropy));
	return rc;
}

int drbg_reseed(drbg_state* state, const void* additional, size_t len) {
	if (!state->valid)
		return EINVAL_DRBG;
	if (len > DRBG_MAX_INPUT)
		return ERANGE_DRBG;
	uint8_t entropy[DRBG_SEED_LEN];
	int rc = get_entropy_input(DRBG_RESEED_SAMPLES, entropy, sizeof(entropy));
	if (rc == 0)
		hmac_drbg_reseed(drbg_digest, &state->internal, entropy, sizeof(entropy), additional, len);
	memzero_explicit(entropy, sizeof(entropy));
	return rc;
}

int drbg_generate(drbg_state* state, const void* additional, size_t additional_len, int prediction_resist, void* out,
		  size_t len) {
	if (!state->valid)
		return EINVAL_DRBG;
	if (len > DRBG_MAX_REQUEST || additional_len > DRBG_MAX_INPUT)
		return ERANGE_DRBG;
	state->reseed_required = 0;
	// A fresh reseed always allows the next generate, so two passes suffice.
	for (unsigned pass = 0; pass < 2; pass++) {
		if (state->reseed_required || prediction_resist) {
			if (int rc = drbg_reseed(state, additional, additional_len); rc != 0)
				return rc;
			state->reseed_required = 0;
			// The reseed has met the request and absorbed the additional input, so neither may be
			// applied again by the generate below or by a second pass.
			prediction_resist = 0;
			additional = nullptr;
			additional_len = 0;
		}
		int rc = hmac_drbg_generate(drbg_digest, &state->internal, additional, additional_len, out, len);
		if (rc != ESTALE_HMAC_DRBG)
			return rc;
		// A stale core in pass 0 has this flag set, so pass 1 reseeds and then repeats the
		// request.
		state->reseed_required = 1;
	}
	return ESTALE_HMAC_DRBG;
}

void drbg_uninstantiate(drbg_state* state) { memzero_explicit(state, sizeof(*state)); }

} // namespace tarn
