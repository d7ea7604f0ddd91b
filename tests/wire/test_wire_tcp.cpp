// Wire tests of TCP and DNS: Tarn's host build on a TAP device in a namespace, moving
// 64 MiB to and from socat (also with 1% of the frames dropped by nftables, 16 MiB of
// it when sending) and resolving names through dnsmasq. Each test re-runs itself
// inside a fresh namespace.
#include "tests/wire/wire_netns.h"
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include "core/open.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/xfer.h"
#include "crypto/sha256.h"
#include "net/dns.h"
#include "net/ipv4.h"
#include "net/resolv.h"
#include "net/tcp.h"
#include "tests/platform/tap_nic.h"
#include "tests/platform/virtual_clock.h"

namespace tarn {
namespace {

using wire::child;
using wire::inside;

const uint8_t tarn_mac[6] = {0x02, 0x7a, 0x72, 0x6e, 0x00, 0x06};
constexpr size_t transfer_size = 64u << 20;
// Sending keeps one segment in flight, so every frame lost either way waits out the
// retransmission timer, a quarter of a second at the least: 64 MiB spent five minutes
// there. 16 MiB still loses a few hundred frames, some of them twice in a row.
constexpr size_t lossy_upload_size = 16u << 20;

// Returns what the command printed and discards its exit status. If the pipe cannot be opened the
// result is an empty string, the same as for a command that prints nothing.
std::string sh(const std::string& cmd) {
	std::string out;
	FILE* p = ::popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char buf[256];
	while (::fgets(buf, sizeof(buf), p))
		out += buf;
	::pclose(p);
	return out;
}
// The cut keeps the 64 hex digits and drops the file name, but the line still ends in a newline.
// hex() adds one too, so that the two strings can be compared directly.
std::string sha256_of_file(const std::string& path) { return sh("sha256sum " + path + " | cut -c1-64"); }

std::string hex(const uint8_t* p, size_t n) {
	std::string s;
	char b[3];
	for (size_t i = 0; i < n; i++) {
		std::snprintf(b, sizeof(b), "%02x", p[i]);
		s += b;
	}
	return s + "\n";
}

// Asks the kernel's socket table instead of connecting, because a trial connection would use up
// the single one that socat accepts. The grep is there to turn an empty listing into a failure
// status. Gives up after 100 tries 50 ms apart, about 5 seconds.
bool wait_listening(const char* proto, int port) {
	std::string cmd = std::string("ss -H -ln") + proto + " 'sport = :" + std::to_string(port) + "' | grep -q " +
			  std::to_string(port);
	for (int i = 0; i < 100; i++) {
		if (std::system(cmd.c_str()) == 0)
			return true;
		::usleep(50000);
	}
	return false;
}

// A TCP user: hashes what arrives, remembers how it closed.
struct stream_user {
	refcount refcnt{};
	object_interface xfer{};
	alignas(16) uint8_t ctx[256];
	size_t received = 0;
	// 1 means still open, and the tests wait for it to change; 0 is a clean close and other values
	// are errors.
	int closed_rc = 1;
	unsigned window_changes = 0;

	// Takes over the buffer and has to free it. Bytes are hashed in order of arrival, which for
	// TCP is stream order, so the metadata is not needed.
	static int deliver(stream_user* u, io_buffer* iobuf, xfer_metadata*) {
		digest_update(&sha256_algorithm, u->ctx, iobuf->data, iob_len(iobuf));
		u->received += iob_len(iobuf);
		free_iob(iobuf);
		return 0;
	}
	static void changed(stream_user* u) { u->window_changes++; }
	static void close(stream_user* u, int rc) {
		u->closed_rc = rc;
		interface_shutdown(&u->xfer, rc);
	}
	// Finishes the running hash in place, so call it once, after the last delivery.
	std::string digest() {
		uint8_t out[32];
		digest_final(&sha256_algorithm, ctx, out);
		return hex(out, sizeof(out));
	}
	// Defined further down because it needs the descriptor, which in turn needs the complete type.
	stream_user();
	// Detaches from the connection before the object leaves the stack, also when a test returns
	// early.
	~stream_user() { interface_shutdown(&xfer, 0); }
};
constexpr interface_operation stream_user_ops[] = {
	INTF_OP(xfer_deliver, stream_user, stream_user::deliver),
	INTF_OP(xfer_window_changed, stream_user, stream_user::changed),
	INTF_OP(interface_close, stream_user, stream_user::close),
};
constexpr interface_descriptor stream_user_desc = INTF_DESC(stream_user, xfer, stream_user_ops);
stream_user::stream_user() {
	// The object lives on the stack, so dropping the last reference must not free it.
	ref_init(&refcnt, ref_no_free);
	intf_init(&xfer, &stream_user_desc, &refcnt);
	static_assert(sizeof(ctx) >= 128);
	digest_init(&sha256_algorithm, ctx);
}

struct resolv_user {
	refcount refcnt{};
	object_interface intf{};
	sockaddr_in answer{};
	bool answered = false;
	int closed_rc = 1;
	// Keeps a copy of the address, read as IPv4, for the test to check after the close. A name
	// that does not exist ends in close() alone, leaving answered false.
	static void done(resolv_user* u, sockaddr* sa) {
		u->answered = true;
		memcpy(&u->answer, sa, sizeof(u->answer));
	}
	static void close(resolv_user* u, int rc) {
		u->closed_rc = rc;
		interface_shutdown(&u->intf, rc);
	}
};
constexpr interface_operation resolv_user_ops[] = {
	INTF_OP(resolv_done, resolv_user, resolv_user::done),
	INTF_OP(interface_close, resolv_user, resolv_user::close),
};
constexpr interface_descriptor resolv_user_desc = INTF_DESC(resolv_user, intf, resolv_user_ops);

// An unset or malformed variable fails the test under the variable's name and yields 0.0.0.0.
in_addr env_addr(const char* name) {
	in_addr a{0};
	const char* text = std::getenv(name);
	EXPECT_TRUE(text && ipv4_parse_dotted(text, &a)) << name;
	return a;
}

struct WireTcp : testing::Test {
	tap_nic* tap = nullptr;
	std::string dir;

	void SetUp() override {
		if (!inside())
			return;
		tap = wire::client_tap_up(tarn_mac);
		ASSERT_NE(tap, nullptr);
		dir = "/tmp/tarn-wire-tcp-" + std::to_string(::getpid());
		ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
	}
	void TearDown() override {
		if (!tap)
			return;
		// Open connections are ended while the device they send through still exists.
		tcp_shutdown(0);
		tap_nic_remove(tap);
		std::system(("rm -rf " + dir).c_str());
	}

	// Runs Tarn until `done`, at most `ms` of real time, the virtual clock following
	// real time so that retransmission timers mean what they say.
	template <typename Pred> bool run_until(Pred done, int ms) {
		// The predicate may do work of its own, as the pump in upload() does. It is called before
		// each round of steps and once more after the time limit, so a result reached in the last
		// round still counts.
		auto start = std::chrono::steady_clock::now();
		unsigned long base = currticks();
		for (long i = 0; i < 2000000000L; i++) {
			if (done())
				return true;
			auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
					       std::chrono::steady_clock::now() - start)
					       .count();
			if (elapsed > ms)
				break;
			// At 1024 ticks a second, 1500 ms of real time becomes 1536 ticks past the base. The
			// clock is only ever set forward.
			unsigned long now = base + static_cast<unsigned long>(elapsed) * 1024 / 1000;
			if (now > currticks())
				virtual_clock_set(now);
			for (int k = 0; k < 8; k++)
				scheduler_step();
		}
		return done();
	}

	void drop_one_percent() {
		std::string tap_name = std::getenv("TARN_TAP");
		// Without this the kernel hands the tap whole GSO bursts, and loss rules act per burst.
		ASSERT_EQ(std::system(("ip link set " + tap_name + " gso_max_segs 1").c_str()), 0);
		// Each rule draws a number from 0 to 99 and drops the frame on 0. Input and output have
		// separate chains, so data and acknowledgements both get lost. The counter stands before
		// the drop because dropped() reads it.
		ASSERT_EQ(
			std::system(
				"nft add table inet tarnloss && "
				"nft add chain inet tarnloss in '{ type filter hook input priority 0; }' && "
				"nft add chain inet tarnloss out '{ type filter hook output priority 0; }' && "
				"nft add rule inet tarnloss in meta l4proto tcp numgen random mod 100 0 counter drop "
				"&& "
				"nft add rule inet tarnloss out meta l4proto tcp numgen random mod 100 0 counter drop"),
			0);
	}
	// Frames the loss rules dropped, both ways.
	long dropped() {
		// Gives one number per rule and line: "120\n115\n" adds up to 235. Without the table the
		// output is empty and the total 0.
		std::string out =
			sh("nft list table inet tarnloss 2>/dev/null | grep -o 'packets [0-9]*' | cut -d' ' -f2");
		long total = 0;
		for (size_t at = 0; at < out.size();) {
			size_t nl = out.find('\n', at);
			total += std::atol(out.substr(at, nl - at).c_str());
			at = nl == std::string::npos ? out.size() : nl + 1;
		}
		return total;
	}

	void download(bool lossy) {
		if (lossy)
			drop_one_percent();
		std::string src = dir + "/src";
		ASSERT_EQ(std::system(("head -c " + std::to_string(transfer_size) + " /dev/urandom > " + src).c_str()),
			  0);
		std::string server = std::getenv("TARN_SERVER_IP");
		child socat(
			{"socat", "-u", "OPEN:" + src + ",rdonly", "TCP4-LISTEN:7100,bind=" + server + ",reuseaddr"});
		ASSERT_GT(socat.pid, 0);
		ASSERT_TRUE(wait_listening("t", 7100));

		stream_user user;
		ASSERT_EQ(xfer_open_uri_string(&user.xfer, ("tcp://" + server + ":7100").c_str()), 0);
		// socat closes the connection at the end of the file, and that close ends the wait.
		EXPECT_TRUE(run_until([&] { return user.closed_rc != 1; }, lossy ? 400000 : 120000));
		EXPECT_EQ(user.closed_rc, 0);
		EXPECT_EQ(user.received, transfer_size);
		EXPECT_EQ(user.digest(), sha256_of_file(src));
		if (lossy) {
			EXPECT_GT(dropped(), 100) << "the loss rules never fired";
		}
		run_until([&] { return socat.done(); }, 5000);
	}

	void upload(bool lossy) {
		if (lossy)
			drop_one_percent();
		const size_t size = lossy ? lossy_upload_size : transfer_size;
		std::string src = dir + "/src", dst = dir + "/dst";
		ASSERT_EQ(std::system(("head -c " + std::to_string(size) + " /dev/urandom > " + src).c_str()), 0);
		FILE* f = std::fopen(src.c_str(), "rb");
		ASSERT_NE(f, nullptr);
		std::string server = std::getenv("TARN_SERVER_IP");
		child socat({"socat", "-u", "TCP4-LISTEN:7101,bind=" + server + ",reuseaddr", "CREATE:" + dst});
		ASSERT_GT(socat.pid, 0);
		ASSERT_TRUE(wait_listening("t", 7101));

		stream_user user;
		ASSERT_EQ(xfer_open_uri_string(&user.xfer, ("tcp://" + server + ":7101").c_str()), 0);
		size_t sent = 0;
		bool closed = false;
		// Serves as the predicate of run_until: each call sends as much as the window allows, then
		// tells whether the transfer is over.
		auto pump = [&] {
			while (sent < size && user.closed_rc == 1) {
				// A window of zero means nothing can be sent yet, so the pump returns to let the
				// scheduler run and tries again next round.
				size_t window = xfer_window(&user.xfer);
				if (!window)
					break;
				size_t n = std::min(window, size - sent);
				io_buffer* iobuf = xfer_alloc_iob(&user.xfer, n);
				if (!iobuf || std::fread(iob_put(iobuf, n), 1, n, f) != n) {
					free_iob(iobuf);
					// Ends the wait at once; the check of sent against size then fails the test.
					return true;
				}
				// The buffer belongs to the connection from here on and must not be touched or
				// freed.
				EXPECT_EQ(xfer_deliver_iob(&user.xfer, iobuf), 0);
				sent += n;
			}
			if (sent == size && !closed) {
				// All handed over: close, and TCP sends the FIN after the data.
				interface_shutdown(&user.xfer, 0);
				// The interface may be shut only once per transfer. After that the end shows in
				// socat exiting, not in closed_rc.
				closed = true;
			}
			return socat.done() || user.closed_rc != 1;
		};
		EXPECT_TRUE(run_until(pump, lossy ? 600000 : 120000));
		std::fclose(f);
		EXPECT_EQ(sent, size);
		// The copy is complete only when socat has exited, so its exit code and the hash come
		// after this wait.
		EXPECT_TRUE(run_until([&] { return socat.done(); }, 10000));
		EXPECT_EQ(socat.exit_code(), 0);
		EXPECT_EQ(sha256_of_file(dst), sha256_of_file(src));
		if (lossy) {
			// At 1460 bytes a segment, 16 MiB is about 11,500 frames with about as many
			// acknowledgements, so some 230 losses are expected and 100 leaves room for chance.
			EXPECT_GT(dropped(), 100) << "the loss rules never fired";
		}
	}
};

TEST_F(WireTcp, DownloadFromSocat) {
	RUN_INSIDE("--no-dhcp");
	download(false);
}

TEST_F(WireTcp, UploadToSocat) {
	RUN_INSIDE("--no-dhcp");
	upload(false);
}

TEST_F(WireTcp, DownloadFromSocatWithLoss) {
	RUN_INSIDE_FOR(900, "--no-dhcp");
	download(true);
}

TEST_F(WireTcp, UploadToSocatWithLoss) {
	// The limit for the whole run has to exceed the 600 seconds upload() may wait under loss.
	RUN_INSIDE_FOR(900, "--no-dhcp");
	upload(true);
}

// Names through dnsmasq: a plain name, one completed by the "domain" suffix, a chain of
// canonical names, and a name that does not exist.
TEST_F(WireTcp, NamesThroughDnsmasq) {
	// The local options make dnsmasq answer for both domains itself, so a missing name is denied
	// at once and not passed on to another server.
	RUN_INSIDE("--no-dhcp", "--dns", "--dnsmasq-arg=--local=/tarn.test/", "--dnsmasq-arg=--local=/example.com/",
		   "--dnsmasq-arg=--host-record=plain.tarn.test,192.168.73.10",
		   "--dnsmasq-arg=--host-record=boot.example.com,192.168.73.11",
		   "--dnsmasq-arg=--host-record=target.tarn.test,192.168.73.12",
		   "--dnsmasq-arg=--cname=first.tarn.test,second.tarn.test",
		   "--dnsmasq-arg=--cname=second.tarn.test,target.tarn.test");
	in_addr server = env_addr("TARN_SERVER_IP");
	settings* dev = netdev_settings(tap->netdev);
	ASSERT_EQ(settings_store(dev, &dns_setting, &server, 4), 0);
	// 11 is the length of "example.com" without its terminating null.
	ASSERT_EQ(settings_store(dev, &domain_setting, "example.com", 11), 0);

	struct {
		const char* name;
		const char* address; // none: the name does not exist
	} cases[] = {
		{"plain.tarn.test", "192.168.73.10"},
		{"boot", "192.168.73.11"},
		{"first.tarn.test", "192.168.73.12"},
		{"missing.tarn.test", nullptr},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		resolv_user user;
		ref_init(&user.refcnt, ref_no_free);
		intf_init(&user.intf, &resolv_user_desc, &user.refcnt);
		ASSERT_EQ(resolv(&user.intf, c.name, nullptr), 0);
		EXPECT_TRUE(run_until([&] { return user.closed_rc != 1; }, 20000));
		if (c.address) {
			EXPECT_EQ(user.closed_rc, 0);
			ASSERT_TRUE(user.answered);
			in_addr want;
			ASSERT_TRUE(ipv4_parse_dotted(c.address, &want));
			EXPECT_EQ(user.answer.sin_addr.s_addr, want.s_addr);
		} else {
			EXPECT_EQ(user.closed_rc, DNS_ENXIO_NO_RECORD);
			EXPECT_FALSE(user.answered);
		}
		// resolv_user has no destructor to detach it, so a lookup still running after a time-out
		// must be cut off before the object goes out of scope.
		interface_shutdown(&user.intf, 0);
	}
}

} // namespace
} // namespace tarn
