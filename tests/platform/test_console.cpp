/*
 * Captures console output in a fixed buffer and feeds scripted keys back through the console
 * driver's callbacks. Typing stamps each key with a tick, and the driver offers the key at the
 * head of the queue once currticks() has reached it. Buffer, queue and driver flags are global and
 * carry over from one test to the next until reset().
 */
#include "tests/platform/test_console.h"
#include "core/timer.h"
#include "libc/string.h"

namespace tarn::test_console {

namespace {

constexpr size_t OUTPUT_MAX = 65536;
constexpr size_t KEYS_MAX = 512;

char captured[OUTPUT_MAX];
size_t captured_len;

struct scripted_key {
	int c;
	unsigned long ready; // tick from which it may be read
};
scripted_key keys[KEYS_MAX];
size_t key_head, key_tail;

void test_putchar(int c) {
	// The last byte is kept for the terminator; output beyond that is dropped.
	if (captured_len + 1 < OUTPUT_MAX)
		captured[captured_len++] = static_cast<char>(c);
	captured[captured_len] = '\0';
}

int test_iskey() { return key_head < key_tail && currticks() >= keys[key_head].ready; }

int test_getchar() { return test_iskey() ? keys[key_head++].c : 0; }

} // namespace

console_driver driver = {0, test_putchar, test_getchar, test_iskey, nullptr, CONSOLE_USAGE_ALL};
CONSOLE_DRIVER("99") test_console_entry = &driver;

void reset() {
	driver.disabled = 0;
	driver.usage = CONSOLE_USAGE_ALL;
	key_head = key_tail = 0;
	clear_output();
}

void type_char(int c, unsigned long delay) {
	// Slots are not reused as keys are read, only by reset(), so this limits the keys typed
	// between two resets.
	if (key_tail == KEYS_MAX)
		return;
	unsigned long base = key_head < key_tail ? keys[key_tail - 1].ready : currticks();
	keys[key_tail++] = {c, base + delay};
}

void type(const char* text, unsigned long delay) {
	for (; *text; text++, delay = 0)
		type_char(static_cast<unsigned char>(*text), delay);
}

size_t pending() { return key_tail - key_head; }

const char* output() { return captured; }

void clear_output() {
	captured_len = 0;
	captured[0] = '\0';
}

} // namespace tarn::test_console
