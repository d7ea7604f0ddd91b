#pragma once
// A CHAP response (RFC 1994) over one digest, for the iSCSI login.
#include "core/errno.h"
#include "crypto/crypto.h"

namespace tarn {

struct chap_response {
	const digest_algorithm* digest; // none before init and after finish
	void* digest_ctx;               // heap: the context, then the response
	uint8_t* response;
	uint64_t response_len;
};

constexpr int ENOMEM_CHAP = make_error(ENOMEM, error_object(platform_object::chap));
static_assert(ENOMEM_CHAP == -0x3101e089);

int chap_init(chap_response* chap, const digest_algorithm* digest);
// Feeds bytes to the digest: the identifier byte, the secret, the challenge.
void chap_update(chap_response* chap, const void* data, size_t len);
void chap_respond(chap_response* chap);
// Wipes and frees the context and response and clears the record.
void chap_finish(chap_response* chap);

} // namespace tarn
