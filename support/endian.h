#pragma once
// Network byte order. Tarn only runs on little-endian machines (x86-64 both builds), so
// host-to-network is a byte swap; unaligned fields are read and written bytewise.
#include "support/types.h"

// The host's C library may define these as macros; Tarn's own replace them.
#undef bswap_16
#undef bswap_32
#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace tarn {

constexpr uint16_t bswap_16(uint16_t x) { return static_cast<uint16_t>((x >> 8) | (x << 8)); }
constexpr uint32_t bswap_32(uint32_t x) { return __builtin_bswap32(x); }
constexpr uint16_t htons(uint16_t x) { return bswap_16(x); }
constexpr uint16_t ntohs(uint16_t x) { return bswap_16(x); }
constexpr uint32_t htonl(uint32_t x) { return bswap_32(x); }
constexpr uint32_t ntohl(uint32_t x) { return bswap_32(x); }

// Big-endian fields at any alignment.
inline uint16_t get_be16(const void* p) {
	auto b = static_cast<const uint8_t*>(p);
	return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t get_be32(const void* p) {
	auto b = static_cast<const uint8_t*>(p);
	return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
inline void put_be16(void* p, uint16_t v) {
	auto b = static_cast<uint8_t*>(p);
	b[0] = static_cast<uint8_t>(v >> 8);
	b[1] = static_cast<uint8_t>(v);
}
inline void put_be32(void* p, uint32_t v) {
	auto b = static_cast<uint8_t*>(p);
	b[0] = static_cast<uint8_t>(v >> 24);
	b[1] = static_cast<uint8_t>(v >> 16);
	b[2] = static_cast<uint8_t>(v >> 8);
	b[3] = static_cast<uint8_t>(v);
}
inline uint32_t get_le32(const void* p) {
	auto b = static_cast<const uint8_t*>(p);
	return (uint32_t(b[3]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[1]) << 8) | b[0];
}

inline uint16_t get_le16(const void* p) {
	auto b = static_cast<const uint8_t*>(p);
	return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline void put_le16(void* p, uint16_t v) {
	auto b = static_cast<uint8_t*>(p);
	b[0] = static_cast<uint8_t>(v);
	b[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(void* p, uint32_t v) {
	auto b = static_cast<uint8_t*>(p);
	for (int i = 0; i < 4; i++)
		b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t get_le64(const void* p) {
	auto b = static_cast<const uint8_t*>(p);
	return get_le32(b) | (uint64_t(get_le32(b + 4)) << 32);
}
inline uint64_t get_be64(const void* p) {
	auto b = static_cast<const uint8_t*>(p);
	return (uint64_t(get_be32(b)) << 32) | get_be32(b + 4);
}
inline void put_be64(void* p, uint64_t v) {
	auto b = static_cast<uint8_t*>(p);
	put_be32(b, static_cast<uint32_t>(v >> 32));
	put_be32(b + 4, static_cast<uint32_t>(v));
}

} // namespace tarn
