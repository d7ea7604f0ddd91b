// The "WWW-Authenticate" challenge and the "Authorization" header of the retry.
#include "libc/string.h"
#include "net/proto/http.h"

namespace tarn {

TARN_TABLE_DEFINE(http_auth_schemes);

void http_auth_challenged(http_transaction* http) {
	// Credentials are sent once: a second challenge is the response's own error.
	if (!http->request.auth.auth)
		http->response.flags |= HTTP_RESPONSE_RETRY;
}

int http_parse_www_authenticate(http_transaction* http, char* value) {
	char* name = http_token(&value, nullptr);
	if (!name)
		return HTTPAUTH_EPROTO;
	const http_auth_scheme* found = nullptr;
	for (auto& scheme : TARN_TABLE(http_auth_schemes)) {
		if (strcasecmp(scheme.name, name) == 0)
			found = &scheme;
	}
	if (!found)
		return 0;
	// A scheme later in the table is preferred whatever order the server lists them in,
	// so a server offering Digest never gets the password in the clear.
	const http_auth_scheme* chosen = http->response.auth.auth;
	if (chosen && chosen >= found)
		return 0;
	http->response.auth.auth = found;
	return found->parse(http, value);
}

int http_format_authorization(http_transaction* http, char* buf, size_t len) {
	const http_auth_scheme* scheme = http->request.auth.auth;
	if (!scheme)
		return 0;
	http_text text{buf, len};
	text.add("%s ", scheme->name);
	int rc = scheme->format(http, text.at(), text.room());
	if (rc < 0)
		return rc;
	text.skip(static_cast<size_t>(rc));
	return text.length();
}

} // namespace tarn
