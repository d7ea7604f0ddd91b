/*
 * Runs the tick counter, delays, sleeps, retry timers and random number generator against a
 * virtual clock, so time moves only when a test or the tested code moves it. Key presses come from
 * a shared script through a console driver; each becomes readable once the clock reaches its tick.
 * The retry timer tests embed a timer in a reference-counted owner whose callback records what it
 * saw, and mostly advance one tick and fire once per step. Clock and script are global, so the
 * fixture resets both before each test.
 */
#include <gtest/gtest.h>
#include <climits>
#include <deque>
#include <string>
#include <utility>
#include <vector>
#include "core/console.h"
#include "core/timer.h"
#include "tests/platform/virtual_clock.h"

using namespace tarn;

namespace {

// Keys that become available at given ticks; quiet otherwise.
std::deque<std::pair<unsigned long, int>> script;
// The emptiness test comes first because front() on an empty deque is undefined. A key scripted
// for tick 0 is readable at once.
int script_iskey() { return !script.empty() && currticks() >= script.front().first; }
// Call only after script_iskey() has returned true, since the front entry is read unchecked.
int script_getchar() {
	int c = script.front().second;
	script.pop_front();
	return c;
}
console_driver script_console = {CONSOLE_DISABLED_OUTPUT, nullptr, script_getchar, script_iskey, nullptr, 0};
CONSOLE_DRIVER("90") script_console_entry = &script_console;

class Ticks : public testing::Test {
protected:
	void SetUp() override {
		script.clear();
		// A known start lets the tests compare against absolute ticks such as 1000 +
		// TICKS_PER_SEC.
		virtual_clock_set(1000);
	}
	void TearDown() override { script.clear(); }
};

} // namespace

TEST_F(Ticks, NothingMovesBeforeASourceIsSelected) {
	// The selected source is global, so it is kept and put back for the assertions and tests that
	// follow.
	const tick_source* saved = selected_tick_source;
	selected_tick_source = nullptr;
	EXPECT_EQ(currticks(), 0u);
	mdelay(5000);
	udelay(5000000);
	selected_tick_source = saved;
	EXPECT_EQ(currticks(), 1000u); // neither delay reached the clock

	// Cleared once more so that timer_select() has to make the choice itself; it must arrive at
	// the source used before.
	selected_tick_source = nullptr;
	timer_select();
	ASSERT_TRUE(selected_tick_source);
	EXPECT_STREQ(selected_tick_source->name, "virtual");
	EXPECT_EQ(selected_tick_source, saved);
}

TEST_F(Ticks, DelaysAdvanceTheVirtualClock) {
	mdelay(1000);
	EXPECT_EQ(currticks(), 1000u + TICKS_PER_SEC);
	// Fractions of a tick add up instead of being lost.
	for (int i = 0; i < 1000; i++)
		udelay(1000);
	// Two seconds in all: one from mdelay(1000), one from 1000 calls of 1000 microseconds.
	EXPECT_EQ(currticks(), 1000u + 2 * TICKS_PER_SEC);
	cpu_nap();
	EXPECT_EQ(currticks(), 1000u + 2 * TICKS_PER_SEC + 1);
}

TEST_F(Ticks, CtrlCIsTheOnlyKeyThatCountsAndEveryKeyIsTaken) {
	EXPECT_EQ(ctrl_c_pressed(), 0);
	// Both keys are due already. The first call takes 'x' and returns 0; the second takes code 3,
	// which is Ctrl-C, and returns 1.
	script = {{0, 'x'}, {0, 3}};
	EXPECT_EQ(ctrl_c_pressed(), 0);
	EXPECT_EQ(script.size(), 1u);
	EXPECT_EQ(ctrl_c_pressed(), 1);
	EXPECT_TRUE(script.empty());
}

TEST_F(Ticks, SleepsCountWholeSecondsAndStopOnCtrlC) {
	EXPECT_EQ(sleep_interruptible(3), 0u);
	EXPECT_EQ(currticks(), 1000u + 3 * TICKS_PER_SEC);

	// Ctrl-C during the second second: two seconds were still due.
	unsigned long t0 = currticks();
	script = {{t0 + 1500, 3}};
	EXPECT_EQ(sleep_interruptible(3), 2u);
	// The sleep ends on the tick the key appears, not at the next full second.
	EXPECT_EQ(currticks(), t0 + 1500);

	// Other keys are taken but do not interrupt.
	t0 = currticks();
	script = {{t0 + 10, 'a'}};
	EXPECT_EQ(sleep_interruptible(1), 0u);
	EXPECT_TRUE(script.empty());

	// Without the Ctrl-C test the key stays where it is.
	t0 = currticks();
	script = {{t0 + 10, 3}};
	sleep_uninterruptible(2);
	EXPECT_EQ(currticks(), t0 + 2 * TICKS_PER_SEC);
	EXPECT_EQ(script.size(), 1u);
	EXPECT_EQ(sleep_interruptible(0), 0u);
}

// ---- retry timers ----------------------------------------------------------------------

namespace {

struct owner {
	// Counts references beyond the first: 0 when only the owner's own is left, 1 while the timer
	// also holds one.
	refcount refcnt;
	retry_timer timer;
	std::vector<std::pair<unsigned long, int>> fired; // time-out seen, fail
	bool restart = true;
	bool release_in_callback = false;
	bool freed = false;
	std::string* log = nullptr;
	const char* name = "";
};

// Only notes the release, because the owners are local variables and must not be deallocated.
void owner_free(refcount* r) { container_of(r, owner, refcnt)->freed = true; }

void owner_expired(owner* o, int fail) {
	// The time-out has already been doubled when the callback runs: a timer started at 256 records
	// 512 on its first expiry.
	o->fired.push_back({o->timer.timeout, fail});
	if (o->log)
		*o->log += o->name;
	EXPECT_FALSE(retry_timer_running(&o->timer));
	if (o->release_in_callback) {
		// Gives up the owner's own reference. The timer still holds one until the callback has
		// returned.
		ref_put(&o->refcnt);
		EXPECT_FALSE(o->freed) << "the running timer's reference is still held";
	}
	// A failed timer is left stopped, so a run of retries comes to an end.
	if (o->restart && !fail)
		retry_timer_start(&o->timer);
}

// The owner must stay at its address while the timer runs, as the expiry finds it through the
// embedded timer.
void make(owner& o) {
	ref_init(&o.refcnt, owner_free);
	timer_init(&o.timer, TIMER_INIT(owner, timer, owner_expired), &o.refcnt);
}

// Fires due timers the way "retry_step" does, advancing the clock one tick at a time.
void run_for(unsigned long ticks) {
	for (unsigned long i = 0; i < ticks; i++) {
		virtual_clock_advance(1);
		retry_timers_fire();
	}
}

class RetryTimer : public Ticks {};

} // namespace

TEST_F(RetryTimer, BacksOffAndFailsPastTheMaximum) {
	owner o;
	make(o);
	retry_timer_start(&o.timer);
	EXPECT_TRUE(retry_timer_running(&o.timer));
	EXPECT_EQ(o.timer.timeout, 256u);
	EXPECT_EQ(o.refcnt.count, 1); // held while running
	run_for(255);
	EXPECT_TRUE(o.fired.empty());
	run_for(1);
	ASSERT_EQ(o.fired.size(), 1u);
	// With the first 256 these are the waits between six expiries, each twice the one before.
	run_for(512 + 1024 + 2048 + 4096 + 8192);
	// Doubling 8192 gives 16384, which is past the maximum, so the last entry shows 10240 with the
	// fail flag set.
	std::vector<std::pair<unsigned long, int>> expected = {{512, 0},  {1024, 0}, {2048, 0},
							       {4096, 0}, {8192, 0}, {10240, 1}};
	EXPECT_EQ(o.fired, expected);
	EXPECT_FALSE(retry_timer_running(&o.timer));
	EXPECT_EQ(o.timer.count, 6u);
	EXPECT_EQ(o.refcnt.count, 0);
}

TEST_F(RetryTimer, StartingTimeOutKeepsWithinMinimumAndMaximum) {
	// A zero time-out, minimum or maximum means unset. Unset values give 256, a minimum of 3 is
	// raised to 7, and with minimum 2000 against maximum 1000 the maximum wins.
	struct {
		unsigned long timeout, min, max, started;
	} cases[] = {
		{0, 0, 0, 256},     {0, 3, 0, 7},          {0, 7, 0, 7}, {0, 500, 0, 500},
		{300, 0, 0, 300},   {20000, 0, 0, 10240}, // a learned time-out never exceeds the maximum
		{900, 0, 800, 800}, {0, 2000, 1000, 1000},
	};
	for (auto& c : cases) {
		owner o;
		make(o);
		o.timer.timeout = c.timeout;
		o.timer.min_timeout = c.min;
		o.timer.max_timeout = c.max;
		retry_timer_start(&o.timer);
		EXPECT_EQ(o.timer.timeout, c.started) << c.timeout << "/" << c.min << "/" << c.max;
		// Stopped before the owner goes out of scope, or a running timer would be left pointing
		// into dead storage.
		retry_timer_stop(&o.timer);
	}
}

TEST_F(RetryTimer, StopLearnsTheResponseTimeOnlyWhenBalanced) {
	owner o;
	make(o);
	o.restart = true;
	retry_timer_start(&o.timer);
	run_for(100);
	retry_timer_stop(&o.timer);
	// An eighth of the old value goes and half of the 100 elapsed ticks is added: 256 - 32 + 50 =
	// 274.
	EXPECT_EQ(o.timer.timeout, 256u - 32 + 50);
	EXPECT_EQ(o.refcnt.count, 0);
	retry_timer_stop(&o.timer); // not running: nothing
	EXPECT_EQ(o.timer.timeout, 274u);

	// Fired once and restarted: the stop only balances the time-out.
	retry_timer_start(&o.timer);
	run_for(274);
	ASSERT_EQ(o.fired.size(), 1u);
	EXPECT_EQ(o.timer.count, 1u);
	run_for(30);
	// One expiry is outstanding, so this stop takes the count from 1 to 0 and leaves the doubled 2
	// * 274 = 548 alone.
	retry_timer_stop(&o.timer);
	EXPECT_EQ(o.timer.count, 0u);
	EXPECT_EQ(o.timer.timeout, 548u);
	EXPECT_EQ(o.refcnt.count, 0);
}

TEST_F(RetryTimer, FixedRestartOfARunningTimerOnlyResetsIt) {
	owner o;
	make(o);
	retry_timer_start_fixed(&o.timer, 50);
	run_for(40);
	retry_timer_start_fixed(&o.timer, 30);
	EXPECT_EQ(o.refcnt.count, 1);
	// That is 69 ticks after the first start, beyond its 50, so the second start has replaced the
	// old deadline.
	run_for(29);
	EXPECT_TRUE(o.fired.empty());
	o.restart = false;
	run_for(1);
	ASSERT_EQ(o.fired.size(), 1u);
	EXPECT_EQ(o.refcnt.count, 0);
}

TEST_F(RetryTimer, OneTimerPerStepMostRecentlyStartedFirst) {
	std::string log;
	owner a, b;
	make(a);
	make(b);
	a.name = "a", b.name = "b";
	a.log = b.log = &log;
	a.restart = b.restart = false;
	retry_timer_start_fixed(&a.timer, 10);
	retry_timer_start_fixed(&b.timer, 10);
	// One jump makes both timers due together; each of the following calls then runs a single
	// callback.
	virtual_clock_advance(20);
	retry_timers_fire();
	EXPECT_EQ(log, "b");
	retry_timers_fire();
	EXPECT_EQ(log, "ba");
	retry_timers_fire();
	EXPECT_EQ(log, "ba");
}

TEST_F(RetryTimer, CallbackMayDropTheOwnersLastOtherReference) {
	owner o;
	make(o);
	o.restart = false;
	o.release_in_callback = true;
	retry_timer_start_fixed(&o.timer, 5);
	run_for(5);
	EXPECT_TRUE(o.freed); // by the timer's own reference, after the callback
}

TEST_F(RetryTimer, ElapsedTimeSurvivesTheCounterWrapping) {
	// After 256 ticks the counter has wrapped to 245. Unsigned subtraction from the start value
	// still gives 256 elapsed.
	virtual_clock_set(ULONG_MAX - 10);
	owner o;
	make(o);
	o.restart = false;
	retry_timer_start(&o.timer);
	run_for(255);
	EXPECT_TRUE(o.fired.empty());
	run_for(1);
	EXPECT_EQ(o.fired.size(), 1u);
}

TEST_F(RetryTimer, RetryStepFiresTimersWhileASleepRuns) {
	owner o;
	make(o);
	o.restart = false;
	retry_timer_start_fixed(&o.timer, 100);
	// Nothing here fires timers directly; the sleep advances the clock past the 100 ticks and runs
	// the steps itself.
	EXPECT_EQ(sleep_interruptible(1), 0u);
	EXPECT_EQ(o.fired.size(), 1u);
}

// ---- random numbers --------------------------------------------------------------------

TEST(Random, FollowsTheMultiplicativeCongruentialSequence) {
	// Held in 64 bits so that ref * 40014 below cannot overflow.
	constexpr int64_t m = 2147483563;
	tarn::srandom(0);
	// Seed 0 behaves as seed 4: 4 * 40014 = 160056.
	EXPECT_EQ(tarn::random(), 160056);
	for (unsigned seed : {1u, 4u, 12345u, 2147483562u, 2147483647u, 0x80000000u, 0xffffffffu}) {
		tarn::srandom(seed);
		// The seed is taken as signed and brought into 0 to m - 1: 0xffffffff is -1 and becomes m
		// - 1, 0x80000000 becomes m - 85.
		int64_t ref = static_cast<int32_t>(seed);
		ref = ((ref % m) + m) % m;
		for (int i = 0; i < 1000; i++) {
			ref = ref * 40014 % m;
			long r = tarn::random();
			ASSERT_EQ(r, ref) << seed << " step " << i;
			ASSERT_GE(r, 1);
			ASSERT_LE(r, m - 1);
		}
	}
	// A seed that is a multiple of the modulus would stick at 0; it counts as 0.
	tarn::srandom(2147483563u);
	EXPECT_EQ(tarn::random(), 160056);
}
