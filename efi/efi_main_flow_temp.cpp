// TEMPORARY: a stand-in for the boot flow until it lands, so that the image starts,
// brings its devices up and goes back to the firmware. Delete this file (main_flow and
// set_autoboot_ll_addr included) when the real boot flow is linked.
#include "core/init.h"
#include "efi/efi_env.h"
#include "libc/stdio.h"
#include "libc/string.h"

namespace tarn {

static uint8_t autoboot_ll_addr[20];
static size_t autoboot_ll_addr_len;

void set_autoboot_ll_addr(const void* ll_addr, size_t len) {
	autoboot_ll_addr_len = len < sizeof(autoboot_ll_addr) ? len : sizeof(autoboot_ll_addr);
	memcpy(autoboot_ll_addr, ll_addr, autoboot_ll_addr_len);
}

int main_flow() {
	initialise();
	printf("%s initialising devices...", "Tarn");
	startup();
	printf("ok\n");
	shutdown(SHUTDOWN_EXIT);
	return 0;
}

} // namespace tarn
