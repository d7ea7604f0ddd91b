// Tells the processor that this is a spin-wait loop; returns at once.
#include "core/timer.h"

namespace tarn {

void cpu_pause() { __asm__ volatile("pause"); }

} // namespace tarn
