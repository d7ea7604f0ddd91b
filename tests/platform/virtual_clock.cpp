// The virtual tick source comes first in the table, so the host build always selects it.
#include "tests/platform/virtual_clock.h"
#include <unistd.h>
#include <chrono>
#include "core/timer.h"

namespace tarn {

namespace {

unsigned long ticks;
unsigned long long micro_remainder; // tick fractions, in millionths of a tick
unsigned long nap_ticks = 1;
unsigned pace_speed;
void (*nap_run)(void*);
void* nap_ctx;
unsigned long pace_ticks;
std::chrono::steady_clock::time_point pace_start;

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

void virtual_clock_pace(unsigned speed) {
	pace_speed = speed;
	pace_ticks = ticks;
	pace_start = std::chrono::steady_clock::now();
}

void virtual_clock_on_nap(void (*run)(void* ctx), void* ctx) {
	nap_run = run;
	nap_ctx = ctx;
}

void virtual_clock_nap() {
	if (nap_run)
		nap_run(nap_ctx);
	if (!pace_speed) {
		ticks += nap_ticks;
		return;
	}
	::usleep(50);
	auto real = std::chrono::steady_clock::now() - pace_start;
	auto us = std::chrono::duration_cast<std::chrono::microseconds>(real).count();
	unsigned long due = pace_ticks + static_cast<unsigned long>(us) * pace_speed * TICKS_PER_SEC / 1000000;
	if (due > ticks)
		ticks = due;
}

unsigned long long virtual_clock_usecs() {
	return (static_cast<unsigned long long>(ticks) * usecs_per_sec + micro_remainder) / TICKS_PER_SEC;
}

TICK_SOURCE("00") virtual_tick_source = {"virtual", nullptr, virtual_currticks, virtual_udelay};

// Every wait loop naps between polls; on the host a nap is one tick unless a test
// asks for longer.
int cpu_nap_spins;
void cpu_nap() { virtual_clock_nap(); }

} // namespace tarn
