/*
 * A request turns the noise source on, draws samples one at a time through the tests, and XORs a
 * hash of each into the caller's buffer before turning the source off. Test progress, the sample
 * counter and the first failure sit in one shared record that outlasts the request. Once a failure
 * is latched, only entropy_reset lets sampling start again.
 */
#include "crypto/entropy.h"
#include "crypto/hash_df.h"
#include "crypto/sha256.h"
#include "core/platform.h"
#include "libc/string.h"

namespace tarn {

const entropy_source platform_entropy_source = {efi_entropy_enable, efi_get_noise, efi_entropy_disable};
const entropy_source* entropy_noise = &platform_entropy_source;

namespace {

struct entropy_health {
	unsigned startup_count;
	uint8_t repetition_sample;
	unsigned repetition_run;
	unsigned proportion_position;
	uint8_t proportion_sample;
	unsigned proportion_count;
	int latched; // 0, or the failure of an earlier sample
	uint32_t counter;
};

// Starting the position at the window length makes the very first sample open a new window.
constexpr entropy_health fresh_health = {0, 0, 0, ENTROPY_PROPORTION_WINDOW, 0, 0, 0, 0};
entropy_health health = fresh_health;

int tested_sample(uint8_t* out) {
	if (health.latched)
		return health.latched;
	uint8_t sample;
	if (int rc = entropy_noise->get_noise(&sample); rc != 0)
		return health.latched = rc;

	if (health.repetition_run && sample == health.repetition_sample) {
		// The run includes its first sample, so with a cutoff of 23 the 24th equal sample in a row
		// fails.
		if (++health.repetition_run > ENTROPY_REPETITION_CUTOFF)
			return health.latched = EPIPE_REPETITION_COUNT;
	} else {
		health.repetition_sample = sample;
		health.repetition_run = 1;
	}

	if (health.proportion_position == ENTROPY_PROPORTION_WINDOW) {
		health.proportion_sample = sample;
		health.proportion_position = 0;
		health.proportion_count = 0;
	} else {
		health.proportion_position++;
		if (sample == health.proportion_sample && ++health.proportion_count > ENTROPY_PROPORTION_CUTOFF)
			return health.latched = EPIPE_ADAPTIVE_PROPORTION;
	}

	*out = sample;
	return 0;
}

int collect(unsigned samples, uint8_t* out, size_t len) {
	uint8_t sample;
	// These samples are tested and dropped; later requests skip this loop because the count
	// persists.
	while (health.startup_count < ENTROPY_STARTUP_SAMPLES) {
		if (int rc = tested_sample(&sample); rc != 0)
			return rc;
		health.startup_count++;
	}
	memset(out, 0, len);
	uint8_t input[5];
	uint8_t folded[ENTROPY_MAX_LEN];
	int rc = 0;
	for (unsigned n = 0; n < samples; n++) {
		if ((rc = tested_sample(&sample)) != 0)
			break;
		// Without a changing number, two equal samples would hash alike and cancel out under the
		// XOR.
		health.counter++;
		memcpy(input, &health.counter, 4);
		input[4] = sample;
		hash_df(&sha256_algorithm, input, sizeof(input), folded, len);
		for (size_t i = 0; i < len; i++)
			out[i] ^= folded[i];
	}
	memzero_explicit(input, sizeof(input));
	memzero_explicit(folded, sizeof(folded));
	return rc;
}

} // namespace

int get_entropy_input(unsigned samples, void* out, size_t len) {
	if (len > ENTROPY_MAX_LEN)
		return ERANGE_ENTROPY;
	if (int rc = entropy_noise->enable(); rc != 0)
		return rc;
	int rc = collect(samples, static_cast<uint8_t*>(out), len);
	entropy_noise->disable();
	// A failed call leaves no partly gathered bytes with the caller.
	if (rc)
		memzero_explicit(out, len);
	return rc;
}

void entropy_reset() { health = fresh_health; }

} // namespace tarn
