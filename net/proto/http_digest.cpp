// "Digest" authentication with MD5 (and "MD5-sess" when the challenge carries a qop).
#include "core/timer.h"
#include "core/uri.h"
#include "crypto/md5.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "net/proto/http.h"

namespace tarn {

namespace {

// MD5 over fields joined by ":", as 32 lowercase hex digits.
struct digest_fields {
	alignas(8) uint8_t ctx[MD5_CTX_SIZE];
	bool started = false;

	digest_fields() { digest_init(&md5_algorithm, ctx); }
	// The separator goes in before each field but the first, so adding "a", "b" and "c" hashes
	// "a:b:c" with no trailing colon.
	void add(const char* field) {
		if (started)
			digest_update(&md5_algorithm, ctx, ":", 1);
		digest_update(&md5_algorithm, ctx, field, strlen(field));
		started = true;
	}
	// Every step writes two digits and a NUL that the next step overwrites; the last, at offset
	// 30, leaves its NUL in out[32], hence the 33 bytes.
	void finish(char out[33]) {
		uint8_t digest[MD5_DIGEST_SIZE];
		digest_final(&md5_algorithm, ctx, digest);
		for (size_t i = 0; i < sizeof(digest); i++)
			snprintf(out + 2 * i, 3, "%02x", digest[i]);
	}
};

// Collects the challenge for http_digest_authenticate, which is where a missing realm or nonce is
// refused. Unknown names are skipped, and a repeated name keeps its last value.
int http_parse_digest_auth(http_transaction* http, char* params) {
	http_response_auth& auth = http->response.auth;
	struct {
		const char* name;
		const char** field;
	} known[] = {
		{"realm", &auth.realm}, {"qop", &auth.qop},       {"algorithm", &auth.algorithm},
		{"nonce", &auth.nonce}, {"opaque", &auth.opaque},
	};
	char* value;
	for (char* name; (name = http_token(&params, &value));) {
		if (!value)
			continue;
		for (auto& k : known) {
			if (strcasecmp(k.name, name) == 0)
				*k.field = value;
		}
	}
	http_auth_challenged(http);
	return 0;
}

int http_digest_authenticate(http_transaction* http) {
	const http_response_auth& challenge = http->response.auth;
	http_request_auth_digest& digest = http->request.auth.digest;
	if (!challenge.realm || !challenge.nonce)
		return HTTPDIGEST_EINVAL;
	if (!http->uri->user)
		return HTTPDIGEST_EACCES;
	const char* password = http->uri->password ? http->uri->password : "";
	digest.username = http->uri->user;
	digest.qop = nullptr;
	digest.algorithm = nullptr;
	digest.cnonce[0] = '\0';
	bool sess = false;
	// Without a qop the cnonce stays empty and algorithm stays null, and http_format_digest_auth
	// then leaves out the whole qop group.
	if (challenge.qop) {
		digest.qop = "auth";
		// The mask keeps the number within 32 bits where long is wider, so the text is eight
		// digits.
		snprintf(digest.cnonce, sizeof(digest.cnonce), "%08lx",
			 static_cast<unsigned long>(random()) & 0xffffffffUL);
		sess = challenge.algorithm && strcasecmp(challenge.algorithm, "MD5-sess") == 0;
		digest.algorithm = sess ? "MD5-sess" : "MD5";
	}

	char ha1[33], ha2[33];
	digest_fields h1;
	h1.add(digest.username);
	h1.add(challenge.realm);
	h1.add(password);
	h1.finish(ha1);
	// The session variant hashes the first result again with both nonces. Reusing ha1 for the
	// output works because add() has consumed it before finish() writes.
	if (sess) {
		digest_fields s;
		s.add(ha1);
		s.add(challenge.nonce);
		s.add(digest.cnonce);
		s.finish(ha1);
	}
	digest_fields h2;
	h2.add(http->request.method->name);
	h2.add(http->request.uri);
	h2.finish(ha2);
	digest_fields response;
	response.add(ha1);
	response.add(challenge.nonce);
	if (digest.qop) {
		// This count must match the nc that http_format_digest_auth prints, or the server computes
		// another response.
		response.add("00000001");
		response.add(digest.cnonce);
		response.add(digest.qop);
	}
	response.add(ha2);
	response.finish(digest.response);
	return 0;
}

// Must follow a successful http_digest_authenticate: it prints that call's results beside the
// realm, nonce and request URI that went into the hash, so none of them may change in between.
int http_format_digest_auth(http_transaction* http, char* buf, size_t len) {
	const http_response_auth& challenge = http->response.auth;
	const http_request_auth_digest& digest = http->request.auth.digest;
	http_text text{buf, len};
	text.add("realm=\"%s\", nonce=\"%s\", uri=\"%s\", username=\"%s\"", challenge.realm, challenge.nonce,
		 http->request.uri, digest.username);
	if (challenge.opaque)
		text.add(", opaque=\"%s\"", challenge.opaque);
	if (digest.qop)
		text.add(", qop=%s, algorithm=%s, cnonce=\"%s\", nc=00000001", digest.qop, digest.algorithm,
			 digest.cnonce);
	text.add(", response=\"%s\"", digest.response);
	return text.length();
}

} // namespace

HTTP_AUTH_SCHEME(HTTP_AUTH_ORDER_DIGEST)
http_digest_auth = {
	.name = "Digest",
	.parse = http_parse_digest_auth,
	.authenticate = http_digest_authenticate,
	.format = http_format_digest_auth,
};

} // namespace tarn
