// Heap copies of text: strdup, strndup and asprintf.
#include "core/errno.h"
#include "core/malloc.h"
#include "libc/stdio.h"
#include "libc/string.h"

namespace tarn {

// The formatter's own object index within the core class, for its out-of-memory error.
constexpr unsigned VSPRINTF_OBJECT = error_object(core_object::vsprintf);

char* strndup(const char* s, size_t max) {
	size_t len = strnlen(s, max);
	auto* copy = static_cast<char*>(malloc(len + 1));
	if (copy) {
		memcpy(copy, s, len);
		copy[len] = '\0';
	}
	return copy;
}

char* strdup(const char* s) { return strndup(s, SIZE_MAX); }

int vasprintf(char** strp, const char* fmt, va_list args) {
	va_list measure;
	va_copy(measure, args);
	int len = vsnprintf(nullptr, 0, fmt, measure);
	va_end(measure);
	*strp = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
	if (!*strp)
		return make_error(ENOMEM, VSPRINTF_OBJECT);
	return vsnprintf(*strp, static_cast<size_t>(len) + 1, fmt, args);
}

int asprintf(char** strp, const char* fmt, ...) {
	va_list args;
	va_start(args, fmt);
	int len = vasprintf(strp, fmt, args);
	va_end(args);
	return len;
}

} // namespace tarn
