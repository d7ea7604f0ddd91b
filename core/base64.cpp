/*
 * Encodes three bytes at a time into four characters, and decodes through a bit accumulator that
 * gives out a byte whenever eight bits are ready.
 */
#include "core/base64.h"
#include "core/errno.h"
#include "core/textbuf.h"
#include "libc/ctype.h"
#include "libc/string.h"

namespace tarn {

static constexpr int EINVAL_BASE64 = make_error(EINVAL, error_object(core_object::base64));
static_assert(EINVAL_BASE64 == -0x1c102082);

static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t base64_encode(const void* raw, size_t len, char* buf, size_t buflen) {
	const uint8_t* bytes = static_cast<const uint8_t*>(raw);
	bounded_text out{buf, buflen};
	for (size_t i = 0; i < len; i += 3) {
		uint32_t group = uint32_t(bytes[i]) << 16;
		size_t n = len - i < 3 ? len - i : 3;
		if (n > 1)
			group |= uint32_t(bytes[i + 1]) << 8;
		if (n > 2)
			group |= bytes[i + 2];
		// n bytes fill n + 1 characters and the rest is padding: the single byte 0x4d gives
		// "TQ==".
		for (size_t k = 0; k < 4; k++)
			out.put(k <= n ? alphabet[(group >> (18 - 6 * k)) & 0x3f] : '=');
	}
	return out.finish();
}

int base64_decode(const char* text, void* buf, size_t len) {
	uint8_t* out = static_cast<uint8_t*>(buf);
	memset(buf, 0, len);
	uint32_t acc = 0;
	unsigned acc_bits = 0;
	size_t chars = 0, pads = 0, count = 0;
	for (; *text; text++) {
		char c = *text;
		if (isspace(c))
			continue;
		if (c == '=') {
			if (++pads > 2)
				return EINVAL_BASE64;
			continue;
		}
		const char* at = strchr(alphabet, c);
		if (!at || pads)
			return EINVAL_BASE64;
		chars++;
		acc = (acc << 6) | static_cast<uint32_t>(at - alphabet);
		acc_bits += 6;
		if (acc_bits >= 8) {
			// The bits not yet written stay at the low end of acc; older ones above are cut off by
			// the cast.
			acc_bits -= 8;
			if (count < len)
				out[count] = static_cast<uint8_t>(acc >> acc_bits);
			count++;
		}
	}
	// Each "=" stands for two bits that were never there; what is left must be whole bytes.
	size_t bits = chars * 6;
	// "TQ==" has 12 bits less 4 for padding, one whole byte; "TQ" alone leaves 12 and is refused.
	// The first test keeps the unsigned subtraction from wrapping, as for a lone "=".
	if (bits < pads * 2 || (bits - pads * 2) % 8)
		return EINVAL_BASE64;
	return static_cast<int>(count);
}

} // namespace tarn
