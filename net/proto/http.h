#pragma once
// HTTP/1.1 transactions over pooled keep-alive connections, with Basic and Digest
// authentication. A transaction also answers block reads (Range requests) so that a
// SAN disk can live behind an "http" URI.
#include "core/errno.h"
#include "core/interface.h"
#include "core/iobuf.h"
#include "core/linebuf.h"
#include "core/pool.h"
#include "core/process.h"
#include "core/tables.h"
#include "core/timer.h"
#include "net/proto/http_auth_order.h"

namespace tarn {

struct uri;
struct http_transaction;

// ---- errors ---------------------------------------------------------------------------

constexpr unsigned HTTP_OBJECT = error_object(net_object::http);
constexpr unsigned HTTPCONN_OBJECT = error_object(net_object::http_conn);
constexpr unsigned HTTPAUTH_OBJECT = error_object(net_object::http_auth);
constexpr unsigned HTTPBASIC_OBJECT = error_object(net_object::http_basic);
constexpr unsigned HTTPDIGEST_OBJECT = error_object(net_object::http_digest);

constexpr int HTTP_ENOMEM = make_error(ENOMEM, HTTP_OBJECT);
constexpr int HTTP_EPIPE = make_error(EPIPE, HTTP_OBJECT);
constexpr int HTTP_EPROTO = make_error(EPROTO, HTTP_OBJECT, 1);
constexpr int HTTP_EINVAL_STATUS = make_error(EINVAL, HTTP_OBJECT, 1);
constexpr int HTTP_EINVAL_HEADER = make_error(EINVAL, HTTP_OBJECT, 2);
constexpr int HTTP_EINVAL_CONTENT_LENGTH = make_error(EINVAL, HTTP_OBJECT, 3);
constexpr int HTTP_EINVAL_CHUNK_LENGTH = make_error(EINVAL, HTTP_OBJECT, 4);
constexpr int HTTP_ENOTSUP_TRANSFER = make_error(ENOTSUP, HTTP_OBJECT, 2);
constexpr int HTTP_EXDEV_REDIRECT = make_error(EXDEV, HTTP_OBJECT);
constexpr int HTTP_EACCES_401 = make_error(EACCES, HTTP_OBJECT, 1);
constexpr int HTTP_EPERM_403 = make_error(EPERM, HTTP_OBJECT, 1);
constexpr int HTTP_ENOENT_404 = make_error(ENOENT, HTTP_OBJECT, 1);
constexpr int HTTP_EIO_OTHER = make_error(EIO, HTTP_OBJECT, 1);
constexpr int HTTP_EIO_CONTENT_LENGTH = make_error(EIO, HTTP_OBJECT, 2);
constexpr int HTTP_EIO_4XX = make_error(EIO, HTTP_OBJECT, 4);
constexpr int HTTP_EIO_5XX = make_error(EIO, HTTP_OBJECT, 5);
// A ranged read answered with something other than the range asked for.
constexpr int HTTP_EIO_RANGE = make_error(EIO, HTTP_OBJECT, 6);
// A block request whose byte range cannot be expressed.
constexpr int HTTP_EINVAL_BLOCKS = make_error(EINVAL, HTTP_OBJECT, 5);
static_assert(HTTP_EIO_4XX == -0x1d0c6498 && HTTP_EIO_5XX == -0x1d0c6598);

constexpr int HTTPCONN_ENOTSUP = make_error(ENOTSUP, HTTPCONN_OBJECT);
constexpr int HTTPCONN_EINVAL = make_error(EINVAL, HTTPCONN_OBJECT);
constexpr int HTTPCONN_ENOMEM = make_error(ENOMEM, HTTPCONN_OBJECT);
constexpr int HTTPAUTH_EPROTO = make_error(EPROTO, HTTPAUTH_OBJECT);
constexpr int HTTPBASIC_EACCES = make_error(EACCES, HTTPBASIC_OBJECT, 1);
constexpr int HTTPDIGEST_EINVAL = make_error(EINVAL, HTTPDIGEST_OBJECT);
constexpr int HTTPDIGEST_EACCES = make_error(EACCES, HTTPDIGEST_OBJECT, 1);

// Limits on what a server can make a transaction do again.
constexpr unsigned HTTP_MAX_REDIRECTS = 10;
constexpr unsigned HTTP_MAX_RETRIES = 5;
// Idle keep-alive connections are closed after this many ticks.
constexpr unsigned long HTTP_CONN_EXPIRY = POOL_IDLE_TIMEOUT;

// ---- records --------------------------------------------------------------------------

struct http_method {
	const char* name;
};
extern const http_method http_post;
extern const http_method http_get;
extern const http_method http_head;

struct http_auth_scheme {
	const char* name;
	// Reads the challenge's parameters (the text after the scheme name).
	int (*parse)(http_transaction* http, char* params);
	// Fills the request's credentials for the retried request.
	int (*authenticate)(http_transaction* http);
	// The credentials after "<name> " in "Authorization"; snprintf-style length.
	int (*format)(http_transaction* http, char* buf, size_t len);
};
TARN_TABLE_DECLARE(http_auth_scheme, http_auth_schemes);
#define HTTP_AUTH_SCHEME(order) TARN_TABLE_ENTRY(http_auth_schemes, order)

struct http_state {
	int (*tx)(http_transaction* http);
	int (*rx)(http_transaction* http, io_buffer** iobuf);
	void (*close)(http_transaction* http, int rc);
};

struct http_transfer_encoding {
	const char* name;
	int (*init)(http_transaction* http);
	http_state state;
};

struct http_request_range {
	uint64_t start;
	uint64_t len; // 0: no range
};

struct http_request_content {
	const char* type;
	const void* data;
	size_t len;
};

struct http_request_auth_basic {
	const char* username;
	const char* password;
};

struct http_request_auth_digest {
	const char* username;
	const char* qop;
	const char* algorithm;
	char cnonce[9];
	char response[33];
};

struct http_request_auth {
	const http_auth_scheme* auth;
	http_request_auth_basic basic;
	http_request_auth_digest digest;
};

struct http_request {
	const http_method* method;
	const char* uri;  // request target
	const char* host; // "Host" value
	http_request_range range;
	http_request_content content;
	http_request_auth auth;
};

struct http_response_auth {
	const http_auth_scheme* auth;
	const char* realm;
	const char* qop;
	const char* algorithm;
	const char* nonce;
	const char* opaque;
};

constexpr uint32_t HTTP_RESPONSE_KEEPALIVE = 1;
constexpr uint32_t HTTP_RESPONSE_CONTENT_LEN = 2;
constexpr uint32_t HTTP_RESPONSE_RETRY = 4;
constexpr uint32_t HTTP_RESPONSE_RANGE = 8; // a "Content-Range" matched the request

struct http_response {
	line_buffer headers;
	uint32_t status;
	int rc;
	const char* location;
	const http_transfer_encoding* transfer_encoding;
	uint64_t content_len;
	http_response_auth auth;
	uint32_t retry_after;
	uint32_t flags;
};

struct http_transaction {
	refcount refcnt;
	object_interface xfer;     // to the consumer
	object_interface content;  // content-decoded side
	object_interface transfer; // transfer-decoded side
	object_interface conn;     // to the server connection
	process proc;
	retry_timer timer;
	tarn::uri* uri;
	http_request request;
	http_response response;
	line_buffer linebuf; // chunk-size and trailer lines
	const http_state* state;
	uint64_t len;       // body bytes passed on
	uint64_t remaining; // left in the current chunk
	unsigned redirects; // how many redirections led here
	unsigned retries;   // "Retry-After" retries so far
};

// Appends snprintf-style to a caller's buffer: what does not fit is counted, not written
// (measure with no buffer, then format).
struct http_text {
	char* buf;
	size_t len;
	size_t used = 0;
	char* at() const { return used < len ? buf + used : nullptr; }
	size_t room() const { return used < len ? len - used : 0; }
	void add(const char* fmt, ...) TARN_PRINTF(2, 3);
	// Counts `n` bytes that a callee wrote at at().
	void skip(size_t n) { used += n; }
	int length() const { return static_cast<int>(used); }
};

// ---- operations -----------------------------------------------------------------------

int http_open(object_interface* xfer, const http_method* method, tarn::uri* u, const http_request_range* range,
	      const http_request_content* content);
int http_open_uri(object_interface* xfer, tarn::uri* u);

// Hands `conn` an idle pooled connection to the URI's server, or a new one.
int http_connect(object_interface* conn, tarn::uri* u);

// First token of `*line`: skips white space and commas, ends at white space or a comma
// outside double quotes. The token is NUL-terminated in place and `*line` moves past it;
// absent when the line has no more tokens.
char* http_token(char** line, char** value);

int http_parse_www_authenticate(http_transaction* http, char* value);
int http_format_authorization(http_transaction* http, char* buf, size_t len);
// Both schemes set the retry flag only when the request carried no credentials yet.
void http_auth_challenged(http_transaction* http);

} // namespace tarn
