#pragma once
// ARC4, the RC4 stream cipher (WEP and TKIP).
#include "crypto/aes.h"
#include "crypto/crypto.h"

namespace tarn {

constexpr size_t ARC4_CTX_SIZE = 264;

struct arc4_context {
	uint32_t i, j;
	uint8_t state[256];
};
static_assert(sizeof(arc4_context) == ARC4_CTX_SIZE);

// An empty key cannot be scheduled (the cipher errors share one object).
constexpr int EINVAL_ARC4_KEY = make_error(EINVAL, AES_ERROR_OBJECT, 1);

extern const cipher_algorithm arc4_algorithm;

// One-shot ARC4: keys a temporary context, discards `skip` keystream bytes, then
// XORs `len` bytes from `src` to `dst`.
void arc4_skip(const void* key, size_t keylen, size_t skip, const void* src, void* dst, size_t len);

} // namespace tarn
