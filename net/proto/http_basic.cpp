// "Basic" authentication: the user name and password, base64-encoded.
#include "core/base64.h"
#include "core/malloc.h"
#include "core/uri.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "net/proto/http.h"

namespace tarn {

namespace {

// Answers a Basic challenge from the URI's user name and password: parsing asks for a retry,
// authenticating borrows the two strings, and formatting joins and encodes them each time the
// request is measured or written.
constexpr int HTTPBASIC_ENOMEM = make_error(ENOMEM, HTTPBASIC_OBJECT);

int http_parse_basic_auth(http_transaction* http, char*) {
	http_auth_challenged(http);
	return 0;
}

int http_basic_authenticate(http_transaction* http) {
	http_request_auth_basic& basic = http->request.auth.basic;
	if (!http->uri->user)
		return HTTPBASIC_EACCES;
	// These point into the URI, whose reference the transaction holds until it is freed.
	basic.username = http->uri->user;
	basic.password = http->uri->password ? http->uri->password : "";
	return 0;
}

int http_format_basic_auth(http_transaction* http, char* buf, size_t len) {
	const http_request_auth_basic& basic = http->request.auth.basic;
	// For user "a" and password "bc" this is 4, the bytes of "a:bc", which encode to 8 characters;
	// the NUL is allocated but not encoded.
	size_t raw_len = strlen(basic.username) + 1 + strlen(basic.password);
	char* raw = static_cast<char*>(malloc(raw_len + 1));
	if (!raw)
		return HTTPBASIC_ENOMEM;
	snprintf(raw, raw_len + 1, "%s:%s", basic.username, basic.password);
	size_t encoded = base64_encode(raw, raw_len, buf, len);
	// The credentials do not linger on the heap.
	memset(raw, 0, raw_len);
	free(raw);
	return static_cast<int>(encoded);
}

} // namespace

HTTP_AUTH_SCHEME(HTTP_AUTH_ORDER_BASIC)
http_basic_auth = {
	.name = "Basic",
	.parse = http_parse_basic_auth,
	.authenticate = http_basic_authenticate,
	.format = http_format_basic_auth,
};

} // namespace tarn
