#include "libc/stdlib.h"
#include "libc/ctype.h"

namespace tarn {

namespace {

struct parsed_number {
	unsigned long long magnitude; // saturated at the caller's limit
	bool negative;
	bool overflow;
};

int digit_value(char c) {
	if (isdigit(c))
		return c - '0';
	if (isalpha(c))
		return tolower(c) - 'a' + 10;
	return 36;
}

// The common scan: sign, prefix and digits, with the magnitude held to `limit`.
parsed_number scan_number(const char* text, char** end, int base, unsigned long long limit) {
	parsed_number n = {0, false, false};
	const char* p = text;
	const char* last = text; // one past the last digit consumed
	if (base < 0 || base == 1 || base > 36) {
		if (end)
			*end = const_cast<char*>(text);
		return n;
	}
	while (isspace(*p))
		p++;
	if (*p == '+' || *p == '-')
		n.negative = *p++ == '-';
	// "0x" counts as a prefix only with a hexadecimal digit after it; otherwise the
	// "0" alone is the number.
	if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
		p += 2;
		base = 16;
	} else if (base == 0) {
		base = p[0] == '0' ? 8 : 10;
	}
	for (int d; (d = digit_value(*p)) < base; p++) {
		last = p + 1;
		unsigned long long b = static_cast<unsigned long long>(base);
		if (n.overflow || n.magnitude > (limit - static_cast<unsigned long long>(d)) / b) {
			n.overflow = true;
			n.magnitude = limit;
		} else {
			n.magnitude = n.magnitude * b + static_cast<unsigned long long>(d);
		}
	}
	if (end)
		*end = const_cast<char*>(last);
	return n;
}

} // namespace

unsigned long strtoul(const char* text, char** end, int base) {
	parsed_number n = scan_number(text, end, base, static_cast<unsigned long>(-1));
	if (n.overflow)
		return static_cast<unsigned long>(-1);
	auto v = static_cast<unsigned long>(n.magnitude);
	return n.negative ? 0 - v : v;
}

unsigned long long strtoull(const char* text, char** end, int base) {
	parsed_number n = scan_number(text, end, base, static_cast<unsigned long long>(-1));
	if (n.overflow)
		return static_cast<unsigned long long>(-1);
	return n.negative ? 0 - n.magnitude : n.magnitude;
}

long strtol(const char* text, char** end, int base) {
	constexpr unsigned long long long_max = static_cast<unsigned long>(-1) >> 1;
	// Scan against the larger negative limit; a positive value above LONG_MAX saturates.
	parsed_number n = scan_number(text, end, base, long_max + 1);
	if (n.negative)
		return n.magnitude > long_max ? -static_cast<long>(long_max) - 1 : -static_cast<long>(n.magnitude);
	return n.magnitude > long_max ? static_cast<long>(long_max) : static_cast<long>(n.magnitude);
}

const char* parse_digits(const char* text, unsigned base, uint64_t most, uint64_t* value) {
	uint64_t v = 0;
	const char* p = text;
	for (int d; (d = digit_value(*p)) < static_cast<int>(base); p++) {
		auto digit = static_cast<uint64_t>(d);
		if (digit > most || v > (most - digit) / base)
			return nullptr;
		v = v * base + digit;
	}
	if (p == text)
		return nullptr;
	*value = v;
	return p;
}

} // namespace tarn
