// Wall-clock time and reset through the runtime services.
#include "efi/env.h"
#include "core/platform.h"
#include "libc/time.h"

namespace tarn {

int64_t efi_get_time() {
	efi_time t;
	if (efi_is_error(efi_systab->runtime_services->get_time(&t, nullptr)))
		return 0;
	// The firmware's time zone and daylight fields are ignored: the clock is UTC.
	tm broken = {};
	broken.tm_sec = t.second;
	broken.tm_min = t.minute;
	broken.tm_hour = t.hour;
	broken.tm_mday = t.day;
	broken.tm_mon = t.month - 1;
	broken.tm_year = t.year - 1900;
	return mktime(&broken);
}

time_t time(time_t* t) {
	time_t now = efi_get_time();
	if (t)
		*t = now;
	return now;
}

void efi_reboot(int warm) {
	efi_systab->runtime_services->reset_system(warm ? EfiResetWarm : EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

} // namespace tarn
