#pragma once
// The two record types behind which Tarn's digests and ciphers are found. Callers
// allocate ctxsize bytes (8-byte aligned) for a context and never look inside it.
#include "libc/string.h"
#include "support/types.h"

namespace tarn {

struct digest_algorithm {
	const char* name;
	size_t ctxsize;
	size_t blocksize;
	size_t digestsize;
	void (*init)(void* ctx);
	void (*update)(void* ctx, const void* data, size_t len);
	// Leaves the context unusable until the next init.
	void (*final)(void* ctx, void* out);
};

struct cipher_algorithm {
	const char* name;
	size_t ctxsize;
	size_t blocksize; // 1 for a stream cipher
	int (*setkey)(void* ctx, const void* key, size_t keylen);
	void (*setiv)(void* ctx, const void* iv);
	void (*encrypt)(void* ctx, const void* src, void* dst, size_t len);
	void (*decrypt)(void* ctx, const void* src, void* dst, size_t len);
};

inline void digest_init(const digest_algorithm* d, void* ctx) { d->init(ctx); }
inline void digest_update(const digest_algorithm* d, void* ctx, const void* data, size_t len) {
	d->update(ctx, data, len);
}
inline void digest_final(const digest_algorithm* d, void* ctx, void* out) { d->final(ctx, out); }

inline int cipher_setkey(const cipher_algorithm* c, void* ctx, const void* key, size_t keylen) {
	return c->setkey(ctx, key, keylen);
}
inline void cipher_setiv(const cipher_algorithm* c, void* ctx, const void* iv) { c->setiv(ctx, iv); }
inline void cipher_encrypt(const cipher_algorithm* c, void* ctx, const void* src, void* dst, size_t len) {
	c->encrypt(ctx, src, dst, len);
}
inline void cipher_decrypt(const cipher_algorithm* c, void* ctx, const void* src, void* dst, size_t len) {
	c->decrypt(ctx, src, dst, len);
}

// Room for a context of any digest here, and their largest block and digest.
constexpr size_t DIGEST_CTX_MAX = 112;
constexpr size_t DIGEST_BLOCK_MAX = 64;
constexpr size_t DIGEST_SIZE_MAX = 32;

// A stack context for any registered digest; wiped when it goes out of scope, since
// keyed hashes leave key-derived state in it.
struct alignas(8) digest_context {
	uint8_t bytes[DIGEST_CTX_MAX];
	digest_context() = default;
	digest_context(const digest_context&) = delete;
	digest_context& operator=(const digest_context&) = delete;
	~digest_context() { memzero_explicit(bytes, sizeof(bytes)); }
	operator void*() { return bytes; }
};

} // namespace tarn
