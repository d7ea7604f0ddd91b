#pragma once
// The consoles' order: the order of output and of the search for input.
#define CONSOLE_ORDER_EFI "01" // the firmware console
