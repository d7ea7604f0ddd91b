// What the compiler expects of a freestanding PE image: the implicit memory routines,
// the stack-protector guard and check, and the marker for floating-point use.
#include "libc/string.h"

extern "C" {

void* memcpy(void* dest, const void* src, size_t len) { return tarn::memcpy(dest, src, len); }
void* memmove(void* dest, const void* src, size_t len) { return tarn::memmove(dest, src, len); }
void* memset(void* dest, int c, size_t len) { return tarn::memset(dest, c, len); }
int memcmp(const void* a, const void* b, size_t len) { return tarn::memcmp(a, b, len); }

// The entry replaces this with a value from the time-stamp counter before anything runs.
uintptr_t __security_cookie = 0x2b992ddfa232ULL;

TARN_NORETURN void __stack_chk_fail_tarn();

void __security_check_cookie(uintptr_t cookie) {
	if (cookie != __security_cookie)
		__stack_chk_fail_tarn();
}

int _fltused = 0;
}
