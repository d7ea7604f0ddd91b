// The virtual tick source comes first in the table, so the host build always selects it.
#include "tests/platform/virtual_clock.h"
#include "core/timer.h"

namespace tarn {

namespace {

unsigned long ticks;
unsigned long long micro_remainder; // tick fractions, in millionths of a tick
unsigned long nap_ticks = 1;

constexpr unsigned long long usecs_per_sec = 1000000;

unsigned long virtual_currticks() { return ticks; }

void virtual_udelay(unsigned long usecs) {
	unsigned long long total = micro_remainder + static_cast<unsigned long long>(usecs) * TICKS_PER_SEC;
	ticks += static_cast<unsigned long>(total / usecs_per_sec);
	micro_remainder = total % usecs_per_sec;
}

} // namespace

void virtual_clock_set(unsigned long t) {
	ticks = t;
	micro_remainder = 0;
}

void virtual_clock_advance(unsigned long t) { ticks += t; }

void virtual_clock_nap_step(unsigned long t) { nap_ticks = t; }

void virtual_clock_nap() { ticks += nap_ticks; }

unsigned long long virtual_clock_usecs() {
	return (static_cast<unsigned long long>(ticks) * usecs_per_sec + micro_remainder) / TICKS_PER_SEC;
}

TICK_SOURCE("00") virtual_tick_source = {"virtual", nullptr, virtual_currticks, virtual_udelay};

// Every wait loop naps between polls; on the host a nap is one tick unless a test
// asks for longer.
int cpu_nap_spins;
void cpu_nap() { virtual_clock_nap(); }

} // namespace tarn
