// Wire tests of HTTP against lighttpd (identity bodies, keep-alive, Basic and Digest,
// redirects, Range reads through the block translator) and against a small Python
// server for the chunked and close-delimited shapes lighttpd does not produce. Tarn's
// host build runs on a TAP device in a namespace of its own. Needs root.
#include <sys/stat.h>
#include <fstream>
#include "tests/wire/wire_netns.h"
#include "core/open.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/socket.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "net/proto/san/blockdev.h"
#include "net/proto/http.h"
#include "tests/unit/core/open_test.h"
#include "tests/platform/tap_nic.h"
#include "tests/platform/virtual_clock.h"

namespace tarn {

// Counts the stream sockets HTTP opens, then hands them to TCP.
unsigned stream_opens;
// Declared before its definition because counting_stream_open takes its address, while the
// definition in turn needs that function. The extern also gives the const object external linkage,
// which a namespace-scope const lacks by default.
extern const socket_opener counting_stream_opener;
// Counts the attempt before passing it on, so an open that fails further down is counted too.
static int counting_stream_open(object_interface* intf, sockaddr* peer, sockaddr* local) {
	stream_opens++;
	return socket_open_after(&counting_stream_opener, intf, peer, local);
}
SOCKET_OPENER("00") counting_stream_opener = {SOCK_STREAM, counting_stream_open};

namespace {

// The first octet, 0x02, marks a locally administered unicast address, so it cannot clash with a
// vendor-assigned one.
const uint8_t tarn_mac[6] = {0x02, 0x7a, 0x72, 0x6e, 0x00, 0x17};
// 67108864 bytes, a whole number of 512-byte blocks (131072), which lets the capacity check in
// RangeReadsThroughTheTranslator be exact.
constexpr size_t BIG = 64u << 20;

// Empty until serve() has set the variable in this process or in one whose environment it
// inherited.
std::string www_dir() {
	const char* dir = std::getenv("TARN_WWW_DIR");
	return dir ? dir : "";
}

// The served folder, the users file and the extra configuration; netns.py arguments.
std::vector<std::string> serve() {
	// The process id keeps test processes that run at the same time out of each other's folders.
	std::string dir = "/tmp/tarn-http-wire-" + std::to_string(::getpid());
	::mkdir(dir.c_str(), 0755);
	::mkdir((dir + "/www").c_str(), 0755);
	::mkdir((dir + "/www/basic").c_str(), 0755);
	::mkdir((dir + "/www/digest").c_str(), 0755);
	// Each stream here is a temporary, so its file is flushed and closed at the end of its
	// statement, before serve() returns the arguments that name it.
	std::ofstream(dir + "/www/big.bin", std::ios::binary) << wire::pattern(BIG);
	std::ofstream(dir + "/www/small.bin", std::ios::binary) << wire::pattern(1000);
	std::ofstream(dir + "/www/basic/secret.txt") << "basic secret\n";
	std::ofstream(dir + "/www/digest/secret.txt") << "digest secret\n";
	// The users file and the configuration lie beside www, not in it, so they are not among the
	// served files.
	std::ofstream(dir + "/users") << "tarn:letmein\n";
	// The plain backend keeps the password itself, so one users file can serve both Basic and
	// Digest. The redirect pattern is anchored at both ends and matches "/old" alone.
	std::ofstream(dir + "/extra.conf")
		<< "server.modules += ( \"mod_auth\", \"mod_authn_file\", \"mod_redirect\" )\n"
		<< "auth.backend = \"plain\"\n"
		<< "auth.backend.plain.userfile = \"" << dir << "/users\"\n"
		<< "auth.require = ( \"/basic/\" => ( \"method\" => \"basic\", \"realm\" => \"tarn\", "
		   "\"require\" => \"valid-user\" ),\n"
		<< "  \"/digest/\" => ( \"method\" => \"digest\", \"realm\" => \"tarn\", "
		   "\"require\" => \"valid-user\" ) )\n"
		<< "url.redirect = ( \"^/old$\" => \"/small.bin\" )\n";
	::setenv("TARN_WWW_DIR", dir.c_str(), 1);
	return {"--no-dhcp", "--www", dir + "/www", "--lighttpd-conf", dir + "/extra.conf"};
}

// Each TearDown calls this, but it acts only where wire::inside() is false, so a run inside leaves
// the folder in place. An empty path means there is nothing to remove.
void unserve() {
	if (!wire::inside() && !www_dir().empty())
		std::system(("rm -rf " + wire::shell_quote(www_dir())).c_str());
}

// Receives one download and rebuilds the file from its deliveries. rc starts at 1, a value no test
// expects, so a transfer that never closed cannot pass for a success.
struct consumer {
	refcount refcnt{};
	object_interface xfer{};
	std::string file;
	size_t pos = 0;
	bool closed = false;
	int rc = 1;

	// Writes at pos and moves it on: 600 bytes and then 400 leave a file of 1000 with pos at 1000.
	// An absolute offset moves pos first, and an empty buffer may carry just that. The file grows
	// but never shrinks; a skipped gap reads as zero bytes until data fills it.
	static int deliver(consumer* c, io_buffer* iobuf, xfer_metadata* meta) {
		size_t len = iob_len(iobuf);
		if (meta && (meta->flags & XFER_FL_ABS_OFFSET))
			c->pos = static_cast<size_t>(meta->offset);
		if (len) {
			if (c->file.size() < c->pos + len)
				c->file.resize(c->pos + len);
			c->file.replace(c->pos, len, static_cast<char*>(iobuf->data), len);
			c->pos += len;
		}
		// The handler owns the buffer, so it frees it on each path, and only after the copy above
		// has read it.
		free_iob(iobuf);
		return 0;
	}
	static void close(consumer* c, int rc) {
		c->closed = true;
		c->rc = rc;
		interface_shutdown(&c->xfer, rc);
	}
};
constexpr interface_operation consumer_ops[] = {
	INTF_OP(xfer_deliver, consumer, consumer::deliver),
	INTF_OP(interface_close, consumer, consumer::close),
};
constexpr interface_descriptor consumer_desc = INTF_DESC(consumer, xfer, consumer_ops);

// A SAN path's block interface (window 0) and the requester of one block request.
struct block_user {
	object_interface block;
	// This interface has no deliver handler: the test's data arrives through block_read, in the
	// buffer given there.
	static size_t window(block_user*) { return 0; }
};
constexpr interface_operation block_user_ops[] = {INTF_OP(xfer_window, block_user, block_user::window)};
constexpr interface_descriptor block_user_desc = INTF_DESC(block_user, block, block_user_ops);

// Serves one request, a capacity query or a read. Nothing resets done, so each request needs a
// fresh object or its wait would end at once.
struct requester {
	object_interface data;
	bool done = false;
	int rc = 1;
	block_device_capacity capacity{};
	static void got_capacity(requester* r, block_device_capacity* c) { r->capacity = *c; }
	static void close(requester* r, int rc) {
		r->done = true;
		r->rc = rc;
		interface_unplug(&r->data);
	}
};
constexpr interface_operation requester_ops[] = {
	INTF_OP(block_capacity, requester, requester::got_capacity),
	INTF_OP(interface_close, requester, requester::close),
};
constexpr interface_descriptor requester_desc = INTF_DESC(requester, data, requester_ops);

// SetUp and TearDown also run outside the namespace, where tap stays null and python 0.
struct WireHttp : testing::Test {
	tap_nic* tap = nullptr;
	pid_t python = 0;

	void SetUp() override {
		// The counter is global and would otherwise carry opens over from an earlier test in the
		// same process.
		stream_opens = 0;
		if (!wire::inside())
			return;
		tap = wire::client_tap_up(tarn_mac);
		ASSERT_NE(tap, nullptr);
	}
	void TearDown() override {
		// Idle keep-alive connections close with their time-out.
		virtual_clock_advance(HTTP_CONN_EXPIRY + 1);
		// Lets the expired timers and the closes they cause run while the device still exists, so
		// this must come before tap_nic_remove. The fixed count ends the loop even if some process
		// keeps rescheduling itself.
		for (int i = 0; i < 64; i++)
			scheduler_step();
		if (tap)
			tap_nic_remove(tap);
		// The guard matters: kill() with pid 0 signals the caller's whole process group, and with
		// -1, a failed fork's result, every process it may signal.
		if (python > 0) {
			::kill(python, SIGTERM);
			::waitpid(python, nullptr, 0);
		}
		unserve();
	}

	// Port 80 is left out of the text, while url("/close", 8080) puts ":8080" after the host.
	// TARN_SERVER_IP must be set.
	std::string url(const std::string& path, unsigned port = 80, const char* auth = nullptr) {
		std::string host = std::getenv("TARN_SERVER_IP");
		return "http://" + std::string(auth ? auth : "") + (auth ? "@" : "") + host +
		       (port != 80 ? ":" + std::to_string(port) : "") + path;
	}

	bool run(const std::function<bool()>& done, int ms) { return wire::run_until(done, ms); }

	// Opens the URL and runs the stack until close() sets closed. The consumer must be new, as
	// file, pos and closed carry over; it belongs to the caller, hence ref_no_free. On a time-out
	// the test is marked failed and the initial rc of 1 is returned.
	int fetch(const std::string& text, consumer& c, int ms = 30000) {
		ref_init(&c.refcnt, ref_no_free);
		intf_init(&c.xfer, &consumer_desc, &c.refcnt);
		EXPECT_EQ(xfer_open_uri_string(&c.xfer, text.c_str()), 0);
		EXPECT_TRUE(run([&] { return c.closed; }, ms)) << text << ": no end within " << ms << " ms";
		return c.rc;
	}

	// A server for the shapes lighttpd will not send: "/chunked" and "/close".
	void start_python(unsigned port) {
		// The body formula must match wire::pattern, which the test compares with. The chunks add
		// up to the whole body: 1 + 4095 + 65536 + 100000 + 130368 = 300000.
		static const char script[] = R"PY(
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(4)
print("ready", flush=True)
body = bytes((i * 7 + i // 509) & 0xff for i in range(300000))
while True:
    c, _ = s.accept()
    req = b""
    while b"\r\n\r\n" not in req:
        d = c.recv(4096)
        if not d: break
        req += d
    path = req.split(b" ")[1] if b" " in req else b"/"
    if path == b"/chunked":
        c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
        at = 0
        for n in (1, 4095, 65536, 100000, 130368):
            c.sendall(b"%x\r\n" % n + body[at:at + n] + b"\r\n"); at += n
        c.sendall(b"0\r\nX-Done: yes\r\n\r\n")
    else:
        c.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + body)
    c.close()
)PY";
		int fds[2];
		ASSERT_EQ(::pipe(fds), 0);
		python = ::fork();
		if (python == 0) {
			::dup2(fds[1], 1);
			std::string p = std::to_string(port);
			::execlp("python3", "python3", "-c", script, std::getenv("TARN_SERVER_IP"), p.c_str(), nullptr);
			::_exit(127);
		}
		::close(fds[1]);
		// "ready" is printed after listen(), so a later connection finds the port open. The parent
		// has closed its own write end by now; otherwise the pipe would never reach end of file if
		// the child died.
		bool ready = wire::read_first_line(fds[0], "ready");
		::close(fds[0]);
		ASSERT_TRUE(ready);
	}
};

TEST_F(WireHttp, LargeFileIntact) {
	RUN_INSIDE(serve());
	consumer c;
	ASSERT_EQ(fetch(url("/big.bin"), c, 200000), 0);
	ASSERT_EQ(c.file.size(), BIG);
	// Compared inside EXPECT_TRUE so that a mismatch does not print two 64 MiB strings.
	EXPECT_TRUE(c.file == wire::pattern(BIG));
}

TEST_F(WireHttp, KeepAliveOverFourFetches) {
	RUN_INSIDE(serve());
	for (int i = 0; i < 4; i++) {
		consumer c;
		ASSERT_EQ(fetch(url("/small.bin"), c), 0);
		EXPECT_EQ(c.file, wire::pattern(1000));
	}
	// Four fetches over one open: the later three reused the first connection.
	EXPECT_EQ(stream_opens, 1u);
}

TEST_F(WireHttp, BasicAndDigest) {
	RUN_INSIDE(serve());
	struct {
		const char* path;
		const char* auth;
		int rc;
		const char* body;
	} cases[] = {
		{"/basic/secret.txt", "tarn:letmein", 0, "basic secret\n"},
		{"/digest/secret.txt", "tarn:letmein", 0, "digest secret\n"},
		{"/basic/secret.txt", "tarn:wrong", HTTP_EACCES_401, ""},
		{"/digest/secret.txt", "tarn:wrong", HTTP_EACCES_401, ""},
		{"/digest/secret.txt", nullptr, HTTPDIGEST_EACCES, ""},
	};
	// In the refused cases the body must stay empty: the server's error page may not reach the
	// consumer as file data.
	for (auto& k : cases) {
		SCOPED_TRACE(std::string(k.path) + " " + (k.auth ? k.auth : "-"));
		consumer c;
		EXPECT_EQ(fetch(url(k.path, 80, k.auth), c), k.rc);
		EXPECT_EQ(c.file, k.body);
	}
}

TEST_F(WireHttp, Redirect) {
	RUN_INSIDE(serve());
	consumer c;
	ASSERT_EQ(fetch(url("/old"), c), 0);
	EXPECT_EQ(c.file, wire::pattern(1000));
	consumer missing;
	EXPECT_EQ(fetch(url("/absent"), missing), HTTP_ENOENT_404);
}

TEST_F(WireHttp, RangeReadsThroughTheTranslator) {
	RUN_INSIDE(serve());
	block_user user;
	intf_init(&user.block, &block_user_desc, nullptr);
	uri* u = uri_parse(url("/big.bin").c_str());
	ASSERT_EQ(http_open(&user.block, &http_get, u, nullptr, nullptr), 0);
	// Drops the test's own reference, which is not needed once http_open has returned.
	uri_put(u);

	requester cap;
	intf_init(&cap.data, &requester_desc, nullptr);
	ASSERT_EQ(block_read_capacity(&user.block, &cap.data), 0);
	ASSERT_TRUE(run([&] { return cap.done; }, 30000));
	EXPECT_EQ(cap.rc, 0);
	EXPECT_EQ(cap.capacity.blocks, BIG / 512);

	std::string expect = wire::pattern(BIG);
	// The first blocks, some in the middle (LBA 1000 is byte 512000) and the last eight, from LBA
	// 131064, which end exactly at the end of the file.
	for (uint64_t lba : {uint64_t(0), uint64_t(1000), uint64_t(BIG / 512 - 8)}) {
		SCOPED_TRACE(lba);
		// The filler makes a read that reports success without writing the buffer fail the
		// comparison.
		std::string buffer(8 * 512, '?');
		requester r;
		intf_init(&r.data, &requester_desc, nullptr);
		ASSERT_EQ(block_read(&user.block, &r.data, lba, 8, buffer.data(), buffer.size()), 0);
		ASSERT_TRUE(run([&] { return r.done; }, 30000));
		EXPECT_EQ(r.rc, 0);
		EXPECT_TRUE(buffer == expect.substr(lba * 512, buffer.size()));
	}
	// user lives on this stack frame, so its interface is shut down before it goes out of scope.
	interface_shutdown(&user.block, 0);
}

// The chunked body ends with its zero-size chunk and trailer. The other has neither a length nor
// chunks, so the server's close is its only end and must count as success.
TEST_F(WireHttp, ChunkedAndCloseDelimited) {
	RUN_INSIDE(serve());
	start_python(8080);
	consumer chunked, closing;
	ASSERT_EQ(fetch(url("/chunked", 8080), chunked), 0);
	EXPECT_TRUE(chunked.file == wire::pattern(300000));
	ASSERT_EQ(fetch(url("/close", 8080), closing), 0);
	EXPECT_TRUE(closing.file == wire::pattern(300000));
}

} // namespace
} // namespace tarn
