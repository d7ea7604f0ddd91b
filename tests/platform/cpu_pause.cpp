// On the host a polling loop that sees no tick pass lets one pass, so waits that only
// end on the clock (time-outs, "sync") finish without a test driving the clock.
#include "core/timer.h"
#include "tests/platform/virtual_clock.h"

namespace tarn {

void cpu_pause() { virtual_clock_nap(); }

} // namespace tarn
