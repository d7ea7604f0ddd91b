// Retry timers: exponential back-off that learns the response time, fired one at a
// time by the permanent process "retry_step".
#include "core/process.h"
#include "core/timer.h"

namespace tarn {

namespace {

constexpr unsigned long default_min_timeout = TICKS_PER_SEC / 4;
constexpr unsigned long default_max_timeout = 10 * TICKS_PER_SEC;
constexpr unsigned long least_min_timeout = 7;

list_head running_timers = LIST_HEAD_INIT(running_timers);

unsigned long min_timeout_of(const retry_timer* t) {
	if (!t->min_timeout)
		return default_min_timeout;
	return t->min_timeout < least_min_timeout ? least_min_timeout : t->min_timeout;
}

unsigned long max_timeout_of(const retry_timer* t) { return t->max_timeout ? t->max_timeout : default_max_timeout; }

} // namespace

void retry_timer_start(retry_timer* timer) {
	unsigned long timeout = timer->timeout;
	unsigned long least = min_timeout_of(timer);
	unsigned long most = max_timeout_of(timer);
	if (timeout < least)
		timeout = least;
	// A learned time-out can exceed the maximum; never wait longer than it.
	if (timeout > most)
		timeout = most;
	retry_timer_start_fixed(timer, timeout);
}

void retry_timer_start_fixed(retry_timer* timer, unsigned long timeout) {
	if (!timer->running) {
		list_add(&timer->list, &running_timers);
		ref_get(timer->refcnt);
		timer->running = 1;
	}
	timer->timeout = timeout;
	timer->start = currticks();
}

void retry_timer_stop(retry_timer* timer) {
	if (!timer->running)
		return;
	list_del(&timer->list);
	timer->running = 0;
	if (timer->count) {
		timer->count--;
	} else {
		// Stopped before ever timing out: the time since the start is one response time.
		unsigned long elapsed = currticks() - timer->start;
		timer->timeout = timer->timeout - timer->timeout / 8 + elapsed / 2;
	}
	ref_put(timer->refcnt);
}

static void retry_timer_expired(retry_timer* timer) {
	unsigned long most = max_timeout_of(timer);
	refcount* owner = timer->refcnt;
	list_del(&timer->list);
	timer->count++;
	timer->running = 0;
	int fail = 0;
	if (timer->timeout > most / 2) { // doubling would exceed the maximum
		fail = 1;
		timer->timeout = most;
	} else {
		timer->timeout *= 2;
	}
	// The running timer's reference is still held, so the callback may restart the
	// timer or drop its owner's last other reference.
	timer->fired(timer, fail);
	ref_put(owner);
}

void retry_timers_fire() {
	unsigned long now = currticks();
	list_for_each_entry(timer, &running_timers, retry_timer, list) {
		if (now - timer->start >= timer->timeout) {
			retry_timer_expired(timer);
			return;
		}
	}
}

namespace {
const process_descriptor retry_step_desc = {"retry_step", 0, &process_bare_thunk<&retry_timers_fire>, 1};
process retry_step = {LIST_HEAD_INIT(retry_step.list), &retry_step_desc, nullptr};
} // namespace

PERMANENT_PROCESS(PERMANENT_PROCESS_ORDER_RETRY_STEP) retry_step_entry = {&retry_step};

} // namespace tarn
