#pragma once
// Time in ticks of 1/1024 second from the tick source chosen at start; delays; sleeps
// that keep the scheduler running; retry timers; the small pseudo-random generator.
#include "core/list.h"
#include "core/refcnt.h"
#include "core/tables.h"
#include "core/tick_source_order.h"

namespace tarn {

constexpr unsigned long TICKS_PER_SEC = 1024;

struct tick_source {
	const char* name;
	int (*probe)(); // 0 when usable; absent means always usable
	unsigned long (*currticks)();
	void (*udelay)(unsigned long usecs);
};
TARN_TABLE_DECLARE(tick_source, tick_sources);
#define TICK_SOURCE(order) TARN_TABLE_ENTRY(tick_sources, order)

// The source in use; absent until timer_select() has run.
extern const tick_source* selected_tick_source;
void timer_select();
unsigned long currticks();
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
void cpu_nap();
// Set once no interrupt can wake a nap (the platform's timer is gone): cpu_nap
// then only spins.
extern int cpu_nap_spins;
// A spin-wait hint for loops that poll without napping (the foreground job).
void cpu_pause();
int ctrl_c_pressed();
unsigned sleep_interruptible(unsigned secs);
void sleep_uninterruptible(unsigned secs);

struct retry_timer {
	list_head list;
	uint32_t running;
	unsigned long timeout;
	unsigned long min_timeout; // 0: default 256; nonzero below 7 counts as 7
	unsigned long max_timeout; // 0: default 10240
	unsigned long start;
	uint32_t count;
	void (*fired)(retry_timer* timer, int fail);
	refcount* refcnt;
};

void retry_timer_start(retry_timer* timer);
void retry_timer_start_fixed(retry_timer* timer, unsigned long timeout);
void retry_timer_stop(retry_timer* timer);
inline bool retry_timer_running(const retry_timer* timer) { return timer->running; }
void retry_timers_fire();

// A timer whose callback is exactly `void fn(owner*, int fail)` for the timer at `member`.
template <typename Obj, size_t Offset, void (*Fn)(Obj*, int)> void retry_timer_thunk(retry_timer* t, int fail) {
	Fn(reinterpret_cast<Obj*>(reinterpret_cast<char*>(t) - Offset), fail);
}
#define TIMER_INIT(type, member, fn) (&::tarn::retry_timer_thunk<type, offsetof(type, member), &fn>)
inline void timer_init(retry_timer* timer, void (*fired)(retry_timer*, int), refcount* refcnt) {
	*timer = retry_timer{};
	INIT_LIST_HEAD(&timer->list);
	timer->fired = fired;
	timer->refcnt = refcnt;
}

void srandom(unsigned int seed);
long random();

} // namespace tarn
