#pragma once
// A console for tests: keys queued by the test come out as input, output is captured.
// It stays disabled (no input, no output) until a test opens it.
#include <string>
#include <vector>

namespace tarn {

void scripted_console_open();
void scripted_console_close();
// Queues keys; values above 0xff are delivered whole, as a folded key would be.
void scripted_console_keys(const std::vector<int>& keys);
void scripted_console_type(const std::string& text);
// Everything written since the console was opened (or since the last take).
std::string scripted_console_take();
size_t scripted_console_pending();

} // namespace tarn
