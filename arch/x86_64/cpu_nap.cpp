// Waits for the next interrupt; the firmware timer tick comes at the latest.
#include "core/timer.h"

namespace tarn {

void cpu_nap() { __asm__ volatile("hlt"); }

} // namespace tarn
