#pragma once
// Consoles: every enabled console driver receives output; input is taken from the
// first driver with a key waiting.
#include "core/tables.h"

namespace tarn {

struct console_configuration;

struct console_driver {
	int disabled;                 // CONSOLE_DISABLED_* bits
	void (*putchar)(int c);
	int (*getchar)();
	int (*iskey)();
	int (*configure)(console_configuration* config);
	int usage;                    // CONSOLE_USAGE_* mask
};
TARN_TABLE_DECLARE(console_driver*, console_drivers);
#define CONSOLE_DRIVER(order) TARN_TABLE_ENTRY(console_drivers, order)

constexpr int CONSOLE_DISABLED_OUTPUT = 1;
constexpr int CONSOLE_DISABLED_INPUT = 2;
constexpr int CONSOLE_DISABLED = 3;

// Resets every console to its defaults when `config` is absent; sets the size to 80x25.
int console_configure(console_configuration* config);
extern int console_width;
extern int console_height;

int putchar(int c);
int getchar();
int iskey();

} // namespace tarn
