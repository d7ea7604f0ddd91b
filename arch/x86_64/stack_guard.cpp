// A smashed stack cannot be trusted to unwind: stop here.
#include "support/types.h"

extern "C" TARN_NORETURN void __stack_chk_fail_tarn() {
	for (;;)
		__asm__ volatile("cli; hlt");
}
