/*
 * Wraps the init, update and final calls of digests and HMACs into single functions that return
 * hex text, so a crypto test can compare a result with a published string in one line.
 */
#pragma once
// Hex helpers and one-shot digest and HMAC calls for the crypto tests.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "crypto/crypto.h"
#include "crypto/hmac.h"

namespace tarn::test {

// Takes two digits at a time; a single digit left at the end is ignored.
inline std::vector<uint8_t> unhex(const char* s) {
	std::vector<uint8_t> out;
	for (; s[0] && s[1]; s += 2)
		out.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
	return out;
}

inline std::string hex(const void* p, size_t len) {
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < len; i++) {
		uint8_t b = static_cast<const uint8_t*>(p)[i];
		s += digits[b >> 4];
		s += digits[b & 15];
	}
	return s;
}
inline std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

inline std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

inline std::string digest_hex(const digest_algorithm* d, const void* data, size_t len) {
	digest_context ctx;
	uint8_t out[DIGEST_SIZE_MAX];
	d->init(ctx);
	d->update(ctx, data, len);
	d->final(ctx, out);
	return hex(out, d->digestsize);
}

// HMAC over a copy of the key; the copy is returned through `key_after` when asked.
inline std::string hmac_hex(const digest_algorithm* d, std::vector<uint8_t> key, const std::vector<uint8_t>& msg,
			    std::vector<uint8_t>* key_after = nullptr) {
	digest_context ctx;
	uint8_t out[DIGEST_SIZE_MAX];
	// Passed by pointer because hmac_init() may change the key: HMAC replaces a key longer than
	// the block by its digest.
	size_t klen = key.size();
	hmac_init(d, ctx, key.data(), &klen);
	hmac_update(d, ctx, msg.data(), msg.size());
	// Needs the key and length as hmac_init() left them, not the caller's originals, or the outer
	// hash would use another key.
	hmac_final(d, ctx, key.data(), &klen, out);
	if (key_after)
		*key_after = std::vector<uint8_t>(key.begin(), key.begin() + klen);
	return hex(out, d->digestsize);
}

} // namespace tarn::test
