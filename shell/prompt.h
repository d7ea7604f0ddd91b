#pragma once
// A one-line prompt that waits for a key and erases itself.

namespace tarn {

// 0 when `key` (any key when 0) arrived within `timeout` ticks (0 waits forever),
// ETIMEDOUT when none did, ECANCELED when another key came.
int prompt_for_key(const char* text, unsigned long timeout, int key);

} // namespace tarn
