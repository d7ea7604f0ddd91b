#pragma once
// The host build's console: captures everything written to it and replays scripted
// keys, each becoming available a given number of ticks after the one before.
#include "core/console.h"

namespace tarn::test_console {

extern console_driver driver;

// Forgets captured output and pending keys; enables the console with usage mask 7.
void reset();
// Queues keys; the first becomes available `delay` ticks after the previous key (or
// after now when none is pending), the rest right after it.
void type(const char* keys, unsigned long delay = 0);
void type_char(int c, unsigned long delay = 0);
size_t pending();
// The output captured since the last reset (NUL-terminated, truncated when huge).
const char* output();
void clear_output();

} // namespace tarn::test_console
