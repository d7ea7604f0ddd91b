// Wire tests of the TFTP client against dnsmasq's TFTP server: Tarn's host build on a TAP
// device in a namespace of its own, the files made by the test. Needs root.
#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include "tests/wire/wire_netns.h"
#include "core/open.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "net/proto/tftp.h"
#include "tests/platform/tap_nic.h"
#include "tests/platform/virtual_clock.h"

namespace tarn {
namespace {

const uint8_t tarn_mac[6] = {0x02, 0x7a, 0x72, 0x6e, 0x00, 0x16};

// The folder the namespace's dnsmasq serves; made by the outer run, read by the inner.
std::string tftp_dir() {
	const char* dir = std::getenv("TARN_TFTP_DIR");
	return dir ? dir : "";
}
// Makes the folder with one file of `size` bytes and returns the netns.py arguments.
std::vector<std::string> serve(const char* name, size_t size) {
	std::string dir = "/tmp/tarn-tftp-wire-" + std::to_string(::getpid());
	::mkdir(dir.c_str(), 0755);
	std::ofstream(dir + "/" + name, std::ios::binary) << wire::pattern(size);
	::setenv("TARN_TFTP_DIR", dir.c_str(), 1);
	return {"--no-dhcp", "--tftp", dir};
}
void unserve() {
	if (!wire::inside() && !tftp_dir().empty())
		std::system(("rm -rf " + wire::shell_quote(tftp_dir())).c_str());
}

// Writes every delivery at its offset, and notes the size announced before any data.
struct consumer {
	refcount refcnt{};
	object_interface xfer{};
	std::string file;
	int64_t announced_first = -1;
	bool any_data = false;
	bool closed = false;
	int rc = 1;
	size_t window = ~size_t(0);

	static int deliver(consumer* c, io_buffer* iobuf, xfer_metadata* meta) {
		size_t len = iob_len(iobuf);
		size_t off = static_cast<size_t>(meta->offset);
		if (!len && !c->any_data && meta->offset > 0 && c->announced_first < 0)
			c->announced_first = meta->offset;
		if (len) {
			c->any_data = true;
			if (c->file.size() < off + len)
				c->file.resize(off + len);
			c->file.replace(off, len, static_cast<char*>(iobuf->data), len);
		}
		free_iob(iobuf);
		return 0;
	}
	static size_t win(consumer* c) { return c->window; }
	static void close(consumer* c, int rc) {
		c->closed = true;
		c->rc = rc;
		interface_shutdown(&c->xfer, rc);
	}
};
constexpr interface_operation consumer_ops[] = {
	INTF_OP(xfer_deliver, consumer, consumer::deliver),
	INTF_OP(xfer_window, consumer, consumer::win),
	INTF_OP(interface_close, consumer, consumer::close),
};
constexpr interface_descriptor consumer_desc = INTF_DESC(consumer, xfer, consumer_ops);

struct WireTftp : testing::Test {
	tap_nic* tap = nullptr;
	consumer c;

	void SetUp() override {
		ref_init(&c.refcnt, ref_no_free);
		intf_init(&c.xfer, &consumer_desc, &c.refcnt);
		if (!wire::inside())
			return;
		tap = wire::client_tap_up(tarn_mac);
		ASSERT_NE(tap, nullptr);
	}
	void TearDown() override {
		if (!c.closed)
			interface_close(&c.xfer, 0);
		for (int i = 0; i < 8; i++)
			scheduler_step();
		if (tap)
			tap_nic_remove(tap);
		unserve();
	}

	// Runs Tarn until the transfer ends, at most `ms` of real time.
	bool run(int ms) {
		return wire::run_until([this] { return c.closed; }, ms);
	}
	int fetch(const std::string& name, int ms = 30000) {
		std::string url = "tftp://" + std::string(std::getenv("TARN_SERVER_IP")) + "/" + name;
		EXPECT_EQ(xfer_open_uri_string(&c.xfer, url.c_str()), 0);
		EXPECT_TRUE(run(ms)) << "no end within " << ms << " ms";
		return c.rc;
	}
};

TEST_F(WireTftp, FewBytes) {
	RUN_INSIDE(serve("few.bin", 5));
	ASSERT_EQ(fetch("few.bin"), 0);
	EXPECT_EQ(c.file, wire::pattern(5));
}

TEST_F(WireTftp, EmptyFile) {
	RUN_INSIDE(serve("empty.bin", 0));
	ASSERT_EQ(fetch("empty.bin"), 0);
	EXPECT_TRUE(c.file.empty());
}

TEST_F(WireTftp, ExactMultipleOfTheBlockSize) {
	RUN_INSIDE(serve("multiple.bin", 3 * TFTP_MAX_BLKSIZE));
	ASSERT_EQ(fetch("multiple.bin"), 0);
	EXPECT_EQ(c.file, wire::pattern(3 * TFTP_MAX_BLKSIZE));
}

TEST_F(WireTftp, BlockSizeNegotiatedAndSizeAnnounced) {
	RUN_INSIDE(serve("sized.bin", 100000));
	c.window = 800;
	std::string url = "tftp://" + std::string(std::getenv("TARN_SERVER_IP")) + "/sized.bin";
	ASSERT_EQ(xfer_open_uri_string(&c.xfer, url.c_str()), 0);
	// The request tells its window once the server agreed to the block size.
	auto agreed = [&] { return c.any_data; };
	for (int i = 0; i < 200000 && !agreed() && !c.closed; i++) {
		virtual_clock_advance(1);
		scheduler_step();
		::usleep(20);
	}
	EXPECT_EQ(xfer_window(&c.xfer), 800u);
	ASSERT_TRUE(run(30000));
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.announced_first, 100000);
	EXPECT_EQ(c.file, wire::pattern(100000));
}

TEST_F(WireTftp, BlockNumberWraps) {
	const size_t size = 65536 * 512 + 100;
	RUN_INSIDE(serve("wrap.bin", size));
	c.window = 512;
	ASSERT_EQ(fetch("wrap.bin", 200000), 0);
	ASSERT_EQ(c.file.size(), size);
	EXPECT_TRUE(c.file == wire::pattern(size));
}

TEST_F(WireTftp, MissingFile) {
	RUN_INSIDE(serve("present.bin", 10));
	EXPECT_EQ(fetch("absent.bin"), TFTP_ENOENT);
	EXPECT_TRUE(c.file.empty());
}

TEST_F(WireTftp, IntactUnderLoss) {
	RUN_INSIDE(serve("lossy.bin", 120000));
	// Every frame either way has a 5 % chance of being dropped.
	ASSERT_EQ(std::system("ip link set tap0 gso_max_segs 1"), 0);
	ASSERT_EQ(
		std::system(
			"nft add table inet tarnloss && "
			"nft 'add chain inet tarnloss in { type filter hook input priority 0; }' && "
			"nft 'add chain inet tarnloss out { type filter hook output priority 0; }' && "
			"nft add rule inet tarnloss in iifname tap0 udp dport != 67 numgen random mod 100 '<' 5 drop "
			"&& "
			"nft add rule inet tarnloss out oifname tap0 udp sport != 67 numgen random mod 100 '<' 5 drop"),
		0);
	ASSERT_EQ(fetch("lossy.bin", 120000), 0);
	EXPECT_EQ(c.file, wire::pattern(120000));
	std::system("nft list ruleset | grep -c drop >/dev/null; nft delete table inet tarnloss");
}

// A DHCP boot file name without a scheme is fetched by TFTP from the next server.
TEST_F(WireTftp, BootFileFromNextServer) {
	RUN_INSIDE(serve("probe.efi", 3000));
	sockaddr_in server{};
	server.sin_family = AF_INET;
	ASSERT_TRUE(ipv4_parse_dotted(std::getenv("TARN_SERVER_IP"), &server.sin_addr));
	uri* u = uri_for_tftp_server(reinterpret_cast<sockaddr*>(&server), "probe.efi");
	ASSERT_NE(u, nullptr);
	ASSERT_EQ(xfer_open_uri(&c.xfer, u), 0);
	uri_put(u);
	ASSERT_TRUE(run(30000));
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.file, wire::pattern(3000));
}

} // namespace
} // namespace tarn
