// A noise source that tests control, for the host build.
#include "tests/platform/test_noise.h"

namespace tarn {

test_noise_state test_noise;

namespace {
uint32_t noise_seed = 0x2545f491;

// A xorshift stream: varied enough to pass every health test.
int default_noise(uint8_t* noise) {
	noise_seed ^= noise_seed << 13;
	noise_seed ^= noise_seed >> 17;
	noise_seed ^= noise_seed << 5;
	*noise = static_cast<uint8_t>(noise_seed >> 24);
	return 0;
}

int test_enable() {
	test_noise.enables++;
	return test_noise.enable_result;
}

int test_get_noise(uint8_t* noise) {
	test_noise.samples++;
	return test_noise.source ? test_noise.source(noise) : default_noise(noise);
}

void test_disable() { test_noise.disables++; }
} // namespace

const entropy_source test_entropy_source = {test_enable, test_get_noise, test_disable};

void test_noise_reset() { test_noise = test_noise_state{}; }

} // namespace tarn
