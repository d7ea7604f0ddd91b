#pragma once
// The host build's tick source: a clock that only moves when a test, a delay or a nap
// moves it, so every wait runs instantly and the same way each time.

namespace tarn {

void virtual_clock_set(unsigned long ticks);
void virtual_clock_advance(unsigned long ticks);
// How far each nap or spin-wait pause moves the clock (1 tick unless set).
void virtual_clock_nap_step(unsigned long ticks);
void virtual_clock_nap();
// The same clock in microseconds, for models of parts whose timing is finer than a tick.
unsigned long long virtual_clock_usecs();

} // namespace tarn
