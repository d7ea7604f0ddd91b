// The "efi" tick source: a periodic firmware timer event counting 1/32 s periods.
// Its notification runs at TPL_CALLBACK, so it only gets to run where efi_currticks
// briefly opens the priority level.
#include "core/init.h"
#include "core/timer.h"
#include "efi/env.h"
#include "efi/timer.h"

namespace tarn {

constexpr uint64_t EFI_TICK_PERIOD = 312500; // 100 ns units: 31.25 ms
constexpr unsigned long EFI_TICKS_PER_PERIOD = TICKS_PER_SEC / 32;

static efi_event efi_tick_event;
static volatile uint64_t efi_tick_count;

static void EFIAPI efi_tick_notify(efi_event, void*) { efi_tick_count = efi_tick_count + 1; }

unsigned long efi_currticks() {
	if (efi_boot_services_gone) {
		// No timer events exist any more: every call moves time on, so waits still end.
		efi_tick_count = efi_tick_count + 1;
	} else {
		// Only code at TPL_CALLBACK (the claimed flow) needs the window; at a lower level
		// events already run, and above it opening the window would be a fault.
		efi_boot_services* bs = efi_systab->boot_services;
		if (efi_current_tpl() == TPL_CALLBACK) {
			bs->restore_tpl(TPL_APPLICATION);
			bs->raise_tpl(TPL_CALLBACK);
		}
	}
	return static_cast<unsigned long>(efi_tick_count * EFI_TICKS_PER_PERIOD);
}

void efi_udelay(unsigned long usecs) { efi_systab->boot_services->stall(usecs); }

void efi_tick_startup() {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_event event;
	if (efi_is_error(
		    bs->create_event(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, efi_tick_notify, nullptr, &event)))
		return;
	efi_tick_event = event;
	bs->set_timer(event, TimerPeriodic, EFI_TICK_PERIOD);
}

void efi_tick_shutdown(int) {
	// After exit-boot-services the firmware's events are no longer Tarn's to touch.
	if (!efi_tick_event || efi_boot_services_gone)
		return;
	efi_boot_services* bs = efi_systab->boot_services;
	if (!efi_is_error(bs->set_timer(efi_tick_event, TimerCancel, 0)))
		bs->close_event(efi_tick_event);
	efi_tick_event = nullptr;
}

TICK_SOURCE(TICK_SOURCE_ORDER_EFI)
efi_tick_source = {.name = "efi", .probe = nullptr, .currticks = efi_currticks, .udelay = efi_udelay};
STARTUP_ENTRY(STARTUP_ORDER_EFI_TICK)
efi_tick_startup_entry = {.name = "efi_tick", .startup = efi_tick_startup, .shutdown = efi_tick_shutdown};

} // namespace tarn
