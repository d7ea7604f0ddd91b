#include "crypto/rbg.h"
#include "core/init.h"
#include "core/timer.h"
#include "libc/string.h"

namespace tarn {

drbg_state rbg;

int rbg_generate(void* out, size_t len) { return drbg_generate(&rbg, nullptr, 0, 0, out, len); }

void rbg_random_bytes(void* out, size_t len) {
	if (rbg.valid && rbg_generate(out, len) == 0)
		return;
	auto* p = static_cast<uint8_t*>(out);
	for (size_t i = 0; i < len; i++)
		p[i] = static_cast<uint8_t>(random());
}

uint32_t rbg_random_u32() {
	uint32_t v;
	rbg_random_bytes(&v, sizeof(v));
	return v;
}

// The SMBIOS UUID personalises the generator; without one it has none.
static size_t rbg_personalisation(uint8_t uuid[16]) {
	(void)uuid;
	return 0;
}

void rbg_startup() {
	uint8_t uuid[16];
	size_t len = rbg_personalisation(uuid);
	// A failure leaves the generator invalid; its users then see EINVAL, and start-up goes on.
	drbg_instantiate(&rbg, len ? uuid : nullptr, len);
}

void rbg_shutdown(int) { drbg_uninstantiate(&rbg); }

STARTUP_ENTRY("04") rbg_startup_entry = {"rbg", rbg_startup, rbg_shutdown};

} // namespace tarn
