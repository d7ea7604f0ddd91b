/*
 * Runs the start-up tables: init functions in table order, then startup hooks forwards and
 * shutdown hooks backwards. The started mark makes a second startup, or a shutdown without one, do
 * nothing.
 */
#include "core/init.h"
#include "core/console.h"

namespace tarn {

TARN_TABLE_DEFINE(init_fns);
TARN_TABLE_DEFINE(startup_entries);

static bool started;

void run_init_fns(init_fn_range fns) {
	for (auto& fn : fns)
		fn.initialise();
}

void run_startup(startup_range entries, bool* is_started) {
	if (*is_started)
		return;
	for (auto& e : entries) {
		if (e.startup)
			e.startup();
	}
	*is_started = true;
}

void run_shutdown(startup_range entries, bool* is_started, int flags) {
	if (!*is_started)
		return;
	// end() lies one past the last entry, so the step down comes before the use.
	for (auto* e = entries.end(); e != entries.begin();) {
		--e;
		if (e->shutdown)
			e->shutdown(flags);
	}
	// Whatever an image or a screen left configured, the next owner finds the defaults.
	console_configure(nullptr);
	*is_started = false;
}

void initialise() { run_init_fns(TARN_TABLE(init_fns)); }
void startup() { run_startup(TARN_TABLE(startup_entries), &started); }
void shutdown(int flags) { run_shutdown(TARN_TABLE(startup_entries), &started, flags); }

} // namespace tarn
