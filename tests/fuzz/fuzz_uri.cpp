// URI parsing: parse, format, parse again; both parses must give the same fields, and
// formatting the second must give the same text.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "core/malloc.h"
#include "core/uri.h"

using namespace tarn;

static bool same_fields(const uri* a, const uri* b) {
	for (unsigned f = 0; f < URI_FIELDS; f++) {
		const char* x = uri_field_text(a, f);
		const char* y = uri_field_text(b, f);
		if ((x == nullptr) != (y == nullptr) || (x && ::strcmp(x, y) != 0))
			return false;
	}
	return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static bool ready;
	if (!ready) {
		heap_init();
		ready = true;
	}
	if (size > 4096)
		return 0;
	char text[4097];
	::memcpy(text, data, size);
	text[size] = '\0';

	uri* first = uri_parse(text);
	if (!first)
		return 0;
	char* formatted = uri_format_alloc(first);
	uri* second = formatted ? uri_parse(formatted) : nullptr;
	if (second) {
		if (!same_fields(first, second)) {
			fprintf(stderr, "fields differ after formatting to \"%s\"\n", formatted);
			abort();
		}
		char* again = uri_format_alloc(second);
		if (again && ::strcmp(again, formatted) != 0) {
			fprintf(stderr, "\"%s\" formats as \"%s\"\n", formatted, again);
			abort();
		}
		tarn::free(again);
		// Resolving against itself exercises the path arithmetic on the same input.
		uri* resolved = uri_resolve(first, second);
		uri_put(resolved);
	}
	uri_put(second);
	tarn::free(formatted);
	uri_put(first);
	return 0;
}
