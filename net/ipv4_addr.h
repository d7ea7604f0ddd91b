#pragma once
// IPv4 addresses as text: the dotted quad, and the setting type "ipv4".
#include "support/types.h"

namespace tarn {

// Addresses are kept in network order, as they travel and as settings store them.
struct in_addr {
	uint32_t s_addr;
};

// "%d.%d.%d.%d" in one static buffer that the next call overwrites.
const char* ipv4_ntoa(in_addr addr);
// Four numbers (decimal, octal with a leading 0, hexadecimal with 0x), each at most 255,
// separated by single dots, nothing after the fourth.
bool ipv4_parse_dotted(const char* text, in_addr* addr);

} // namespace tarn
