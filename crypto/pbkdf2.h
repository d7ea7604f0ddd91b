#pragma once
// PBKDF2 with HMAC-SHA1 (RFC 2898): the WPA pre-shared key from a passphrase.
#include "support/types.h"

namespace tarn {

// Fills `key_len` bytes; with `iterations` 0 or negative every block is zero.
void pbkdf2_sha1(const void* passphrase, size_t pass_len, const void* salt, size_t salt_len, int iterations, void* key,
		 size_t key_len);

} // namespace tarn
