/*
 * Converts between bytes and hexadecimal text; both directions go on counting past the end of the
 * caller's buffer, so the result tells the size that is needed.
 */
#include "core/base16.h"
#include "core/errno.h"
#include "core/textbuf.h"
#include "libc/ctype.h"

namespace tarn {

static constexpr int EINVAL_HEX = make_error(EINVAL, error_object(core_object::base16));
static_assert(EINVAL_HEX == -0x1c112082);

size_t hex_encode(char separator, const void* raw, size_t len, char* buf, size_t buflen) {
	static const char digits[] = "0123456789abcdef";
	const uint8_t* bytes = static_cast<const uint8_t*>(raw);
	bounded_text out{buf, buflen};
	for (size_t i = 0; i < len; i++) {
		if (i && separator)
			out.put(separator);
		out.put(digits[bytes[i] >> 4]);
		out.put(digits[bytes[i] & 0xf]);
	}
	return out.finish();
}

static int hex_digit(char c) {
	if (isdigit(c))
		return c - '0';
	if (isxdigit(c))
		return tolower(c) - 'a' + 10;
	return -1;
}

int hex_decode(char separator, const char* text, void* buf, size_t len) {
	uint8_t* out = static_cast<uint8_t*>(buf);
	size_t count = 0;
	while (*text) {
		if (count && separator) {
			if (*text != separator)
				return EINVAL_HEX;
			text++;
		}
		int hi = hex_digit(text[0]);
		// After a trailing separator text[0] is the NUL, so text[1] is read only when the first
		// digit is valid. An odd last digit fails because its partner is the NUL.
		int lo = hi < 0 ? -1 : hex_digit(text[1]);
		if (lo < 0)
			return EINVAL_HEX;
		if (count < len)
			out[count] = static_cast<uint8_t>((hi << 4) | lo);
		count++;
		text += 2;
	}
	return static_cast<int>(count);
}

} // namespace tarn
