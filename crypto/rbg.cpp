#include "crypto/rbg.h"
#include "core/init.h"
#include "core/settings.h"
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

void rbg_startup() {
	// The SMBIOS UUID personalises the generator; without one it has none.
	uint8_t uuid[16];
	bool have_uuid = settings_fetch_uuid(nullptr, &uuid_setting, uuid) >= 0;
	// A failure leaves the generator invalid; its users then see EINVAL, and start-up goes on.
	drbg_instantiate(&rbg, have_uuid ? uuid : nullptr, have_uuid ? sizeof(uuid) : 0);
}

void rbg_shutdown(int) { drbg_uninstantiate(&rbg); }

STARTUP_ENTRY(STARTUP_ORDER_RBG) rbg_startup_entry = {"rbg", rbg_startup, rbg_shutdown};

} // namespace tarn
