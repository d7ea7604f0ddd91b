// IPv4 addresses as text, and as settings hold them.
#include "net/ipv4_addr.h"
#include "core/settings.h"
#include "libc/stdio.h"
#include "libc/string.h"

namespace tarn {

// Converts IPv4 addresses between dotted text, settings and in_addr. Parsing and formatting of the
// setting type rest on ipv4_parse_dotted and ipv4_ntoa, and the fetch functions read stored
// addresses as raw bytes.
const char* ipv4_ntoa(in_addr addr) {
	static char buf[16];
	const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr.s_addr);
	snprintf(buf, sizeof(buf), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
	return buf;
}

bool ipv4_parse_dotted(const char* text, in_addr* addr) {
	uint8_t octets[4];
	for (unsigned i = 0; i < 4; i++) {
		// Every octet but the first must follow a dot, so "1.2.3" fails where the third dot is
		// expected.
		if (i && *text++ != '.')
			return false;
		bool negative;
		uint64_t value;
		text = settings_read_number(text, &negative, &value);
		if (!text || negative || value > 255)
			return false;
		octets[i] = static_cast<uint8_t>(value);
	}
	if (*text)
		return false;
	// Reached only when the whole text is valid, so a failure leaves *addr alone. The first octet
	// takes the lowest byte, which is network order.
	memcpy(&addr->s_addr, octets, sizeof(octets));
	return true;
}

static int parse_ipv4_setting(const setting_type*, const char* text, void* buf, size_t len) {
	in_addr addr;
	if (!ipv4_parse_dotted(text, &addr))
		return SETTINGS_EINVAL;
	// A short buffer gets only the leading bytes, yet the full size is returned.
	memcpy(buf, &addr, len < sizeof(addr) ? len : sizeof(addr));
	return sizeof(addr);
}

static int format_ipv4_setting(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	in_addr addr;
	if (raw_len < sizeof(addr))
		return SETTINGS_EINVAL;
	memcpy(&addr, raw, sizeof(addr));
	return snprintf(buf, len, "%s", ipv4_ntoa(addr));
}

int settings_fetch_ipv4_array(settings* block, const setting* s, in_addr* addrs, unsigned count) {
	int len = settings_fetch_raw(block, s, addrs, count * sizeof(*addrs));
	if (len < 0)
		return len;
	// The negative check must come first, as sizeof makes this division unsigned. A length of 6
	// leaves 2 and is refused.
	if (len % sizeof(*addrs))
		return SETTINGS_ERANGE;
	return len;
}

int settings_fetch_ipv4(settings* block, const setting* s, in_addr* addr) {
	return settings_fetch_ipv4_array(block, s, addr, 1);
}

SETTING_TYPE(SETTING_TYPE_ORDER_IPV4)
setting_type_ipv4 = {
	.name = "ipv4",
	.parse = parse_ipv4_setting,
	.format = format_ipv4_setting,
	.denumerate = nullptr,
	.numerate = nullptr,
};

} // namespace tarn
