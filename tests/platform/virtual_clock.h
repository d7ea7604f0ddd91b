#pragma once
// The host build's tick source: a clock that only moves when a test, a delay or a nap
// moves it, so every wait runs instantly and the same way each time.

namespace tarn {

void virtual_clock_set(unsigned long ticks);
void virtual_clock_advance(unsigned long ticks);
// How far each nap or spin-wait pause moves the clock (1 tick unless set).
void virtual_clock_nap_step(unsigned long ticks);
void virtual_clock_nap();
// Something that runs on its own while the processor naps (a peer in another domain):
// called once at each nap; null for none.
void virtual_clock_on_nap(void (*run)(void* ctx), void* ctx);
// For tests against real servers, which keep real time: from now on every nap waits a
// little and moves the clock on to `speed` times the real time passed since this call
// (never back); 0 returns to plain naps.
void virtual_clock_pace(unsigned speed);
// The same clock in microseconds, for models of parts whose timing is finer than a tick.
unsigned long long virtual_clock_usecs();

} // namespace tarn
