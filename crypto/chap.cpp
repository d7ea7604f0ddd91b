/*
 * Computes a challenge response with a digest chosen at run time. The order is init, updates,
 * respond, finish; the response lies in the block that finish frees, so it must be used before
 * then.
 */
#include "crypto/chap.h"
#include "core/malloc.h"
#include "libc/string.h"

namespace tarn {

int chap_init(chap_response* chap, const digest_algorithm* digest) {
	size_t len = digest->ctxsize + digest->digestsize;
	auto* block = static_cast<uint8_t*>(zalloc(len));
	if (!block) {
		*chap = chap_response{};
		return ENOMEM_CHAP;
	}
	chap->digest = digest;
	chap->digest_ctx = block;
	chap->response = block + digest->ctxsize;
	chap->response_len = digest->digestsize;
	digest->init(chap->digest_ctx);
	return 0;
}

void chap_update(chap_response* chap, const void* data, size_t len) {
	// A failed init leaves digest null, which turns this and the later calls into no-ops.
	if (chap->digest)
		chap->digest->update(chap->digest_ctx, data, len);
}

void chap_respond(chap_response* chap) {
	if (chap->digest)
		chap->digest->final(chap->digest_ctx, chap->response);
}

void chap_finish(chap_response* chap) {
	if (chap->digest) {
		// The context has hashed the secret, so it goes before the memory is reused.
		memzero_explicit(chap->digest_ctx, chap->digest->ctxsize + chap->digest->digestsize);
		free(chap->digest_ctx);
	}
	*chap = chap_response{};
}

} // namespace tarn
