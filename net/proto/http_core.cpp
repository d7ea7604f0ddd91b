// HTTP transactions: one request on a connection from the pool, the response headers,
// an identity or chunked body passed to the consumer, then completion, redirection or
// a retry (after authentication or "Retry-After").
#include "core/malloc.h"
#include "core/open.h"
#include "core/uri.h"
#include "core/version.h"
#include "core/xfer.h"
#include "libc/stdio.h"
#include "libc/stdlib.h"
#include "libc/string.h"
#include "net/proto/san/blockdev.h"
#include "net/proto/san/blocktrans.h"
#include "net/proto/http.h"

namespace tarn {

// Drives a request through a table of states, each with its own send, receive and close handlers.
// http_open builds the transaction and connects it; http_step sends once both the connection and
// the consumer have window; http_conn_deliver then feeds received bytes to the current state, from
// headers to an identity or chunked body and, after chunks, the trailers. Body bytes travel from
// transfer through content to xfer. http_transfer_complete releases the connection and picks
// success, redirect or retry from the shared response fields, which stay valid until the next
// request has been sent.
const http_method http_post = {.name = "POST"};
const http_method http_get = {.name = "GET"};
const http_method http_head = {.name = "HEAD"};

namespace {

constexpr int HTTP_ECANCELED = make_error(ECANCELED, HTTP_OBJECT);
constexpr unsigned HTTP_BLKSIZE = 512;
constexpr unsigned HTTP_RETRY_AFTER_DEFAULT = 5;

// Redirections that led to the transaction being opened now: set around the redirect
// so that the transaction the consumer opens in its place inherits the count.
unsigned pending_redirects;

// ---- numbers --------------------------------------------------------------------------

// Digits of `base` at the start of `text`, refusing values above INT64_MAX (every count
// here ends up as a signed stream offset).
const char* parse_u63(const char* text, unsigned base, uint64_t* value) {
	return parse_digits(text, base, static_cast<uint64_t>(INT64_MAX), value);
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// ---- interface plumbing -----------------------------------------------------------------

void http_free(refcount* refcnt) {
	http_transaction* http = container_of(refcnt, http_transaction, refcnt);
	empty_line_buffer(&http->response.headers);
	empty_line_buffer(&http->linebuf);
	uri_put(http->uri);
	// The request target, host and body copy lie behind the structure in the same allocation, so
	// they go with it.
	free(http);
}

void http_close(http_transaction* http, int rc) {
	// The process and the timer stop first, so that neither a pending send nor a delayed retry can
	// run on a closed transaction.
	process_del(&http->proc);
	retry_timer_stop(&http->timer);
	interfaces_shutdown(rc, &http->conn, &http->transfer, &http->content, &http->xfer, nullptr);
}

// A server that closes without error in the middle of an exchange gives rc 0, which the consumer
// would take for success; it becomes HTTP_EPIPE.
void http_close_error(http_transaction* http, int rc) { http_close(http, rc ? rc : HTTP_EPIPE); }

void http_reopen(http_transaction* http);

int http_transfer_complete(http_transaction* http);

// ---- request ------------------------------------------------------------------------

struct http_request_header {
	const char* name;
	// Returns the value's length, 0 to leave the header out, or a negative error that stops the
	// request. It is called first without a buffer to measure, then again to write.
	int (*format)(http_transaction* http, char* buf, size_t len);
};

int format_content_length(http_transaction* http, char* buf, size_t len) {
	if (!http->request.content.len)
		return 0;
	return snprintf(buf, len, "%zd", static_cast<ssize_t>(http->request.content.len));
}

int format_content_type(http_transaction* http, char* buf, size_t len) {
	if (!http->request.content.type)
		return 0;
	return snprintf(buf, len, "%s", http->request.content.type);
}

int format_range(http_transaction* http, char* buf, size_t len) {
	const http_request_range& range = http->request.range;
	if (!range.len)
		return 0;
	// The last byte is inclusive: start 1024 and length 512 give "bytes=1024-1535".
	return snprintf(buf, len, "bytes=%llu-%llu", static_cast<unsigned long long>(range.start),
			static_cast<unsigned long long>(range.start + range.len - 1));
}

int format_connection(http_transaction*, char* buf, size_t len) { return snprintf(buf, len, "keep-alive"); }

int format_user_agent(http_transaction*, char* buf, size_t len) {
	return snprintf(buf, len, "%s/%s", product_name, product_version);
}

int format_host(http_transaction* http, char* buf, size_t len) { return snprintf(buf, len, "%s", http->request.host); }

// In send order.
const http_request_header request_headers[] = {
	{"Content-Length", format_content_length},
	{"Content-Type", format_content_type},
	{"Range", format_range},
	{"Connection", format_connection},
	{"User-Agent", format_user_agent},
	{"Host", format_host},
	{"Authorization", http_format_authorization},
};

// Measure-then-format: the full length is returned even when `len` is too short.
int http_format_request(http_transaction* http, char* buf, size_t len) {
	http_text text{buf, len};
	text.add("%s %s HTTP/1.1\r\n", http->request.method->name, http->request.uri);
	for (auto& header : request_headers) {
		// Measured before the name is added, because a header without a value must leave no trace
		// in the request.
		int value_len = header.format(http, nullptr, 0);
		if (value_len < 0)
			return value_len;
		if (value_len == 0)
			continue;
		text.add("%s: ", header.name);
		header.format(http, text.at(), text.room());
		// Advances by the measured length even when nothing was written, so the measuring pass
		// reaches the same total as the writing pass.
		text.skip(static_cast<size_t>(value_len));
		text.add("\r\n");
	}
	text.add("\r\n");
	return text.length();
}

int http_tx_request(http_transaction* http);
int http_rx_headers(http_transaction* http, io_buffer** iobuf);
int http_rx_trailers(http_transaction* http, io_buffer** iobuf);

// With no receive handler, data that arrives before the request has gone out is refused by
// http_conn_deliver with HTTP_EPROTO.
const http_state http_request_state = {
	.tx = http_tx_request,
	.rx = nullptr,
	.close = http_close_error,
};
const http_state http_headers_state = {
	.tx = nullptr,
	.rx = http_rx_headers,
	.close = http_close_error,
};
const http_state http_trailers_state = {
	.tx = nullptr,
	.rx = http_rx_trailers,
	.close = http_close_error,
};

void http_response_clear(http_transaction* http) {
	// The buffer is emptied while its pointer is still known; the memset would otherwise lose the
	// memory. Pointers into the headers, such as the location, are cleared along with it.
	empty_line_buffer(&http->response.headers);
	memset(&http->response, 0, sizeof(http->response));
}

int http_tx_request(http_transaction* http) {
	int len = http_format_request(http, nullptr, 0);
	if (len < 0)
		return len;
	size_t body_len = http->request.content.len;
	// Sized for the header text, its NUL and the body. Only the text is put, so the first body
	// byte overwrites the NUL.
	io_buffer* iobuf = alloc_iob(static_cast<size_t>(len) + 1 + body_len);
	if (!iobuf)
		return HTTP_ENOMEM;
	// Room for the terminating NUL, which is not sent.
	http_format_request(http, static_cast<char*>(iobuf->data), static_cast<size_t>(len) + 1);
	iob_put(iobuf, static_cast<size_t>(len));
	if (body_len)
		memcpy(iob_put(iobuf, body_len), http->request.content.data, body_len);
	int rc = xfer_deliver_iob(&http->conn, iobuf);
	if (rc != 0)
		return rc;
	// Cleared only after the request is formatted and delivered, since a retry's credentials may
	// still draw on the challenge kept in response.auth. The request's own choice of scheme
	// survives, as it lives outside the response.
	http_response_clear(http);
	http->state = &http_headers_state;
	return 0;
}

// Runs from the process and from window changes on either side. States without a send handler make
// it do nothing, so extra calls are harmless and a request goes out once per attempt.
void http_step(http_transaction* http) {
	if (!http->state || !http->state->tx)
		return;
	if (!xfer_window(&http->conn))
		return;
	// Lets the consumer learn that the connection is up.
	xfer_window_changed(&http->xfer);
	// A consumer without window holds the request back; its later window change comes here again.
	if (!xfer_window(&http->xfer))
		return;
	int rc = http->state->tx(http);
	if (rc != 0)
		http_close(http, rc);
}

// ---- response headers -----------------------------------------------------------------

struct http_response_header {
	const char* name;
	// The value is NUL-terminated text inside response.headers, so a parser may cut it up or keep
	// a pointer to it until the response is cleared. A nonzero return ends the transaction.
	int (*parse)(http_transaction* http, char* value);
};

// "120" waits 120 seconds, while a date waits the default 5. The retry flag is looked at only for
// a failed response without a location.
int parse_retry_after(http_transaction* http, char* value) {
	uint64_t secs;
	const char* end = parse_u63(value, 10, &secs);
	// A date, or anything else that is not plain seconds, means the default.
	if (!end || *end || secs > UINT32_MAX)
		secs = HTTP_RETRY_AFTER_DEFAULT;
	http->response.retry_after = static_cast<uint32_t>(secs);
	http->response.flags |= HTTP_RESPONSE_RETRY;
	return 0;
}

int parse_content_length(http_transaction* http, char* value) {
	uint64_t len;
	const char* end = parse_u63(value, 10, &len);
	if (!end || *end)
		return HTTP_EINVAL_CONTENT_LENGTH;
	http->response.content_len = len;
	// The flag tells a stated length of 0 from no length at all: the first completes at once, the
	// second reads until the server closes.
	http->response.flags |= HTTP_RESPONSE_CONTENT_LEN;
	return 0;
}

int parse_connection(http_transaction* http, char* value) {
	// Starts from the default that the status line's version set. Tokens apply in order, so the
	// later of two contradicting ones wins, and others are ignored.
	for (char* token; (token = http_token(&value, nullptr));) {
		if (strcasecmp(token, "keep-alive") == 0)
			http->response.flags |= HTTP_RESPONSE_KEEPALIVE;
		else if (strcasecmp(token, "close") == 0)
			http->response.flags &= ~HTTP_RESPONSE_KEEPALIVE;
	}
	return 0;
}

int http_rx_chunked(http_transaction* http, io_buffer** iobuf);

// Nothing to set up: with no chunk data outstanding, the first body bytes are read as a chunk-size
// line.
int http_init_transfer_chunked(http_transaction*) { return 0; }

const http_transfer_encoding http_chunked = {
	.name = "chunked",
	.init = http_init_transfer_chunked,
	.state = {.tx = nullptr, .rx = http_rx_chunked, .close = http_close_error},
};

int parse_transfer_encoding(http_transaction* http, char* value) {
	// The whole value must match, so a list such as "gzip, chunked" is refused rather than passed
	// on undecoded.
	if (strcasecmp(value, http_chunked.name) != 0)
		return HTTP_ENOTSUP_TRANSFER;
	http->response.transfer_encoding = &http_chunked;
	return 0;
}

int parse_location(http_transaction* http, char* value) {
	// Borrowed from the header buffer; http_redirect uses it before the next response clears that
	// buffer.
	http->response.location = value;
	return 0;
}

// "bytes <first>-<last>/<total or *>": a ranged read counts only when this matches
// the range asked for.
int parse_content_range(http_transaction* http, char* value) {
	const http_request_range& range = http->request.range;
	// Malformed or mismatched ranges return 0 here and just leave the flag unset.
	// http_headers_complete then fails a ranged read, while a request without a range is
	// unaffected.
	if (strncasecmp(value, "bytes", 5) != 0 || !is_space(value[5]))
		return 0;
	const char* p = value + 6;
	while (is_space(*p))
		p++;
	uint64_t first, last;
	p = parse_u63(p, 10, &first);
	if (!p || *p++ != '-')
		return 0;
	p = parse_u63(p, 10, &last);
	if (!p || *p != '/')
		return 0;
	// A request for 512 bytes at 1024 accepts just first 1024 and last 1535; the total after the
	// slash is not examined.
	if (range.len && first == range.start && last == range.start + range.len - 1)
		http->response.flags |= HTTP_RESPONSE_RANGE;
	return 0;
}

// Names are compared without regard to case; unknown headers are ignored.
const http_response_header response_headers[] = {
	{"Retry-After", parse_retry_after},     {"Content-Length", parse_content_length},
	{"Connection", parse_connection},       {"Transfer-Encoding", parse_transfer_encoding},
	{"Location", parse_location},           {"WWW-Authenticate", http_parse_www_authenticate},
	{"Content-Range", parse_content_range},
};

// The first digit picks the class, and 401, 403 and 404 get their own errors; 429, for example,
// falls to HTTP_EIO_4XX. A nonzero result also makes the content side discard the body.
int http_status_rc(const char* text, uint32_t status) {
	switch (text[0]) {
	case '2':
		return 0;
	case '3':
		return HTTP_EXDEV_REDIRECT;
	case '4':
		if (status == 401)
			return HTTP_EACCES_401;
		if (status == 403)
			return HTTP_EPERM_403;
		if (status == 404)
			return HTTP_ENOENT_404;
		return HTTP_EIO_4XX;
	case '5':
		return HTTP_EIO_5XX;
	default:
		return HTTP_EIO_OTHER;
	}
}

int http_parse_status(http_transaction* http, char* line) {
	char* version = http_token(&line, nullptr);
	if (!version || strncmp(version, "HTTP/", 5) != 0)
		return HTTP_EINVAL_STATUS;
	version += 5;
	// HTTP/1.1 connections persist unless told otherwise, while 1.0 and 0.x ones do not. The
	// "Connection" header is parsed later and can override this.
	if (version[0] != '0' && strncmp(version, "1.0", 3) != 0)
		http->response.flags |= HTTP_RESPONSE_KEEPALIVE;
	while (is_space(*line))
		line++;
	uint64_t status;
	const char* end = parse_u63(line, 10, &status);
	// The number must be followed by a space, as in "HTTP/1.1 200 OK".
	if (!end || *end != ' ' || status > UINT32_MAX)
		return HTTP_EINVAL_STATUS;
	http->response.status = static_cast<uint32_t>(status);
	http->response.rc = http_status_rc(line, http->response.status);
	return 0;
}

int http_parse_header(http_transaction* http, char* line) {
	char* colon = strchr(line, ':');
	if (!colon)
		return HTTP_EINVAL_HEADER;
	*colon = '\0';
	char* value = colon + 1;
	while (is_space(*value))
		value++;
	for (auto& header : response_headers) {
		if (strcasecmp(line, header.name) == 0)
			return header.parse(http, value);
	}
	return 0;
}

int http_init_transfer_identity(http_transaction* http);
int http_rx_transfer_identity(http_transaction* http, io_buffer** iobuf);
void http_close_transfer_identity(http_transaction* http, int rc);

// Used when the response names no transfer encoding. It needs its own close handler because here
// the end of the connection may be the proper end of the body.
const http_transfer_encoding http_identity = {
	.name = "identity",
	.init = http_init_transfer_identity,
	.state = {.tx = nullptr, .rx = http_rx_transfer_identity, .close = http_close_transfer_identity},
};

// Takes bytes up to the end of a line from the buffer; `*line` is the line once it is
// complete, else absent.
int http_rx_line(line_buffer* linebuf, io_buffer* iobuf, char** line) {
	*line = nullptr;
	// A partial line stays in the line buffer until more data comes, and bytes after the line end
	// stay in the I/O buffer for the next handler.
	ssize_t taken = line_buffer_append(linebuf, static_cast<char*>(iobuf->data), iob_len(iobuf));
	if (taken < 0)
		return static_cast<int>(taken);
	iob_pull(iobuf, static_cast<size_t>(taken));
	*line = buffered_line(linebuf);
	return 0;
}

int http_headers_complete(http_transaction* http) {
	line_buffer& headers = http->response.headers;
	char* end = headers.data + headers.len;
	// Parsing cuts lines up in place, so the next line is found first.
	char* line = headers.data;
	char* next = line + strlen(line) + 1;
	int rc = http_parse_status(http, line);
	if (rc != 0)
		return rc;
	// An interim response (1xx) may come before the final one whether or not it was asked
	// for; none of its headers speak for the final response, which is read next.
	if (http->response.status >= 100 && http->response.status < 200) {
		// The state is left as it is, so the next header block, say the 200 after a 100, is
		// collected from an empty buffer in the same way.
		http_response_clear(http);
		return 0;
	}
	// The header buffer holds NUL-terminated lines one after another, and the empty line marks the
	// end of the block.
	for (line = next; line < end && *line; line = next) {
		next = line + strlen(line) + 1;
		rc = http_parse_header(http, line);
		if (rc != 0)
			return rc;
	}

	http_response& response = http->response;
	// A ranged read must get exactly the range it asked for, or the data lands in the
	// wrong blocks.
	if (http->request.range.len && response.rc == 0 &&
	    (response.status != 206 || !(response.flags & HTTP_RESPONSE_RANGE)))
		return HTTP_EIO_RANGE;

	if (response.content_len) {
		// Seeking to the end and back tells the consumer the size before any data. For a HEAD
		// request this is how the length gets reported, since no body follows.
		rc = xfer_seek(&http->transfer, static_cast<int64_t>(response.content_len));
		if (rc == 0)
			rc = xfer_seek(&http->transfer, 0);
		if (rc != 0)
			return rc;
	}

	// A HEAD response may state a length but carries no body, so waiting for bytes would never
	// finish.
	if (http->request.method == &http_head)
		return http_transfer_complete(http);
	const http_transfer_encoding* encoding =
		response.transfer_encoding ? response.transfer_encoding : &http_identity;
	// Set before init, because an empty identity body completes inside init and that clears or
	// replaces the state.
	http->state = &encoding->state;
	return encoding->init(http);
}

int http_rx_headers(http_transaction* http, io_buffer** iobuf) {
	char* line;
	int rc = http_rx_line(&http->response.headers, *iobuf, &line);
	// Until the blank line arrives, complete lines simply collect in response.headers.
	if (rc != 0 || !line || line[0])
		return rc;
	return http_headers_complete(http);
}

// ---- bodies -------------------------------------------------------------------------

int http_init_transfer_identity(http_transaction* http) {
	// No receive call will come for an empty body, so it must be completed here.
	if ((http->response.flags & HTTP_RESPONSE_CONTENT_LEN) && http->response.content_len == 0)
		return http_transfer_complete(http);
	return 0;
}

int http_rx_transfer_identity(http_transaction* http, io_buffer** iobuf) {
	size_t len = iob_len(*iobuf);
	bool known = http->response.flags & HTTP_RESPONSE_CONTENT_LEN;
	// The subtraction cannot wrap, as len never passes content_len. With 600 of 1000 bytes
	// received, a buffer of 500 exceeds the 400 left and is an error.
	if (known && len > http->response.content_len - http->len)
		return HTTP_EIO_CONTENT_LENGTH;
	http->len += len;
	int rc = xfer_deliver_iob(&http->transfer, *iobuf);
	*iobuf = nullptr;
	if (rc != 0)
		return rc;
	if (known && http->len == http->response.content_len)
		return http_transfer_complete(http);
	return 0;
}

void http_close_transfer_identity(http_transaction* http, int rc) {
	// A body of known length that arrived in full has already left this state, so a close seen
	// here with a length set came too early.
	if (rc == 0) {
		// Only a body of unknown length ends with the connection.
		if (http->response.flags & HTTP_RESPONSE_CONTENT_LEN)
			rc = HTTP_EIO_CONTENT_LENGTH;
		else
			rc = http_transfer_complete(http);
	}
	if (rc != 0)
		http_close(http, rc);
}

int http_rx_chunk_data(http_transaction* http, io_buffer** iobuf) {
	io_buffer* in = *iobuf;
	size_t len = iob_len(in);
	const char* data = static_cast<const char*>(in->data);
	// The buffer ends exactly with this chunk's line end: with 512 bytes remaining and 514
	// received, the last two are cut off and the rest is handed on without a copy.
	if (len == http->remaining + 2 && data[len - 2] == '\r' && data[len - 1] == '\n') {
		iob_unput(in, 2);
		len -= 2;
	}
	// Everything here belongs to the chunk, so the buffer itself is passed on. The caller's
	// pointer is cleared because http_conn_deliver would otherwise free it again.
	if (http->remaining >= len) {
		http->len += len;
		http->remaining -= len;
		*iobuf = nullptr;
		return xfer_deliver_iob(&http->transfer, in);
	}
	// The buffer runs past the chunk: with 100 bytes remaining and 300 received, 100 are copied
	// out and 200 stay for the next pass of the delivery loop, which reads them as lines.
	size_t take = static_cast<size_t>(http->remaining);
	io_buffer* piece = alloc_iob(take);
	if (!piece)
		return HTTP_ENOMEM;
	memcpy(iob_put(piece, take), data, take);
	iob_pull(in, take);
	http->len += take;
	http->remaining = 0;
	return xfer_deliver_iob(&http->transfer, piece);
}

int http_rx_chunked(http_transaction* http, io_buffer** iobuf) {
	// A nonzero count means chunk data is due; at 0 the next bytes are a line, either a chunk size
	// or the line end after the data.
	if (http->remaining)
		return http_rx_chunk_data(http, iobuf);

	char* line;
	int rc = http_rx_line(&http->linebuf, *iobuf, &line);
	if (rc != 0 || !line)
		return rc;
	// The line end after chunk data.
	if (!line[0]) {
		empty_line_buffer(&http->linebuf);
		return 0;
	}
	uint64_t size;
	// Sizes are hexadecimal, so "1a0" is 416.
	const char* end = parse_u63(line, 16, &size);
	// Sizes that would take the stream offset past what a seek can carry are refused.
	if (!end || *end || size > static_cast<uint64_t>(INT64_MAX) - http->len)
		return HTTP_EINVAL_CHUNK_LENGTH;
	// The parsed text lies in this buffer, so it is emptied only once the size and its end have
	// been checked.
	empty_line_buffer(&http->linebuf);
	// Announces the space the chunk needs, then returns to the write position: after 1000 bytes, a
	// chunk of 416 seeks to 1416 and back to 1000.
	rc = xfer_seek(&http->transfer, static_cast<int64_t>(http->len + size));
	if (rc == 0)
		rc = xfer_seek(&http->transfer, static_cast<int64_t>(http->len));
	if (rc != 0)
		return rc;
	if (size == 0)
		http->state = &http_trailers_state;
	http->remaining = size;
	return 0;
}

int http_rx_trailers(http_transaction* http, io_buffer** iobuf) {
	char* line;
	int rc = http_rx_line(&http->linebuf, *iobuf, &line);
	if (rc != 0 || !line)
		return rc;
	// Noted before the buffer that holds the line is emptied. Trailer contents are not used; the
	// blank line alone ends the body.
	bool last = !line[0];
	// Each trailer is dropped as it completes, so many of them never add up.
	empty_line_buffer(&http->linebuf);
	return last ? http_transfer_complete(http) : 0;
}

// ---- completion -----------------------------------------------------------------------

int http_redirect(http_transaction* http) {
	// At the limit the redirect status itself becomes the error, which ends a redirect loop.
	if (http->redirects >= HTTP_MAX_REDIRECTS)
		return http->response.rc;
	uri* location = uri_parse(http->response.location);
	if (!location)
		return HTTP_ENOMEM;
	// A relative location is taken against the current URI.
	uri* resolved = uri_resolve(http->uri, location);
	uri_put(location);
	if (!resolved)
		return HTTP_ENOMEM;
	// Only to another "http" resource: a server must not send the consumer elsewhere.
	if (!resolved->scheme || strcmp(resolved->scheme, "http") != 0) {
		uri_put(resolved);
		return http->response.rc;
	}
	// The consumer may open the next transaction inside xfer_redirect, and http_open picks the
	// count up there. It is zeroed afterwards so that an unrelated open does not inherit it.
	pending_redirects = http->redirects + 1;
	int rc = xfer_redirect(&http->xfer, LOCATION_URI, resolved);
	pending_redirects = 0;
	uri_put(resolved);
	if (rc != 0)
		return rc;
	// The consumer has accepted the new location by now, so this transaction can end without
	// error.
	http_close(http, 0);
	return 0;
}

int http_retry(http_transaction* http) {
	http_response& response = http->response;
	if (http->retries >= HTTP_MAX_RETRIES)
		return response.rc;
	// Credential retries and delayed ones share this count.
	http->retries++;
	if (response.auth.auth) {
		// Recording the scheme in the request also stops http_auth_challenged from asking for
		// another retry, so rejected credentials end in the response's error.
		http->request.auth.auth = response.auth.auth;
		int rc = response.auth.auth->authenticate(http);
		if (rc != 0)
			return rc;
	}
	// The consumer never sees the error body.
	interfaces_restart(response.rc, &http->content, &http->transfer, nullptr);
	// The restart unplugged the two inner interfaces; without joining them again the next body
	// would not reach the consumer.
	interface_plug_plug(&http->transfer, &http->content);
	http->len = 0;
	// A plain challenge has no delay and reconnects at once. A delay of 5 seconds starts the timer
	// with 5120 ticks.
	if (response.retry_after == 0)
		http_reopen(http);
	else
		retry_timer_start_fixed(&http->timer, static_cast<unsigned long>(response.retry_after) * 1024);
	return 0;
}

int http_transfer_complete(http_transaction* http) {
	// The mark must precede the restart, because the connection decides between pooling and
	// closing when it sees this side close.
	if (http->response.flags & HTTP_RESPONSE_KEEPALIVE)
		pool_recycle(&http->conn);
	interface_restart(&http->conn, 0);
	// With no state, http_conn_deliver stops its loop and a later close of the connection is
	// ignored. A retry sets a new state through http_reopen.
	http->state = nullptr;
	// Every byte of a ranged read must have come, or the blocks hold stale data.
	if (http->response.rc == 0 && http->request.range.len && http->len != http->request.range.len)
		return HTTP_EIO_RANGE;
	if (http->response.rc == 0) {
		// Closing transfer reaches the content side's close handler, http_close, which in turn
		// ends the consumer's interface with 0.
		interface_shutdown(&http->transfer, 0);
		return 0;
	}
	// A location takes precedence over a retry. Any error returned from here makes the calling
	// handler close the transaction.
	if (http->response.location)
		return http_redirect(http);
	if (http->response.flags & HTTP_RESPONSE_RETRY)
		return http_retry(http);
	return http->response.rc;
}

// ---- interface handlers -------------------------------------------------------------

int http_conn_deliver(http_transaction* http, io_buffer* iobuf, xfer_metadata*) {
	int rc = 0;
	if (!http->state || !http->state->rx) {
		rc = HTTP_EPROTO;
	} else {
		// Data after a completed response has no one to go to.
		while (iobuf && iob_len(iobuf) && http->state && http->state->rx) {
			rc = http->state->rx(http, &iobuf);
			if (rc != 0)
				break;
		}
	}
	// Frees whatever was not consumed; a handler that passed the buffer on has set the pointer to
	// null.
	free_iob(iobuf);
	if (rc != 0)
		http_close(http, rc);
	return rc;
}

void http_conn_close(http_transaction* http, int rc) {
	// Detached first, so that the state's close handler can finish the transaction or reconnect on
	// a fresh interface.
	interface_restart(&http->conn, rc);
	if (http->state && http->state->close)
		http->state->close(http, rc);
}

// Shared by immediate retries, the retry timer and a pooled connection that the server dropped on
// reuse. The request is kept and sent again in full.
void http_reopen(http_transaction* http) {
	interface_restart(&http->conn, HTTP_ECANCELED);
	int rc = http_connect(&http->conn, http->uri);
	if (rc != 0) {
		http_close(http, rc);
		return;
	}
	http->state = &http_request_state;
	// Schedules http_step, since a reused connection is already open and may announce no window
	// change.
	process_add(&http->proc);
}

void http_retry_fired(http_transaction* http, int) { http_reopen(http); }

int http_content_deliver(http_transaction* http, io_buffer* iobuf, xfer_metadata* meta) {
	// An error response's body is read only to keep the connection usable.
	if (http->response.rc != 0) {
		free_iob(iobuf);
		return 0;
	}
	return xfer_deliver(&http->xfer, iobuf, meta);
}

// Offers no buffer during an error response, so its body cannot be written straight into the
// consumer's memory.
xfer_buffer* http_content_buffer(http_transaction* http) {
	return http->response.rc != 0 ? nullptr : xfer_get_buffer(&http->xfer);
}

// One further transaction per block request, its body landing in the caller's buffer
// (or, without one, measured as a capacity).
int http_block_request(http_transaction* http, object_interface* data, const http_method* method,
		       const http_request_range* range, void* buffer, size_t size) {
	int rc = http_open(data, method, http->uri, range, nullptr);
	if (rc != 0)
		return rc;
	// If this fails, the transaction just opened is already plugged into data, and restarting data
	// detaches it.
	rc = block_translate(data, buffer, size);
	if (rc != 0)
		interface_restart(data, rc);
	return rc;
}

// Blocks are always 512 bytes; the byte range alone defines the request.
int http_block_read(http_transaction* http, object_interface* data, uint64_t lba, uint32_t, void* buffer, size_t len) {
	// Keeps lba * 512 + len within INT64_MAX without overflowing. A length of 0 is refused because
	// it would mean no range and fetch the whole resource.
	if (!len || lba > (static_cast<uint64_t>(INT64_MAX) - len) / HTTP_BLKSIZE)
		return HTTP_EINVAL_BLOCKS;
	// Block 8 with a length of 1024 starts at 4096 and asks for bytes 4096 to 5119.
	http_request_range range{lba * HTTP_BLKSIZE, len};
	return http_block_request(http, data, &http_get, &range, buffer, len);
}

int http_block_read_capacity(http_transaction* http, object_interface* data) {
	// HEAD yields the size without a body; the final argument is the block size to report rather
	// than a buffer length.
	return http_block_request(http, data, &http_head, nullptr, nullptr, HTTP_BLKSIZE);
}

const interface_operation http_xfer_ops[] = {
	INTF_OP(block_read, http_transaction, http_block_read),
	INTF_OP(block_read_capacity, http_transaction, http_block_read_capacity),
	INTF_OP(xfer_window_changed, http_transaction, http_step),
	INTF_OP(interface_close, http_transaction, http_close),
};
const interface_descriptor http_xfer_desc = INTF_DESC_PASSTHRU(http_transaction, xfer, http_xfer_ops, content);

const interface_operation http_content_ops[] = {
	INTF_OP(xfer_deliver, http_transaction, http_content_deliver),
	INTF_OP(xfer_get_buffer, http_transaction, http_content_buffer),
	INTF_OP(interface_close, http_transaction, http_close),
};
const interface_descriptor http_content_desc = INTF_DESC_PASSTHRU(http_transaction, content, http_content_ops, xfer);

const interface_operation http_transfer_ops[] = {
	INTF_OP(interface_close, http_transaction, http_close),
};
const interface_descriptor http_transfer_desc = INTF_DESC_PASSTHRU(http_transaction, transfer, http_transfer_ops, conn);

const interface_operation http_conn_ops[] = {
	INTF_OP(xfer_deliver, http_transaction, http_conn_deliver),
	INTF_OP(xfer_window_changed, http_transaction, http_step),
	INTF_OP(pool_reopen, http_transaction, http_reopen),
	INTF_OP(interface_close, http_transaction, http_conn_close),
};
const interface_descriptor http_conn_desc = INTF_DESC_PASSTHRU(http_transaction, conn, http_conn_ops, transfer);

const process_descriptor http_process_desc = PROC_DESC_ONCE(http_transaction, proc, http_step);

} // namespace

void http_text::add(const char* fmt, ...) {
	va_list args;
	va_start(args, fmt);
	// vsnprintf returns the full length even when it writes less, and accepts a null buffer when
	// the size is 0, so used may grow past len.
	used += static_cast<size_t>(vsnprintf(at(), room(), fmt, args));
	va_end(args);
}

// ---- opening --------------------------------------------------------------------------

char* http_token(char** line, char** value) {
	// Given realm="a, b", nonce=x the first call yields realm with value a, b and the second nonce
	// with value x. The text is modified, and both results point into it.
	char* p = *line;
	if (value)
		*value = nullptr;
	while (*p && (is_space(*p) || *p == ','))
		p++;
	if (!*p) {
		*line = p;
		return nullptr;
	}
	char* token = p;
	char quote = 0;
	for (; *p; p++) {
		if (quote) {
			if (*p == quote)
				quote = 0;
			continue;
		}
		if (is_space(*p) || *p == ',')
			break;
		if (*p == '"') {
			quote = '"';
		} else if (value && !*value && *p == '=') {
			*value = p + 1;
			// A value may also be quoted with single quotes.
			if (p[1] == '\'') {
				quote = '\'';
				// Steps over the opening single quote, which would otherwise be taken for the
				// closing one.
				p++;
			}
		}
	}
	if (*p)
		*p++ = '\0';
	*line = p;
	if (value && *value) {
		char* v = *value;
		// Replaces the "=" so that the token is the bare name.
		v[-1] = '\0';
		size_t n = strlen(v);
		// Strips quotes only as a matching pair; the length check keeps a lone quote from counting
		// as both.
		if (n >= 2 && (v[0] == '"' || v[0] == '\'') && v[n - 1] == v[0]) {
			v[n - 1] = '\0';
			*value = v + 1;
		}
	}
	return token;
}

// Plugs the consumer in only after the connection succeeds; on failure the error is returned and
// xfer is left alone. The caller's range and content are copied, so they need not outlive the
// call.
int http_open(object_interface* xfer, const http_method* method, uri* u, const http_request_range* range,
	      const http_request_content* content) {
	// Only path and query go into the request line, so a user name or password in the URI is not
	// sent there.
	uri target{};
	target.path = u->path ? u->path : "/";
	target.query = u->query;
	uri host{};
	host.host = u->host;
	// An empty port counts as none, which keeps a bare colon out of the "Host" value.
	host.port = u->port && *u->port ? u->port : nullptr;
	size_t target_len = uri_format(&target, nullptr, 0);
	size_t host_len = uri_format(&host, nullptr, 0);
	size_t content_len = content ? content->len : 0;

	// One allocation holds the structure, the target, the host and the body, with a NUL after each
	// of the two strings.
	auto* http = static_cast<http_transaction*>(
		zalloc(sizeof(http_transaction) + target_len + 1 + host_len + 1 + content_len));
	if (!http)
		return HTTP_ENOMEM;
	char* target_text = reinterpret_cast<char*>(http + 1);
	char* host_text = target_text + target_len + 1;
	char* content_data = host_text + host_len + 1;
	uri_format(&target, target_text, target_len + 1);
	uri_format(&host, host_text, host_len + 1);

	ref_init(&http->refcnt, http_free);
	intf_init(&http->xfer, &http_xfer_desc, &http->refcnt);
	intf_init(&http->content, &http_content_desc, &http->refcnt);
	intf_init(&http->transfer, &http_transfer_desc, &http->refcnt);
	intf_init(&http->conn, &http_conn_desc, &http->refcnt);
	interface_plug_plug(&http->content, &http->transfer);
	process_init(&http->proc, &http_process_desc, &http->refcnt);
	timer_init(&http->timer, TIMER_INIT(http_transaction, timer, http_retry_fired), &http->refcnt);
	http->uri = uri_get(u);
	http->request.method = method;
	http->request.uri = target_text;
	http->request.host = host_text;
	if (range)
		http->request.range = *range;
	if (content) {
		http->request.content.type = content->type;
		http->request.content.len = content_len;
		http->request.content.data = content_data;
		if (content_len)
			memcpy(content_data, content->data, content_len);
	}
	// Taken and zeroed at once, so just the first transaction opened during a redirect carries the
	// count on.
	http->redirects = pending_redirects;
	pending_redirects = 0;
	http->state = &http_request_state;

	int rc = http_connect(&http->conn, u);
	if (rc == 0)
		interface_plug_plug(&http->xfer, xfer);
	else
		http_close(http, rc);
	// Drops the creating reference: the plugged interfaces keep a running transaction alive, while
	// a failed one is released here.
	ref_put(&http->refcnt);
	return rc;
}

int http_open_uri(object_interface* xfer, uri* u) { return http_open(xfer, &http_get, u, nullptr, nullptr); }

URI_OPENER(URI_OPENER_ORDER_HTTP) http_uri_opener = {.scheme = "http", .open = http_open_uri};

} // namespace tarn
