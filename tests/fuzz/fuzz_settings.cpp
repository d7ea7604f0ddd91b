// Setting values from outside (DHCP answers, stored options, typed text): every type
// parses the input as text and formats it as raw bytes; the input is also expanded as
// a text with setting references against a small tree whose values refer to each other.
#include <string.h>
#include "core/malloc.h"
#include "core/settings.h"

using namespace tarn;

static generic_settings fuzz_block;

static void setup() {
	heap_init();
	generic_settings_init(&fuzz_block, nullptr);
	settings_register(&fuzz_block.settings, nullptr, "fz");
	const setting a = {"a", nullptr, &setting_type_string, 0, nullptr};
	const setting b = {"b", nullptr, &setting_type_string, 0, nullptr};
	settings_store(&fuzz_block.settings, &a, "${b}${b}", 8);
	settings_store(&fuzz_block.settings, &b, "${a}", 4);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static bool ready;
	if (!ready) {
		setup();
		ready = true;
	}
	if (size > 4096)
		return 0;
	char text[4097];
	::memcpy(text, data, size);
	text[size] = '\0';

	for (auto& type : TARN_TABLE(setting_types)) {
		uint8_t raw[4096];
		int len = setting_type_parse(&type, text, raw, sizeof(raw));
		if (len > static_cast<int>(sizeof(raw)))
			__builtin_trap();
		char out[512];
		setting_type_format(&type, data, size, out, sizeof(out));
		if (::memchr(out, '\0', sizeof(out)) == nullptr && type.format && &type != &setting_type_string)
			__builtin_trap();
	}
	char* expanded = settings_expand(text);
	if (expanded && ::strlen(expanded) > (size > SETTINGS_EXPAND_MAX_LEN ? size : SETTINGS_EXPAND_MAX_LEN))
		__builtin_trap();
	free(expanded);
	return 0;
}
