// Waits for the next interrupt; the firmware timer tick comes at the latest.
#include "core/timer.h"

namespace tarn {

int cpu_nap_spins;

void cpu_nap() {
	if (cpu_nap_spins) {
		__asm__ volatile("pause");
		return;
	}
	__asm__ volatile("hlt");
}

} // namespace tarn
