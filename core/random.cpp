// The small pseudo-random generator for identifiers: L'Ecuyer's multiplicative
// congruential step, computed without overflow by Schrage's method.
#include "core/timer.h"

namespace tarn {

namespace {
constexpr int32_t modulus = 2147483563;
constexpr int32_t multiplier = 40014;
constexpr int32_t quotient = 53668;  // modulus / multiplier
constexpr int32_t remainder = 12211; // modulus % multiplier
static_assert(quotient == modulus / multiplier && remainder == modulus % multiplier);

int32_t seed; // 0: not seeded yet
} // namespace

void srandom(unsigned int new_seed) {
	seed = static_cast<int32_t>(new_seed);
	// A seed that is a multiple of the modulus would stick the generator at 0.
	if (seed % modulus == 0)
		seed = 4;
}

long random() {
	if (!seed)
		srandom(static_cast<unsigned int>(currticks()));
	seed = multiplier * (seed % quotient) - remainder * (seed / quotient);
	if (seed < 0)
		seed += modulus;
	return seed;
}

} // namespace tarn
