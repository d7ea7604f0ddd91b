#pragma once
// AES (FIPS 197) with 128-, 192- and 256-bit keys, and AES key unwrap (RFC 3394).
#include "core/errno.h"
#include "crypto/crypto.h"

namespace tarn {

constexpr size_t AES_BLOCK_SIZE = 16;
constexpr size_t AES_CTX_SIZE = 484;
constexpr unsigned AES_MAX_ROUND_KEYS = 15;

struct aes_context {
	uint32_t encrypt_keys[AES_MAX_ROUND_KEYS * 4];
	uint32_t decrypt_keys[AES_MAX_ROUND_KEYS * 4];
	uint32_t round_keys; // 11, 13 or 15
};
static_assert(sizeof(aes_context) == AES_CTX_SIZE);

constexpr unsigned AES_ERROR_OBJECT = error_object(platform_object::aes);
constexpr int EINVAL_AES_KEY = make_error(EINVAL, AES_ERROR_OBJECT);
static_assert(EINVAL_AES_KEY == -0x1c08e082);

extern const cipher_algorithm aes_algorithm;

// Unwraps `src_len` bytes (8-byte integrity block + n 8-byte blocks, n >= 1) under a
// 16-byte KEK into n * 8 bytes at `dst` (which may overlap `src`). Returns 0, or -1
// when the length is unusable or the integrity check fails; `dst` is then wiped.
// The forward S-box, which TKIP's key mixing builds its own table from.
uint8_t aes_sbox(uint8_t v);
int aes_unwrap(const void* kek, const void* src, void* dst, size_t src_len);

} // namespace tarn
