#pragma once
// Identifiers that must not be guessable (TCP initial sequence numbers and ephemeral
// ports, DNS query ids).
#include "support/types.h"

namespace tarn {

// From the random bit generator once it is instantiated; before that from the small
// generator, seeded once from the platform's noise source rather than the tick count.
uint32_t net_random_u32();

// Reseeds the small generator from net_random_u32(), for code that draws from random()
// (port binding) on behalf of a caller that needs unguessable values.
void net_random_reseed();

} // namespace tarn
