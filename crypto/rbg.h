#pragma once
// The random bit generator: one DRBG for the whole run, instantiated by the "rbg"
// start-up entry (personalised with the SMBIOS UUID) and wiped at shutdown.
#include "crypto/drbg.h"

namespace tarn {

extern drbg_state rbg;

// Secret random bytes (keys, nonces): 0, or the generator's error; nothing else stands
// in for the generator here.
int rbg_generate(void* out, size_t len);

// Bytes for identifiers that must not be guessable (TCP initial sequence numbers and
// ephemeral ports, DNS ids, DHCP transaction ids, CHAP challenges): from the generator
// once it is instantiated, from random() before that or when the generator fails.
void rbg_random_bytes(void* out, size_t len);
uint32_t rbg_random_u32();

void rbg_startup();
void rbg_shutdown(int flags);

} // namespace tarn
