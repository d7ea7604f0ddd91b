// The noise source of the random bit generator: the firmware RNG while it behaves,
// otherwise the jitter of the time-stamp counter across a short firmware timer wait.
#include "core/errno.h"
#include "efi/cpu.h"
#include "efi/env.h"
#include "core/platform.h"
#include "crypto/crc32.h"
#include "efi/protocols/rng.h"
#include "libc/string.h"

namespace tarn {

constexpr unsigned EFI_ENTROPY_OBJECT = error_object(platform_object::efi_entropy);

static efi_event efi_entropy_event;
static efi_tpl efi_entropy_old_tpl;
static uint8_t efi_rng_previous[32];

efi_rng_protocol* efi_rng;
EFI_REQUEST_PROTOCOL(EFI_PROTOCOL_ORDER_RNG)
efi_rng_protocol_entry = {.guid = EFI_RNG_PROTOCOL_GUID, .protocol = reinterpret_cast<void**>(&efi_rng), .required = 0};

int efi_entropy_enable() {
	efi_boot_services* bs = efi_systab->boot_services;
	// WaitForEvent only works at TPL_APPLICATION. The level in force now is put back
	// by disable, whatever it was.
	efi_entropy_old_tpl = efi_current_tpl();
	if (efi_entropy_old_tpl > TPL_APPLICATION)
		bs->restore_tpl(TPL_APPLICATION);
	efi_status st = bs->create_event(EVT_TIMER, TPL_NOTIFY, nullptr, nullptr, &efi_entropy_event);
	if (efi_is_error(st)) {
		// The caller only disables after a successful enable: put the level back here.
		efi_entropy_event = nullptr;
		if (efi_entropy_old_tpl > TPL_APPLICATION)
			bs->raise_tpl(efi_entropy_old_tpl);
		return make_platform_error(st, EFI_ENTROPY_OBJECT, 1);
	}
	return 0;
}

void efi_entropy_disable() {
	efi_boot_services* bs = efi_systab->boot_services;
	if (efi_entropy_event) {
		bs->close_event(efi_entropy_event);
		efi_entropy_event = nullptr;
	}
	if (efi_entropy_old_tpl > TPL_APPLICATION)
		bs->raise_tpl(efi_entropy_old_tpl);
}

// One timer sample: the low 16 bits of the time-stamp counter after a 1 us wait.
static int efi_entropy_sample() {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_status st = bs->set_timer(efi_entropy_event, TimerRelative, 10);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_ENTROPY_OBJECT, 2);
	uintptr_t index;
	st = bs->wait_for_event(1, &efi_entropy_event, &index);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_ENTROPY_OBJECT, 3);
	return static_cast<int>(efi_rdtsc() & 0xffff);
}

int efi_get_noise(uint8_t* noise) {
	if (efi_rng) {
		uint8_t buf[sizeof(efi_rng_previous)];
		if (!efi_is_error(efi_rng->get_rng(efi_rng, nullptr, sizeof(buf), buf))) {
			if (memcmp(buf, efi_rng_previous, sizeof(buf)) == 0) {
				// A generator that repeats itself is not trusted again.
				efi_rng = nullptr;
			} else {
				memcpy(efi_rng_previous, buf, sizeof(buf));
				*noise = static_cast<uint8_t>(crc32_le(0, buf, sizeof(buf)));
				return 0;
			}
		}
	}
	int before = efi_entropy_sample();
	if (before < 0)
		return before;
	int after = efi_entropy_sample();
	if (after < 0)
		return after;
	*noise = static_cast<uint8_t>(after - before);
	return 0;
}

} // namespace tarn
