#include "core/console.h"

namespace tarn {

TARN_TABLE_DEFINE(console_drivers);

int console_width = 80;
int console_height = 25;

int console_configure(console_configuration* config) {
	console_width = 80;
	console_height = 25;
	for (console_driver* d : TARN_TABLE(console_drivers)) {
		if (!d->configure)
			continue;
		if (int rc = d->configure(config); rc != 0) {
			if (config)
				console_configure(nullptr);
			return rc;
		}
	}
	return 0;
}

int putchar(int c) {
	if (c == '\n')
		putchar('\r');
	for (console_driver* d : TARN_TABLE(console_drivers)) {
		if (!(d->disabled & CONSOLE_DISABLED_OUTPUT) && d->putchar)
			d->putchar(c);
	}
	return c;
}

static console_driver* has_input() {
	for (console_driver* d : TARN_TABLE(console_drivers)) {
		if (!(d->disabled & CONSOLE_DISABLED_INPUT) && d->iskey && d->iskey())
			return d;
	}
	return nullptr;
}

int iskey() { return has_input() != nullptr; }

int getchar() {
	for (;;) {
		if (console_driver* d = has_input())
			return d->getchar();
	}
}

} // namespace tarn
