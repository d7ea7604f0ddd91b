/*
 * Copies, compares and searches raw memory and C strings with simple loops; only the forward copy
 * works in words. The unbounded string comparisons run on the bounded ones with SIZE_MAX as the
 * limit, and memmove passes part of its work to memcpy, so the direction memcpy copies in is part
 * of its contract here. No state is kept and nothing is allocated: the caller provides room and
 * terminated strings.
 */
#include "libc/string.h"
#include "libc/ctype.h"

namespace tarn {

namespace {
// A word at any address: x86-64 loads and stores unaligned words whole, and a packed
// record tells both compilers (and their sanitizers) that the address may be any.
struct __attribute__((packed, may_alias)) unaligned_word {
	uint64_t v;
};
uint64_t load_word(const uint8_t* p) { return reinterpret_cast<const unaligned_word*>(p)->v; }
void store_word(uint8_t* p, uint64_t v) { reinterpret_cast<unaligned_word*>(p)->v = v; }
} // namespace

void* memcpy(void* dest, const void* src, size_t len) {
	auto* d = static_cast<uint8_t*>(dest);
	auto* s = static_cast<const uint8_t*>(src);
	// Packets and images move through here, and a payload rarely sits on the same
	// alignment as its destination: the bulk goes in words, aligned on the
	// destination, whatever the source's alignment.
	if (len >= 16) {
		// At most 7 bytes go here, so from 16 or more at least 9 remain and `len` cannot run below
		// zero.
		for (; reinterpret_cast<uintptr_t>(d) & 7; len--)
			*d++ = *s++;
		for (; len >= 32; len -= 32, d += 32, s += 32) {
			// Loads come before any store that could reach their bytes, which keeps a copy to a
			// lower, overlapping address right; memmove depends on it.
			uint64_t a = load_word(s), b = load_word(s + 8), c = load_word(s + 16), e = load_word(s + 24);
			store_word(d, a);
			store_word(d + 8, b);
			store_word(d + 16, c);
			store_word(d + 24, e);
		}
		for (; len >= 8; len -= 8, d += 8, s += 8)
			store_word(d, load_word(s));
	}
	while (len--)
		*d++ = *s++;
	return dest;
}

void* memmove(void* dest, const void* src, size_t len) {
	auto* d = static_cast<uint8_t*>(dest);
	auto* s = static_cast<const uint8_t*>(src);
	// Copying upwards is right when the destination starts below the source or past its end;
	// otherwise the tail must move first, or it would be overwritten before being read.
	if (d <= s || d >= s + len)
		return memcpy(dest, src, len);
	while (len--)
		d[len] = s[len];
	return dest;
}

void* memset(void* dest, int c, size_t len) {
	auto* d = static_cast<uint8_t*>(dest);
	while (len--)
		*d++ = static_cast<uint8_t>(c);
	return dest;
}

int memcmp(const void* a, const void* b, size_t len) {
	auto* x = static_cast<const uint8_t*>(a);
	auto* y = static_cast<const uint8_t*>(b);
	for (; len; len--, x++, y++) {
		if (*x != *y)
			return *x - *y;
	}
	return 0;
}

void* memchr(const void* s, int c, size_t len) {
	auto* p = static_cast<const uint8_t*>(s);
	for (; len; len--, p++) {
		if (*p == static_cast<uint8_t>(c))
			return const_cast<uint8_t*>(p);
	}
	return nullptr;
}

void* memswap(void* a, void* b, size_t len) {
	auto* x = static_cast<uint8_t*>(a);
	auto* y = static_cast<uint8_t*>(b);
	for (; len; len--, x++, y++) {
		uint8_t t = *x;
		*x = *y;
		*y = t;
	}
	return a;
}

size_t strlen(const char* s) {
	const char* p = s;
	while (*p)
		p++;
	return static_cast<size_t>(p - s);
}

size_t strnlen(const char* s, size_t max) {
	size_t n = 0;
	while (n < max && s[n])
		n++;
	return n;
}

int strcmp(const char* a, const char* b) { return strncmp(a, b, SIZE_MAX); }

int strncmp(const char* a, const char* b, size_t max) {
	for (; max; max--, a++, b++) {
		int d = static_cast<uint8_t>(*a) - static_cast<uint8_t>(*b);
		// With no difference, a zero in `a` means both strings ended together.
		if (d || !*a)
			return d;
	}
	return 0;
}

int strcasecmp(const char* a, const char* b) { return strncasecmp(a, b, SIZE_MAX); }

int strncasecmp(const char* a, const char* b, size_t max) {
	for (; max; max--, a++, b++) {
		int d = tolower(static_cast<uint8_t>(*a)) - tolower(static_cast<uint8_t>(*b));
		if (d || !*a)
			return d;
	}
	return 0;
}

char* strchr(const char* s, int c) {
	for (;; s++) {
		// Tested before the terminator check, so searching for 0 finds the terminator itself.
		if (*s == static_cast<char>(c))
			return const_cast<char*>(s);
		if (!*s)
			return nullptr;
	}
}

char* strrchr(const char* s, int c) {
	const char* found = nullptr;
	for (;; s++) {
		if (*s == static_cast<char>(c))
			found = s;
		if (!*s)
			return const_cast<char*>(found);
	}
}

char* strstr(const char* haystack, const char* needle) {
	size_t n = strlen(needle);
	for (; *haystack; haystack++) {
		// memcmp must stop at the first differing byte: the haystack's terminator matches no
		// needle byte, and that ends the read.
		if (memcmp(haystack, needle, n) == 0)
			return const_cast<char*>(haystack);
	}
	return n ? nullptr : const_cast<char*>(haystack);
}

char* strcpy(char* dest, const char* src) {
	char* d = dest;
	while ((*d++ = *src++)) {
	}
	return dest;
}

// Fills all `max` bytes, and writes no terminator when `src` has `max` characters or more.
char* strncpy(char* dest, const char* src, size_t max) {
	size_t i = 0;
	for (; i < max && src[i]; i++)
		dest[i] = src[i];
	for (; i < max; i++)
		dest[i] = '\0';
	return dest;
}

char* strcat(char* dest, const char* src) {
	strcpy(dest + strlen(dest), src);
	return dest;
}

int memcmp_consttime(const void* a, const void* b, size_t len) {
	auto* x = static_cast<const volatile uint8_t*>(a);
	auto* y = static_cast<const volatile uint8_t*>(b);
	uint8_t diff = 0;
	// Runs to the end whatever it finds; the result says only equal or not, without an order.
	for (size_t i = 0; i < len; i++)
		diff |= x[i] ^ y[i];
	return diff ? 1 : 0;
}

void memzero_explicit(void* p, size_t len) {
	memset(p, 0, len);
	// The empty assembly claims to read memory through `p`, so the stores above count as used.
	__asm__ volatile("" : : "r"(p) : "memory");
}

} // namespace tarn
