// Noise for the host build: the test source, and the platform's noise calls for as long
// as no firmware layer in this build supplies them (its definitions take precedence).
#include "tests/platform/test_noise.h"
#include "efi/efi_entropy.h"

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

__attribute__((weak)) int efi_entropy_enable() { return 0; }
__attribute__((weak)) int efi_get_noise(uint8_t* noise) { return default_noise(noise); }
__attribute__((weak)) void efi_entropy_disable() {}

} // namespace tarn
