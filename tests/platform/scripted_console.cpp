#include "tests/platform/scripted_console.h"
#include <cstdio>
#include <cstdlib>
#include <deque>
#include "core/console.h"

namespace tarn {

namespace {
std::deque<int> input;
std::string output;
// A wait that goes on long after the script has run dry fails the test instead of
// hanging it (a second of waiting is about a thousand polls).
constexpr long DRY_LIMIT = 10000000;
long dry_polls;

void scripted_putchar(int c) { output.push_back(static_cast<char>(c)); }

int scripted_getchar() {
	if (input.empty())
		return -1;
	int c = input.front();
	input.pop_front();
	return c;
}

int scripted_iskey() {
	if (!input.empty())
		return 1;
	if (++dry_polls > DRY_LIMIT) {
		std::fprintf(stderr, "scripted console: still waiting for a key the script lacks\n");
		std::abort();
	}
	return 0;
}

console_driver scripted_console = {CONSOLE_DISABLED, scripted_putchar, scripted_getchar, scripted_iskey, nullptr, 7};
} // namespace

CONSOLE_DRIVER("90") scripted_console_entry = &scripted_console;

void scripted_console_open() {
	input.clear();
	output.clear();
	dry_polls = 0;
	scripted_console.disabled = 0;
}

void scripted_console_close() {
	scripted_console.disabled = CONSOLE_DISABLED;
	input.clear();
}

void scripted_console_keys(const std::vector<int>& keys) { input.insert(input.end(), keys.begin(), keys.end()); }

void scripted_console_type(const std::string& text) {
	for (char c : text)
		input.push_back(static_cast<unsigned char>(c));
}

std::string scripted_console_take() {
	std::string taken;
	taken.swap(output);
	return taken;
}

size_t scripted_console_pending() { return input.size(); }

} // namespace tarn
