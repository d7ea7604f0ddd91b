// Ticks from the selected source, delays, and sleeps that keep the scheduler running.
#include "core/timer.h"
#include "core/console.h"
#include "core/init.h"
#include "core/process.h"

namespace tarn {

TARN_TABLE_DEFINE(tick_sources);

const tick_source* selected_tick_source;

void timer_select() {
	for (auto& source : TARN_TABLE(tick_sources)) {
		if (!source.probe || source.probe() == 0) {
			selected_tick_source = &source;
			return;
		}
	}
}

INIT_FN(INIT_ORDER_TIMER) timer_select_init = {timer_select};

unsigned long currticks() { return selected_tick_source ? selected_tick_source->currticks() : 0; }

void udelay(unsigned long usecs) {
	if (selected_tick_source)
		selected_tick_source->udelay(usecs);
}

void mdelay(unsigned long msecs) {
	if (!selected_tick_source)
		return;
	while (msecs--)
		udelay(1000);
}

int ctrl_c_pressed() {
	if (!iskey())
		return 0;
	return getchar() == 3;
}

namespace {
// Each second ends at the tick that completed it, so the error never accumulates.
unsigned sleep_seconds(unsigned secs, bool interruptible) {
	unsigned long start = currticks();
	for (unsigned due = secs; due; due--) {
		for (;;) {
			scheduler_step();
			if (interruptible && ctrl_c_pressed())
				return due;
			cpu_nap();
			unsigned long now = currticks();
			if (now - start >= TICKS_PER_SEC) {
				start = now;
				break;
			}
		}
	}
	return 0;
}
} // namespace

unsigned sleep_interruptible(unsigned secs) { return sleep_seconds(secs, true); }

void sleep_uninterruptible(unsigned secs) { sleep_seconds(secs, false); }

} // namespace tarn
