/*
 * Gives the sizes and the operation table through which callers run SHA-1.
 */
#pragma once
// SHA-1 (FIPS 180-4).
#include "crypto/crypto.h"

namespace tarn {

constexpr size_t SHA1_DIGEST_SIZE = 20;
constexpr size_t SHA1_CTX_SIZE = 92;
constexpr size_t SHA1_BLOCK_SIZE = 64;

extern const digest_algorithm sha1_algorithm;

} // namespace tarn
