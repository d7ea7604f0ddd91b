// CRC-32, four bits at a time: a 64-byte table instead of a 1 KiB one, and a quarter of
// the steps of the bitwise form.
#include "crypto/crc32.h"

namespace tarn {

namespace {
// The bitwise step of the reflected polynomial 0xedb88320 applied to each nibble.
constexpr uint32_t crc32_nibble[16] = {
	0x00000000, 0x1db71064, 0x3b6e20c8, 0x26d930ac, 0x76dc4190, 0x6b6b51f4, 0x4db26158, 0x5005713c,
	0xedb88320, 0xf00f9344, 0xd6d6a3e8, 0xcb61b38c, 0x9b64c2b0, 0x86d3d2d4, 0xa00ae278, 0xbdbdf21c,
};
} // namespace

uint32_t crc32_le(uint32_t seed, const void* data, size_t len) {
	auto* p = static_cast<const uint8_t*>(data);
	uint32_t crc = seed;
	while (len--) {
		crc ^= *p++;
		crc = (crc >> 4) ^ crc32_nibble[crc & 0xf];
		crc = (crc >> 4) ^ crc32_nibble[crc & 0xf];
	}
	return crc;
}

} // namespace tarn
