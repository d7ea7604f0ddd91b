#pragma once
// Start-up sequencing: init functions (once, in order), then startup entries (started in
// order, shut down in reverse).
#include "core/init_order.h"
#include "core/startup_order.h"
#include "core/tables.h"

namespace tarn {

struct init_function {
	void (*initialise)();
};
TARN_TABLE_DECLARE(init_function, init_fns);
#define INIT_FN(order) TARN_TABLE_ENTRY(init_fns, order)

struct startup_entry {
	const char* name;
	void (*startup)();
	void (*shutdown)(int flags); // flags: 0 orderly exit, 1 an operating system takes over
};
TARN_TABLE_DECLARE(startup_entry, startup_entries);
#define STARTUP_ENTRY(order) TARN_TABLE_ENTRY(startup_entries, order)

// Shutdown flags.
constexpr int SHUTDOWN_EXIT = 0; // orderly exit or unload
constexpr int SHUTDOWN_BOOT = 1; // an operating system takes over

void initialise();
void startup();
void shutdown(int flags);

// The same sequencing over any table of entries, with its own started mark; the three
// routines above run it over the product's tables.
using init_fn_range = table_range<init_fns_table_type>;
using startup_range = table_range<startup_entries_table_type>;
void run_init_fns(init_fn_range fns);
void run_startup(startup_range entries, bool* started);
void run_shutdown(startup_range entries, bool* started, int flags);

} // namespace tarn
