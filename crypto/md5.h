/*
 * Gives the sizes and the operation table through which callers run MD5.
 */
#pragma once
// MD5 (RFC 1321).
#include "crypto/crypto.h"

namespace tarn {

constexpr size_t MD5_DIGEST_SIZE = 16;
constexpr size_t MD5_CTX_SIZE = 88;
constexpr size_t MD5_BLOCK_SIZE = 64;

extern const digest_algorithm md5_algorithm;

} // namespace tarn
