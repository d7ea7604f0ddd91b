#pragma once
// Entropy for the random bit generator: samples of the platform noise source, each
// passed through a repetition-count and an adaptive-proportion health test, then
// conditioned through Hash_df with SHA-256.
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

constexpr unsigned ENTROPY_ERROR_OBJECT = error_object(platform_object::entropy);
constexpr int EPIPE_REPETITION_COUNT = make_error(EPIPE, ENTROPY_ERROR_OBJECT, 1);
constexpr int EPIPE_ADAPTIVE_PROPORTION = make_error(EPIPE, ENTROPY_ERROR_OBJECT, 2);
constexpr int ERANGE_ENTROPY = make_error(ERANGE, ENTROPY_ERROR_OBJECT, 3);
static_assert(EPIPE_REPETITION_COUNT == -0x4226e195);
static_assert(EPIPE_ADAPTIVE_PROPORTION == -0x4226e295);

constexpr unsigned ENTROPY_STARTUP_SAMPLES = 51;
constexpr unsigned ENTROPY_REPETITION_CUTOFF = 23; // a longer run of one value fails
constexpr unsigned ENTROPY_PROPORTION_WINDOW = 64; // samples after the window's first
constexpr unsigned ENTROPY_PROPORTION_CUTOFF = 51; // more repeats of the first fail
constexpr size_t ENTROPY_MAX_LEN = 64;

// A noise source: the platform's, unless a test puts its own in place.
struct entropy_source {
	int (*enable)();
	int (*get_noise)(uint8_t* noise);
	void (*disable)();
};
extern const entropy_source platform_entropy_source;
extern const entropy_source* entropy_noise;

// Takes `samples` tested samples and folds them into `len` (at most ENTROPY_MAX_LEN)
// bytes at `out`. A health-test or noise-source failure is latched for the rest of the
// run: every later call returns it.
int get_entropy_input(unsigned samples, void* out, size_t len);

// Starts the health tests afresh, as at the beginning of a run.
void entropy_reset();

} // namespace tarn
