// Weak stand-ins for services that other modules of Tarn provide. Each real definition
// overrides its stand-in at link time; delete a stand-in once its owner is in the tree.
#include "core/console.h"
#include "core/keys.h"
#include "core/process.h"
#include "core/timer.h"
#include "libc/string.h"

namespace tarn {

struct net_device;
struct net_device_configurator;

// Setting references are left as they are.
__attribute__((weak)) char* settings_expand(const char* text, int* rc) {
	if (rc)
		*rc = 0;
	return strdup(text);
}

__attribute__((weak)) int getchar_timeout(unsigned long timeout) {
	unsigned long start = currticks();
	for (;;) {
		if (timeout && currticks() - start >= timeout)
			return -1;
		scheduler_step();
		if (iskey())
			return getchar();
		cpu_nap();
	}
}

// Escape sequences are not folded.
__attribute__((weak)) int getkey(unsigned long timeout) { return getchar_timeout(timeout); }

__attribute__((weak)) net_device* find_netdev(const char*) { return nullptr; }
__attribute__((weak)) const net_device_configurator* find_netdev_configurator(const char*) {
	return nullptr;
}

} // namespace tarn

namespace tarn {

// The firmware reset did not happen.
__attribute__((weak)) void efi_reboot(int) {}

// Nothing is pending.
__attribute__((weak)) int sync_wait(unsigned long) { return 0; }

} // namespace tarn
