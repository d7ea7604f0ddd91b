#pragma once
// SHA-256 (FIPS 180-4).
#include "crypto/crypto.h"

namespace tarn {

constexpr size_t SHA256_DIGEST_SIZE = 32;
constexpr size_t SHA256_CTX_SIZE = 112;
constexpr size_t SHA256_BLOCK_SIZE = 64;

extern const digest_algorithm sha256_algorithm;

// The SHA-256 family: starts from `init` and gives `digestsize` bytes of the state.
void sha256_family_init(void* ctx, const uint32_t init[8], size_t digestsize);

} // namespace tarn
