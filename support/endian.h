#pragma once
// Byte order, the one place for it. Tarn only runs on little-endian machines (x86-64
// both builds), so host-to-network is a byte swap.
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

// Fields of 16, 24, 32 and 64 bits in either order, at any alignment: loads and stores
// through memcpy, which both compilers turn into single moves.
inline uint16_t get_le16(const void* p) {
	uint16_t v;
	__builtin_memcpy(&v, p, 2);
	return v;
}
inline uint32_t get_le32(const void* p) {
	uint32_t v;
	__builtin_memcpy(&v, p, 4);
	return v;
}
inline uint64_t get_le64(const void* p) {
	uint64_t v;
	__builtin_memcpy(&v, p, 8);
	return v;
}
inline uint32_t get_le24(const void* p) {
	auto b = static_cast<const uint8_t*>(p);
	return uint32_t(get_le16(b)) | uint32_t(b[2]) << 16;
}
inline uint16_t get_be16(const void* p) { return bswap_16(get_le16(p)); }
inline uint32_t get_be32(const void* p) { return bswap_32(get_le32(p)); }
inline uint64_t get_be64(const void* p) { return __builtin_bswap64(get_le64(p)); }
inline uint32_t get_be24(const void* p) {
	auto b = static_cast<const uint8_t*>(p);
	return uint32_t(b[0]) << 16 | get_be16(b + 1);
}

inline void put_le16(void* p, uint16_t v) { __builtin_memcpy(p, &v, 2); }
inline void put_le32(void* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }
inline void put_le64(void* p, uint64_t v) { __builtin_memcpy(p, &v, 8); }
inline void put_le24(void* p, uint32_t v) {
	auto b = static_cast<uint8_t*>(p);
	put_le16(b, static_cast<uint16_t>(v));
	b[2] = static_cast<uint8_t>(v >> 16);
}
inline void put_be16(void* p, uint16_t v) { put_le16(p, bswap_16(v)); }
inline void put_be32(void* p, uint32_t v) { put_le32(p, bswap_32(v)); }
inline void put_be64(void* p, uint64_t v) { put_le64(p, __builtin_bswap64(v)); }
inline void put_be24(void* p, uint32_t v) {
	auto b = static_cast<uint8_t*>(p);
	b[0] = static_cast<uint8_t>(v >> 16);
	put_be16(b + 1, static_cast<uint16_t>(v));
}

} // namespace tarn
