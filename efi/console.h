#pragma once
// The firmware console's operations and state, for its tests.
#include "core/console.h"

namespace tarn {

struct console_driver;
extern console_driver efi_console;
// The current text attribute in the firmware's encoding.
extern unsigned efi_console_attribute;
extern ansi_escape_context efi_ansi_context;

void efi_console_putchar(int c);
int efi_console_getchar();
int efi_console_iskey();
// The first init function: a graphics screen is switched to text.
void efi_console_init();

} // namespace tarn
