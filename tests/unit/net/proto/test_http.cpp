#include <gtest/gtest.h>
#include <deque>
#include <functional>
#include <string>
#include <vector>
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/socket.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "crypto/md5.h"
#include "libc/string.h"
#include "net/proto/san/blockdev.h"
#include "net/proto/san/blocktrans.h"
#include "net/proto/http.h"
#include "tests/unit/core/open_test.h"
#include "tests/platform/virtual_clock.h"

using namespace tarn;

namespace {

// ---- a server behind the stream-socket opener ------------------------------------------

struct server_conn {
	refcount refcnt;
	object_interface xfer;
	unsigned port;
	std::string in;
	std::vector<std::string> requests;
	std::deque<std::string> out; // each piece is one delivery
	bool close_after = false;    // close once everything is sent
	bool closed = false;
};

using request_handler = std::function<void(server_conn*, const std::string&)>;

struct test_server {
	bool active = false;
	std::vector<server_conn*> conns;
	request_handler handler;
	std::vector<std::string> requests; // of every connection, in order
	server_conn* last = nullptr;       // that received a request
} server;

size_t conn_window(server_conn* c) { return c->closed ? 0 : 65536; }

int conn_deliver(server_conn* c, io_buffer* iobuf, xfer_metadata*) {
	c->in.append(static_cast<char*>(iobuf->data), iob_len(iobuf));
	free_iob(iobuf);
	for (size_t end; (end = c->in.find("\r\n\r\n")) != std::string::npos;) {
		std::string request = c->in.substr(0, end + 4);
		c->in.erase(0, end + 4);
		c->requests.push_back(request);
		server.requests.push_back(request);
		server.last = c;
		if (server.handler)
			server.handler(c, request);
	}
	return 0;
}

void conn_close(server_conn* c, int) {
	c->closed = true;
	interface_shutdown(&c->xfer, 0);
}

const interface_operation conn_ops[] = {
	INTF_OP(xfer_window, server_conn, conn_window),
	INTF_OP(xfer_deliver, server_conn, conn_deliver),
	INTF_OP(interface_close, server_conn, conn_close),
};
const interface_descriptor conn_desc = INTF_DESC(server_conn, xfer, conn_ops);

void conn_free(refcount* refcnt) { delete container_of(refcnt, server_conn, refcnt); }

} // namespace

extern const socket_opener test_stream_opener;

namespace {

int test_stream_open(object_interface* intf, sockaddr* peer, sockaddr* local) {
	if (!server.active)
		return socket_open_after(&test_stream_opener, intf, peer, local); // the real stream sockets
	auto* c = new server_conn{};
	ref_init(&c->refcnt, conn_free);
	intf_init(&c->xfer, &conn_desc, &c->refcnt);
	c->port = ntohs(reinterpret_cast<sockaddr_tcpip*>(peer)->st_port);
	interface_plug_plug(&c->xfer, intf);
	server.conns.push_back(c); // the test keeps the creator's reference
	return 0;
}

} // namespace

SOCKET_OPENER("00") test_stream_opener = {SOCK_STREAM, test_stream_open};

namespace {

// Sends the pieces queued by the handler and runs the scheduler, a bounded number of
// rounds, until `done` holds.
void pump(const std::function<bool()>& done, unsigned rounds = 200) {
	for (unsigned i = 0; i < rounds && !done(); i++) {
		scheduler_step();
		for (size_t n = 0; n < server.conns.size(); n++) {
			server_conn* c = server.conns[n];
			ref_get(&c->refcnt);
			while (!c->out.empty() && !c->closed) {
				std::string piece = c->out.front();
				c->out.pop_front();
				xfer_deliver_raw(&c->xfer, piece.data(), piece.size());
			}
			if (c->out.empty() && c->close_after && !c->closed) {
				c->closed = true;
				interface_shutdown(&c->xfer, 0);
			}
			ref_put(&c->refcnt);
		}
	}
}

// Queues `text` in pieces of `split` bytes (0: whole).
void reply(server_conn* c, const std::string& text, size_t split = 0, bool close = false) {
	if (!split)
		split = text.size() ? text.size() : 1;
	for (size_t at = 0; at < text.size(); at += split)
		c->out.push_back(text.substr(at, split));
	c->close_after = close;
}

std::string ok(const std::string& body, const std::string& extra = "") {
	return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

std::string header_of(const std::string& request, const std::string& name) {
	size_t at = request.find("\r\n" + name + ": ");
	if (at == std::string::npos)
		return "";
	at += name.size() + 4;
	return request.substr(at, request.find("\r\n", at) - at);
}

// ---- a consumer ---------------------------------------------------------------------

struct sink {
	object_interface xfer;
	std::string data;
	size_t pos = 0;
	int64_t announced = -1; // largest seek
	bool done = false;
	int rc = 0;
	int redirects = 0;
};

int sink_deliver(sink* s, io_buffer* iobuf, xfer_metadata* meta) {
	size_t len = iob_len(iobuf);
	if (meta && (meta->flags & XFER_FL_ABS_OFFSET)) {
		s->pos = static_cast<size_t>(meta->offset);
		if (!len && meta->offset > s->announced)
			s->announced = meta->offset;
	}
	if (len) {
		if (s->data.size() < s->pos + len)
			s->data.resize(s->pos + len);
		s->data.replace(s->pos, len, static_cast<char*>(iobuf->data), len);
		s->pos += len;
	}
	free_iob(iobuf);
	return 0;
}

int sink_redirect(sink* s, int type, va_list args) {
	s->redirects++;
	return xfer_vreopen(&s->xfer, type, args);
}

void sink_close(sink* s, int rc) {
	s->done = true;
	s->rc = rc;
	interface_unplug(&s->xfer);
}

const interface_operation sink_ops[] = {
	INTF_OP(xfer_deliver, sink, sink_deliver),
	INTF_OP(xfer_vredirect, sink, sink_redirect),
	INTF_OP(interface_close, sink, sink_close),
};
const interface_descriptor sink_desc = INTF_DESC(sink, xfer, sink_ops);

// ---- a block requester ------------------------------------------------------------------

struct requester {
	object_interface data;
	bool done = false;
	int rc = 0;
	bool got_capacity = false;
	block_device_capacity capacity{};
};

void requester_capacity(requester* r, block_device_capacity* capacity) {
	r->got_capacity = true;
	r->capacity = *capacity;
}
void requester_close(requester* r, int rc) {
	r->done = true;
	r->rc = rc;
	interface_unplug(&r->data);
}
const interface_operation requester_ops[] = {
	INTF_OP(block_capacity, requester, requester_capacity),
	INTF_OP(interface_close, requester, requester_close),
};
const interface_descriptor requester_desc = INTF_DESC(requester, data, requester_ops);

// A SAN path's block interface: window 0, so its own transaction never sends.
struct block_user {
	object_interface block;
};
size_t block_user_window(block_user*) { return 0; }
const interface_operation block_user_ops[] = {
	INTF_OP(xfer_window, block_user, block_user_window),
};
const interface_descriptor block_user_desc = INTF_DESC(block_user, block, block_user_ops);

// ---- fixture ----------------------------------------------------------------------------

struct Http : testing::Test {
	sink s;
	void SetUp() override {
		server = test_server{};
		server.active = true;
		virtual_clock_set(100000);
		intf_init(&s.xfer, &sink_desc, nullptr);
	}
	// Answers every request with `response`.
	void answer_all(const std::string& response, size_t split = 0, bool close = false) {
		server.handler = [=](server_conn* c, const std::string&) { reply(c, response, split, close); };
	}
	int fetch(const char* text, sink& into) {
		into = sink{};
		intf_init(&into.xfer, &sink_desc, nullptr);
		uri* u = uri_parse(text);
		int rc = xfer_open_uri(&into.xfer, u);
		uri_put(u);
		if (rc != 0)
			return rc;
		pump([&] { return into.done; });
		EXPECT_TRUE(into.done) << text;
		return into.rc;
	}
	int fetch(const char* text) { return fetch(text, s); }
	void expire_idle_connections() {
		virtual_clock_advance(HTTP_CONN_EXPIRY + 1);
		// One timer fires per call.
		for (int i = 0; i < 64; i++)
			retry_timers_fire();
	}
	void TearDown() override {
		interface_shutdown(&s.xfer, 0);
		expire_idle_connections();
		for (server_conn* c : server.conns) {
			if (!c->closed)
				interface_shutdown(&c->xfer, 0);
			ref_put(&c->refcnt);
		}
		server = test_server{};
		EXPECT_EQ(heap_check(), 0);
	}
};

} // namespace

TEST_F(Http, RequestAndIdentityBodyAcrossSplitDeliveries) {
	std::string body(5000, 'x');
	for (size_t i = 0; i < body.size(); i++)
		body[i] = static_cast<char>('a' + i % 26);
	answer_all(ok(body), 7);
	EXPECT_EQ(fetch("http://10.0.0.1/boot/file.efi"), 0);
	EXPECT_EQ(s.data, body);
	EXPECT_EQ(s.announced, 5000);
	ASSERT_EQ(server.requests.size(), 1u);
	EXPECT_EQ(server.requests[0], "GET /boot/file.efi HTTP/1.1\r\n"
				      "Connection: keep-alive\r\n"
				      "User-Agent: Tarn/1.0.0\r\n"
				      "Host: 10.0.0.1\r\n"
				      "\r\n");
	EXPECT_EQ(server.conns[0]->port, 80u);
}

TEST_F(Http, RequestTargetAndHost) {
	struct {
		const char* uri;
		const char* line;
		const char* host;
		unsigned port;
	} cases[] = {
		{"http://10.0.0.1", "GET / HTTP/1.1", "10.0.0.1", 80},
		{"http://10.0.0.1:8080/a?x=1", "GET /a?x=1 HTTP/1.1", "10.0.0.1:8080", 8080},
		{"http://10.0.0.1/a%20b", "GET /a%20b HTTP/1.1", "10.0.0.1", 80},
		// An empty port is the scheme's own.
		{"http://10.0.0.1:/e", "GET /e HTTP/1.1", "10.0.0.1", 80},
	};
	answer_all(ok("z"));
	for (auto& c : cases) {
		sink one;
		EXPECT_EQ(fetch(c.uri, one), 0);
		const std::string& req = server.requests.back();
		EXPECT_EQ(req.substr(0, req.find("\r\n")), c.line);
		EXPECT_EQ(header_of(req, "Host"), c.host);
		EXPECT_EQ(server.last->port, c.port);
	}
	// 65616 is 80 modulo 65536: refused before any connection is made.
	size_t conns = server.conns.size();
	sink refused;
	EXPECT_EQ(fetch("http://10.0.0.1:65616/f", refused), -0x1c092182);
	EXPECT_EQ(server.conns.size(), conns);
}

TEST_F(Http, ResponseShapes) {
	std::string long_header = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n";
	struct {
		const char* name;
		std::string response;
		bool close;
		int rc;
		const char* body;
	} cases[] = {
		{"chunked with trailers",
		 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
		 "5\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\n",
		 false, 0, "helloabcdefghijklmnopqrstuvwxyz"},
		{"chunked, sizes in lower-case hex",
		 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
		 false, 0, "abcdefghijklmnopqrstuvwxyz"},
		{"close-delimited 1.0", "HTTP/1.0 200 OK\r\n\r\nuntil the end", true, 0, "until the end"},
		{"close before Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true,
		 HTTP_EIO_CONTENT_LENGTH, nullptr},
		{"longer than Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntoo long", false,
		 HTTP_EIO_CONTENT_LENGTH, nullptr},
		{"Content-Length trailing text", "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc", false,
		 HTTP_EINVAL_CONTENT_LENGTH, nullptr},
		{"Content-Length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc", false,
		 HTTP_EINVAL_CONTENT_LENGTH, nullptr},
		{"Content-Length beyond a stream offset",
		 "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nabc", false, HTTP_EINVAL_CONTENT_LENGTH,
		 nullptr},
		{"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n\r\n",
		 false, HTTP_EINVAL_CHUNK_LENGTH, nullptr},
		{"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx",
		 false, HTTP_EINVAL_CHUNK_LENGTH, nullptr},
		{"chunked closed early", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true,
		 HTTP_EPIPE, nullptr},
		{"unknown transfer encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false,
		 HTTP_ENOTSUP_TRANSFER, nullptr},
		{"status without reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, HTTP_EINVAL_STATUS,
		 nullptr},
		{"not HTTP", "ICY 200 OK\r\n\r\n", false, HTTP_EINVAL_STATUS, nullptr},
		{"header without colon", "HTTP/1.1 200 OK\r\nbogus\r\n\r\n", false, HTTP_EINVAL_HEADER, nullptr},
		{"header line beyond the bound", long_header, false,
		 make_error(ENOBUFS, error_object(ERRCLASS_CORE, 6)), nullptr},
		{"headers closed early", "HTTP/1.1 200 OK\r\nContent-", true, HTTP_EPIPE, nullptr},
		{"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", false, HTTP_ENOENT_404, nullptr},
		{"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false, HTTP_EPERM_403, nullptr},
		{"418", "HTTP/1.1 418 Teapot\r\nContent-Length: 0\r\n\r\n", false, HTTP_EIO_4XX, nullptr},
		{"500", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", false, HTTP_EIO_5XX, nullptr},
		{"100 Continue, then the answer", "HTTP/1.1 100 Continue\r\n\r\n" + ok("ok"), false, 0, "ok"},
		// Nothing an interim response says counts for the final one.
		{"interim responses with headers",
		 "HTTP/1.1 100 Continue\r\nContent-Length: 99\r\n\r\n"
		 "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\nLocation: /elsewhere\r\nTransfer-Encoding: gzip\r\n\r\n"
		 "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
		 false, HTTP_ENOENT_404, nullptr},
		{"interim response, then close", "HTTP/1.1 100 Continue\r\n\r\n", true, HTTP_EPIPE, nullptr},
		{"status below 100", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", false, HTTP_EIO_OTHER, nullptr},
		{"Location on 200 ignored", ok("fine", "Location: /elsewhere\r\n"), false, 0, "fine"},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		for (size_t split : {size_t(0), size_t(3)}) {
			answer_all(c.response, split, c.close);
			sink one;
			EXPECT_EQ(fetch("http://10.0.0.1/f", one), c.rc);
			if (c.body)
				EXPECT_EQ(one.data, c.body);
			else
				EXPECT_EQ(one.data.find("gone"), std::string::npos); // error bodies withheld
			expire_idle_connections();
		}
	}
}

TEST_F(Http, KeepAliveReusesOneConnection) {
	answer_all(ok("same"));
	for (int i = 0; i < 4; i++) {
		sink one;
		EXPECT_EQ(fetch("http://10.0.0.1/f", one), 0);
		EXPECT_EQ(one.data, "same");
	}
	EXPECT_EQ(server.conns.size(), 1u);
	EXPECT_EQ(server.conns[0]->requests.size(), 4u);

	// Another port is another server.
	EXPECT_EQ(fetch("http://10.0.0.1:81/f"), 0);
	EXPECT_EQ(server.conns.size(), 2u);

	// Past the idle time-out the pooled connections are closed.
	expire_idle_connections();
	EXPECT_TRUE(server.conns[0]->closed);
	EXPECT_EQ(fetch("http://10.0.0.1/f"), 0);
	EXPECT_EQ(server.conns.size(), 3u);
}

TEST_F(Http, NoReuseWithoutKeepAlive) {
	struct {
		const char* name;
		std::string response;
	} cases[] = {
		{"1.0 without Connection", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nz"},
		{"1.1 with Connection: close", ok("z", "Connection: close\r\n")},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		size_t before = server.conns.size();
		answer_all(c.response);
		sink a, b;
		EXPECT_EQ(fetch("http://10.0.0.1/f", a), 0);
		EXPECT_EQ(fetch("http://10.0.0.1/f", b), 0);
		EXPECT_EQ(server.conns.size(), before + 2);
		EXPECT_TRUE(server.conns[before]->closed);
	}
	// "keep-alive" turns it back on for 1.0.
	size_t before = server.conns.size();
	answer_all("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nz");
	sink a, b;
	EXPECT_EQ(fetch("http://10.0.0.1/f", a), 0);
	EXPECT_EQ(fetch("http://10.0.0.1/f", b), 0);
	EXPECT_EQ(server.conns.size(), before + 1);
}

TEST_F(Http, PooledConnectionClosedBeforeAnsweringIsReopened) {
	answer_all(ok("one"));
	EXPECT_EQ(fetch("http://10.0.0.1/f"), 0);
	// The server drops the idle connection as the next request arrives on it.
	server.handler = [](server_conn* c, const std::string&) {
		if (c == server.conns[0])
			reply(c, "", 0, true);
		else
			reply(c, ok("two"));
	};
	EXPECT_EQ(fetch("http://10.0.0.1/f"), 0);
	EXPECT_EQ(s.data, "two");
	EXPECT_EQ(server.conns.size(), 2u);
}

TEST_F(Http, Redirects) {
	server.handler = [](server_conn* c, const std::string& req) {
		if (req.rfind("GET /old ", 0) == 0)
			reply(c, "HTTP/1.1 302 Found\r\nLocation: new/place\r\nContent-Length: 5\r\n\r\nmoved");
		else if (req.rfind("GET /loop ", 0) == 0)
			reply(c, "HTTP/1.1 301 Moved\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
		else if (req.rfind("GET /away ", 0) == 0)
			reply(c, "HTTP/1.1 302 Found\r\nLocation: tftp://10.0.0.1/x\r\nContent-Length: 0\r\n\r\n");
		else if (req.rfind("GET /404 ", 0) == 0)
			reply(c, "HTTP/1.1 404 Not Found\r\nLocation: /new/place\r\nContent-Length: 0\r\n\r\n");
		else
			reply(c, ok("arrived"));
	};
	EXPECT_EQ(fetch("http://10.0.0.1/old"), 0);
	EXPECT_EQ(s.data, "arrived");
	EXPECT_EQ(s.redirects, 1);
	EXPECT_EQ(server.requests.back().substr(0, 19), "GET /new/place HTTP");
	// A failing status with a location redirects too.
	EXPECT_EQ(fetch("http://10.0.0.1/404"), 0);
	EXPECT_EQ(s.data, "arrived");

	// A loop stops after ten redirections; another scheme is not followed.
	size_t before = server.requests.size();
	EXPECT_EQ(fetch("http://10.0.0.1/loop"), HTTP_EXDEV_REDIRECT);
	EXPECT_EQ(server.requests.size() - before, HTTP_MAX_REDIRECTS + 1);
	EXPECT_EQ(fetch("http://10.0.0.1/away"), HTTP_EXDEV_REDIRECT);
	EXPECT_EQ(s.redirects, 0);
	// The count starts again for the next fetch.
	EXPECT_EQ(fetch("http://10.0.0.1/old"), 0);
}

TEST_F(Http, RetryAfter) {
	int calls = 0;
	server.handler = [&](server_conn* c, const std::string&) {
		if (calls++ == 0)
			reply(c, "HTTP/1.1 503 Busy\r\nRetry-After: Fri, 31 Dec 1999 23:59:59 GMT\r\n"
				 "Content-Length: 4\r\n\r\nbusy");
		else
			reply(c, ok("ready"));
	};
	sink one{};
	intf_init(&one.xfer, &sink_desc, nullptr);
	uri* u = uri_parse("http://10.0.0.1/f");
	ASSERT_EQ(xfer_open_uri(&one.xfer, u), 0);
	uri_put(u);
	pump([&] { return calls == 1 && server.conns[0]->out.empty(); });
	pump([] { return false; }, 10);
	// A date means five seconds.
	virtual_clock_advance(5 * 1024 - 2);
	pump([] { return false; }, 10);
	EXPECT_EQ(calls, 1);
	EXPECT_FALSE(one.done);
	virtual_clock_advance(4);
	pump([&] { return one.done; });
	EXPECT_EQ(calls, 2);
	EXPECT_EQ(one.rc, 0);
	EXPECT_EQ(one.data, "ready"); // the busy body never reached the consumer
	interface_shutdown(&one.xfer, 0);

	// Retries at once for 0, but not for ever.
	answer_all("HTTP/1.1 503 Busy\r\nRetry-After: 0\r\nContent-Length: 0\r\n\r\n");
	size_t before = server.requests.size();
	EXPECT_EQ(fetch("http://10.0.0.1/f"), HTTP_EIO_5XX);
	EXPECT_EQ(server.requests.size() - before, HTTP_MAX_RETRIES + 1);
}

namespace {

std::string md5_hex(const std::string& text) {
	alignas(8) uint8_t ctx[MD5_CTX_SIZE];
	uint8_t out[MD5_DIGEST_SIZE];
	digest_init(&md5_algorithm, ctx);
	digest_update(&md5_algorithm, ctx, text.data(), text.size());
	digest_final(&md5_algorithm, ctx, out);
	static const char hex[] = "0123456789abcdef";
	std::string s;
	for (uint8_t b : out) {
		s += hex[b >> 4];
		s += hex[b & 15];
	}
	return s;
}

// The value of `name` in a Digest "Authorization" value (quoted or not).
std::string param(const std::string& auth, const std::string& name) {
	size_t at = auth.find(name + "=");
	if (at == std::string::npos)
		return "<none>";
	at += name.size() + 1;
	if (auth[at] == '"')
		return auth.substr(at + 1, auth.find('"', at + 1) - at - 1);
	size_t end = auth.find(',', at);
	return auth.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Challenges with `challenge` until the request carries an "Authorization" header that
// `accept` likes.
request_handler auth_server(std::string challenge, std::function<bool(const std::string&)> accept) {
	return [=](server_conn* c, const std::string& req) {
		std::string auth = header_of(req, "Authorization");
		if (!auth.empty() && accept(auth))
			reply(c, ok("secret"));
		else
			reply(c, "HTTP/1.1 401 Unauthorized\r\n" + challenge + "Content-Length: 6\r\n\r\ndenied");
	};
}

} // namespace

TEST_F(Http, BasicAuthentication) {
	server.handler = auth_server("WWW-Authenticate: Basic realm=\"boot\"\r\n",
				     [](const std::string& a) { return a == "Basic dXNlcjpwYXNz"; });
	EXPECT_EQ(fetch("http://user:pass@10.0.0.1/f"), 0);
	EXPECT_EQ(s.data, "secret");
	EXPECT_EQ(header_of(server.requests[0], "Authorization"), "");
	// A wrong password draws a second challenge, which fails.
	size_t before = server.requests.size();
	EXPECT_EQ(fetch("http://user:wrong@10.0.0.1/f"), HTTP_EACCES_401);
	EXPECT_EQ(server.requests.size() - before, 2u);
	EXPECT_EQ(s.data, "");
	// A challenge in no scheme Tarn knows is the status's own error.
	server.handler = auth_server("WWW-Authenticate: Negotiate\r\n", [](const std::string&) { return true; });
	EXPECT_EQ(fetch("http://user:pass@10.0.0.1/f"), HTTP_EACCES_401);
	server.handler = auth_server("WWW-Authenticate: Basic realm=\"boot\"\r\n",
				     [](const std::string& a) { return a == "Basic dXNlcjpwYXNz"; });
	// No user name: no credentials to send.
	EXPECT_EQ(fetch("http://10.0.0.1/f"), HTTPBASIC_EACCES);
	// A user name alone is sent with an empty password.
	server.handler = auth_server("WWW-Authenticate: Basic realm=\"boot\"\r\n",
				     [](const std::string& a) { return a == "Basic dXNlcjo="; });
	EXPECT_EQ(fetch("http://user@10.0.0.1/f"), 0);
}

TEST_F(Http, DigestAuthentication) {
	struct {
		const char* name;
		std::string challenge;
		bool qop;
		bool sess;
	} cases[] = {
		{"qop auth",
		 "WWW-Authenticate: Digest realm=\"boot, realm\", qop=\"auth,auth-int\", "
		 "nonce=\"n0nce\", opaque='op aque'\r\n",
		 true, false},
		{"MD5-sess",
		 "WWW-Authenticate: Digest realm=\"boot\", nonce=\"n0nce\", qop=auth, "
		 "algorithm=md5-sess\r\n",
		 true, true},
		{"no qop ignores MD5-sess",
		 "WWW-Authenticate: Digest realm=\"boot\", nonce=\"n0nce\", "
		 "algorithm=MD5-sess\r\n",
		 false, false},
		{"Basic listed first",
		 "WWW-Authenticate: Basic realm=\"boot\"\r\n"
		 "WWW-Authenticate: Digest realm=\"boot\", nonce=\"n0nce\"\r\n",
		 false, false},
		{"unsupported scheme first",
		 "WWW-Authenticate: Negotiate\r\n"
		 "WWW-Authenticate: Digest realm=\"boot\", nonce=\"n0nce\", qop=auth\r\n"
		 "WWW-Authenticate: Basic realm=\"boot\"\r\n",
		 true, false},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		std::string seen;
		server.handler = auth_server(c.challenge, [&](const std::string& a) {
			seen = a;
			if (a.rfind("Digest ", 0) != 0 || param(a, "username") != "user" || param(a, "uri") != "/f")
				return false;
			std::string realm = param(a, "realm"), nonce = param(a, "nonce");
			std::string ha1 = md5_hex("user:" + realm + ":pass");
			std::string ha2 = md5_hex("GET:/f");
			std::string expect;
			if (c.qop) {
				std::string cnonce = param(a, "cnonce");
				if (param(a, "nc") != "00000001" || param(a, "qop") != "auth" || cnonce.size() != 8)
					return false;
				if (c.sess)
					ha1 = md5_hex(ha1 + ":" + nonce + ":" + cnonce);
				expect = md5_hex(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2);
			} else {
				if (param(a, "qop") != "<none>" || param(a, "cnonce") != "<none>" ||
				    param(a, "algorithm") != "<none>")
					return false;
				expect = md5_hex(ha1 + ":" + nonce + ":" + ha2);
			}
			return param(a, "response") == expect;
		});
		sink one;
		EXPECT_EQ(fetch("http://user:pass@10.0.0.1/f", one), 0) << seen;
		EXPECT_EQ(one.data, "secret");
		if (c.challenge.find("opaque") != std::string::npos) {
			EXPECT_EQ(param(seen, "opaque"), "op aque");
			EXPECT_EQ(param(seen, "realm"), "boot, realm");
			EXPECT_EQ(param(seen, "algorithm"), "MD5");
		}
		if (c.sess) {
			EXPECT_EQ(param(seen, "algorithm"), "MD5-sess");
		}
	}
	// A challenge without a nonce cannot be answered.
	server.handler =
		auth_server("WWW-Authenticate: Digest realm=\"boot\"\r\n", [](const std::string&) { return true; });
	EXPECT_EQ(fetch("http://user:pass@10.0.0.1/f"), HTTPDIGEST_EINVAL);
	// A value without any token is a protocol error.
	server.handler = auth_server("WWW-Authenticate:  \r\n", [](const std::string&) { return true; });
	EXPECT_EQ(fetch("http://user:pass@10.0.0.1/f"), HTTPAUTH_EPROTO);
}

TEST_F(Http, SchemesAndHosts) {
	uri* upper = uri_parse("HTTP://10.0.0.1/f");
	uri* hostless = uri_parse("http:/f");
	object_interface conn;
	intf_init(&conn, &null_descriptor, nullptr);
	EXPECT_EQ(http_connect(&conn, upper), HTTPCONN_ENOTSUP);
	EXPECT_EQ(http_connect(&conn, hostless), HTTPCONN_EINVAL);
	uri_put(upper);
	uri_put(hostless);
	EXPECT_TRUE(server.conns.empty());
}

// ---- block reads -----------------------------------------------------------------------

namespace {

struct BlockHttp : Http {
	block_user user;
	requester req;
	void open_block_device(const char* text) {
		intf_init(&user.block, &block_user_desc, nullptr);
		uri* u = uri_parse(text);
		ASSERT_EQ(http_open(&user.block, &http_get, u, nullptr, nullptr), 0);
		uri_put(u);
		pump([] { return false; }, 5);
		intf_init(&req.data, &requester_desc, nullptr);
	}
	void TearDown() override {
		interface_shutdown(&user.block, 0);
		Http::TearDown();
	}
};

} // namespace

TEST_F(BlockHttp, RangeReadsThroughTheTranslator) {
	std::string disk(8192, 0);
	for (size_t i = 0; i < disk.size(); i++)
		disk[i] = static_cast<char>(i * 7);
	std::string content_range = "bytes 1024-2047/8192";
	server.handler = [&](server_conn* c, const std::string& req) {
		EXPECT_EQ(header_of(req, "Range"), "bytes=1024-2047");
		reply(c,
		      "HTTP/1.1 206 Partial\r\nContent-Range: " + content_range + "\r\nContent-Length: 1024\r\n\r\n" +
			      disk.substr(1024, 1024),
		      100);
	};
	open_block_device("http://10.0.0.1/disk.img");
	// The device's own transaction never asks for anything.
	EXPECT_TRUE(server.requests.empty());

	std::string buffer(1024, '?');
	ASSERT_EQ(block_read(&user.block, &req.data, 2, 2, buffer.data(), buffer.size()), 0);
	pump([&] { return req.done; });
	EXPECT_EQ(req.rc, 0);
	EXPECT_EQ(buffer, disk.substr(1024, 1024));
	EXPECT_EQ(server.requests.size(), 1u);

	// Anything but the range asked for fails.
	for (const char* wrong : {"bytes 0-1023/8192", "bytes 1024-2047x", ""}) {
		SCOPED_TRACE(wrong);
		content_range = wrong;
		req = requester{};
		intf_init(&req.data, &requester_desc, nullptr);
		ASSERT_EQ(block_read(&user.block, &req.data, 2, 2, buffer.data(), buffer.size()), 0);
		pump([&] { return req.done; });
		EXPECT_EQ(req.rc, HTTP_EIO_RANGE);
	}
	// So does a body shorter than the range.
	content_range = "bytes 1024-2047/8192";
	server.handler = [&](server_conn* c, const std::string&) {
		reply(c, "HTTP/1.1 206 Partial\r\nContent-Range: " + content_range +
				 "\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n");
	};
	req = requester{};
	intf_init(&req.data, &requester_desc, nullptr);
	ASSERT_EQ(block_read(&user.block, &req.data, 2, 2, buffer.data(), buffer.size()), 0);
	pump([&] { return req.done; });
	EXPECT_EQ(req.rc, HTTP_EIO_RANGE);
	// A range beyond what a request can name is refused at once.
	EXPECT_EQ(block_read(&user.block, &req.data, ~uint64_t(0) / 512, 1, buffer.data(), 512), HTTP_EINVAL_BLOCKS);

	// So does a whole-file answer.
	server.handler = [&](server_conn* c, const std::string&) { reply(c, ok(disk)); };
	req = requester{};
	intf_init(&req.data, &requester_desc, nullptr);
	ASSERT_EQ(block_read(&user.block, &req.data, 2, 2, buffer.data(), buffer.size()), 0);
	pump([&] { return req.done; });
	EXPECT_EQ(req.rc, HTTP_EIO_RANGE);

	// Blocks cannot be written.
	EXPECT_EQ(block_write(&user.block, &req.data, 0, 1, buffer.data(), 512), BLOCKDEV_EOPNOTSUPP);
}

TEST_F(BlockHttp, CapacityFromAHeadRequest) {
	struct {
		const char* length;
		uint64_t blocks;
	} cases[] = {{"1000000", 1953}, {"0", 0}};
	for (auto& c : cases) {
		server.handler = [&](server_conn* conn, const std::string& r) {
			EXPECT_EQ(r.rfind("HEAD /disk.img HTTP/1.1\r\n", 0), 0u);
			reply(conn, std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.length + "\r\n\r\n");
		};
		open_block_device("http://10.0.0.1/disk.img");
		ASSERT_EQ(block_read_capacity(&user.block, &req.data), 0);
		pump([&] { return req.done; });
		EXPECT_EQ(req.rc, 0);
		ASSERT_TRUE(req.got_capacity);
		EXPECT_EQ(req.capacity.blocks, c.blocks);
		EXPECT_EQ(req.capacity.blksize, 512u);
		EXPECT_EQ(req.capacity.max_count, 0xffffffffu);
		interface_shutdown(&user.block, 0);
		req = requester{};
	}
}

// ---- the translator on its own -------------------------------------------------------

namespace {

struct source {
	object_interface xfer;
	bool closed = false;
	int rc = 0;
};
void source_close(source* s, int rc) {
	s->closed = true;
	s->rc = rc;
	interface_unplug(&s->xfer);
}
const interface_operation source_ops[] = {INTF_OP(interface_close, source, source_close)};
const interface_descriptor source_desc = INTF_DESC(source, xfer, source_ops);

struct Translator : testing::Test {
	source src;
	requester req;
	void insert(void* buffer, size_t size) {
		intf_init(&src.xfer, &source_desc, nullptr);
		intf_init(&req.data, &requester_desc, nullptr);
		interface_plug_plug(&src.xfer, &req.data);
		ASSERT_EQ(block_translate(&req.data, buffer, size), 0);
	}
	void TearDown() override {
		interface_shutdown(&src.xfer, 0);
		interface_shutdown(&req.data, 0);
		EXPECT_EQ(heap_check(), 0);
	}
};

} // namespace

TEST_F(Translator, RefusesDataBeyondTheBuffer) {
	char buffer[8] = {};
	insert(buffer, sizeof(buffer));
	EXPECT_EQ(xfer_deliver_raw(&src.xfer, "12345678", 8), 0);
	EXPECT_EQ(std::string(buffer, 8), "12345678");
	EXPECT_EQ(xfer_deliver_raw(&src.xfer, "9", 1), BLOCKTRANS_ENOTSUP);
	EXPECT_TRUE(req.done);
	EXPECT_EQ(req.rc, BLOCKTRANS_ENOTSUP);
	EXPECT_TRUE(src.closed);
	EXPECT_FALSE(req.got_capacity);
}

TEST_F(Translator, FailingSourceReportsNoCapacity) {
	insert(nullptr, 512);
	EXPECT_EQ(xfer_seek(&src.xfer, 1000000), 0);
	interface_close(&src.xfer, -5);
	EXPECT_TRUE(req.done);
	EXPECT_EQ(req.rc, -5);
	EXPECT_FALSE(req.got_capacity);
}
