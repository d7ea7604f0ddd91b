#pragma once
// A noise source for tests: a varying byte stream by default; tests can make it stuck,
// patterned or failing, and count how it was used. Tests put it in place with
// `entropy_noise = &test_entropy_source`.
#include "crypto/entropy.h"

namespace tarn {

struct test_noise_state {
	// Produces the next noise byte: 0 or an error number. Null: the default stream.
	int (*source)(uint8_t* noise);
	int enable_result; // what enable answers
	unsigned enables, disables, samples;
};
extern test_noise_state test_noise;
extern const entropy_source test_entropy_source;

// Back to the default stream with counts cleared.
void test_noise_reset();

} // namespace tarn
