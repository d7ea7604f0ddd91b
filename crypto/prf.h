#pragma once
// The IEEE 802.11i pseudo-random function over HMAC-SHA1.
#include "support/types.h"

namespace tarn {

// HMAC-SHA1(key, label || 0 || data || counter) for counter 0, 1, ... concatenated and
// cut to `out_len` bytes.
void prf_sha1(const void* key, size_t key_len, const char* label, const void* data, size_t data_len, void* out,
	      size_t out_len);

} // namespace tarn
