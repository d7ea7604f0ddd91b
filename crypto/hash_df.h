#pragma once
// Hash_df (NIST SP 800-90A): stretches or condenses input to any length through a digest.
#include "crypto/crypto.h"

namespace tarn {

void hash_df(const digest_algorithm* digest, const void* input, size_t input_len, void* out, size_t out_len);

} // namespace tarn
