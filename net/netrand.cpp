// Unguessable identifiers for the transports.
#include "net/netrand.h"
#include "core/timer.h"
#include "crypto/entropy.h"
#include "crypto/rbg.h"

namespace tarn {

namespace {

bool seeded;

// Raw noise samples folded into a seed. The health-tested path belongs to the random
// bit generator; this only has to keep the seed away from the tick count.
void seed_from_noise() {
	uint32_t seed = 2166136261u ^ static_cast<uint32_t>(currticks());
	const entropy_source* source = entropy_noise;
	if (source && source->enable && source->get_noise && source->enable() == 0) {
		for (unsigned i = 0; i < 32; i++) {
			uint8_t noise = 0;
			if (source->get_noise(&noise) != 0)
				break;
			seed = (seed ^ noise) * 16777619u;
			seed ^= seed >> 13;
		}
		if (source->disable)
			source->disable();
	}
	srandom(seed);
	seeded = true;
}

} // namespace

uint32_t net_random_u32() {
	if (!rbg.valid && !seeded)
		seed_from_noise();
	return rbg_random_u32();
}

void net_random_reseed() { srandom(net_random_u32()); }

} // namespace tarn
