// Wire tests of IPv4, ICMP, UDP and the DHCP client: Tarn's host build on a TAP device
// in a network namespace with dnsmasq (tests/system/netns.py), talking to Linux. Each
// test re-runs itself inside a fresh namespace made for it. Needs root.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "core/open.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/xfer.h"
#include "net/dhcp.h"
#include "net/dhcp_pkt.h"
#include "net/ipv4.h"
#include "net/udp.h"
#include "tests/platform/tap_nic.h"
#include "tests/platform/virtual_clock.h"
#include "tests/wire/wire_netns.h"

// Drives the network stack from a fixture that owns one TAP-backed device, and checks the outcome
// through settings, process exit codes or received datagrams. The stack makes progress only while
// run_until() steps the scheduler, so peers such as dnsmasq, ping and socat run as separate
// processes beside it. A test first enters its namespace, then gets an address either from dhcp()
// or from configure_static(), and only then exchanges traffic. The device must exist before either
// call, which is why SetUp() creates it.
extern char** environ;

namespace tarn {
namespace {

const uint8_t tarn_mac[6] = {0x02, 0x7a, 0x72, 0x6e, 0x00, 0x04};

using wire::child;

// A bad or unset variable is recorded as a test failure but does not stop the caller; when unset,
// the result is 0.0.0.0.
in_addr env_addr(const char* name) {
	in_addr a{0};
	const char* text = std::getenv(name);
	EXPECT_TRUE(text && ipv4_parse_dotted(text, &a)) << name;
	return a;
}

struct WireIpv4 : testing::Test {
	tap_nic* tap = nullptr;

	void SetUp() override {
		// Outside the namespace no device is created and tap stays null, which TearDown() has to
		// allow for.
		if (!wire::inside())
			return;
		tap = tap_nic_create(std::getenv("TARN_TAP"), tarn_mac);
		ASSERT_NE(tap, nullptr);
	}
	void TearDown() override {
		if (tap)
			tap_nic_remove(tap);
		// These blocks are looked up under the settings root, not under the device, so they are
		// unregistered by name here; one left behind could be found by a later test in the same
		// process.
		for (const char* name : {PROXYDHCP_SETTINGS_NAME, PXEBS_SETTINGS_NAME}) {
			if (settings* s = settings_find_child(settings_root(), name))
				settings_unregister(s);
		}
	}
	net_device* netdev() { return tap->netdev; }

	// The static client address of the namespace, then open.
	void configure_static() {
		in_addr ip = env_addr("TARN_CLIENT_IP");
		in_addr mask{htonl(0xffffff00)};
		ASSERT_EQ(settings_store(netdev_settings(netdev()), &netmask_setting, &mask, 4), 0);
		ASSERT_EQ(settings_store(netdev_settings(netdev()), &ip_setting, &ip, 4), 0);
		ASSERT_EQ(netdev_open(netdev()), 0);
	}

	// Runs Tarn until `done`, at most `ms` of real time; the virtual clock moves a tick
	// per round, a little faster than real time.
	template <typename Pred> bool run_until(Pred done, int ms) {
		auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		// The round limit is a second stop beside the deadline: at 200 microseconds of sleep or
		// more per round, a million rounds take at least 200 seconds, so the timeouts used here
		// expire first.
		for (int i = 0; i < 1000000 && std::chrono::steady_clock::now() < until; i++) {
			if (done())
				return true;
			virtual_clock_advance(1);
			for (int k = 0; k < 4; k++)
				scheduler_step();
			::usleep(200);
		}
		// One last check, so that a condition met by the final round still counts as success.
		return done();
	}

	int dhcp(int ms = 20000) {
		const net_device_configurator* dhcp = find_netdev_configurator("dhcp");
		// The configurator's position in the table is also its slot in the device's configs array,
		// from which the result code is read below.
		size_t index = static_cast<size_t>(dhcp - TARN_TABLE(net_device_configurators).begin());
		EXPECT_EQ(netdev_open(netdev()), 0);
		EXPECT_EQ(netdev_configure(netdev(), dhcp), 0);
		run_until([&] { return !netdev_configuration_in_progress(netdev()); }, ms);
		return netdev()->configs[index].rc;
	}

	std::string fetch_text(settings* block, const setting& s) {
		char buf[256] = {};
		int len = settings_fetch_formatted(block, &s, nullptr, nullptr, buf, sizeof(buf));
		// A failed fetch gives a visible marker, so a mismatch message tells a missing setting
		// from an empty one.
		return len < 0 ? std::string("<none>") : std::string(buf);
	}
};

TEST_F(WireIpv4, DhcpFromDnsmasq) {
	RUN_INSIDE("--dhcp-boot", "boot.efi", "--dhcp-option", "3,192.168.73.254", "--dhcp-option", "6,192.168.73.53");
	ASSERT_EQ(dhcp(), 0);
	settings* dev = netdev_settings(netdev());
	std::string ip = fetch_text(dev, ip_setting);
	EXPECT_EQ(ip.rfind("192.168.73.1", 0), 0u) << ip; // the range .100-.199
	EXPECT_EQ(fetch_text(dev, netmask_setting), "255.255.255.0");
	EXPECT_EQ(fetch_text(dev, gateway_setting), "192.168.73.254");
	EXPECT_EQ(fetch_text(dev, dns_setting), "192.168.73.53");
	EXPECT_EQ(fetch_text(dev, filename_setting), "boot.efi");
	EXPECT_EQ(fetch_text(dev, next_server_setting), "192.168.73.1");
	EXPECT_NE(settings_find_child(dev, DHCP_SETTINGS_NAME), nullptr);
	EXPECT_EQ(settings_find_child(settings_root(), PROXYDHCP_SETTINGS_NAME), nullptr);
	in_addr addr;
	ASSERT_TRUE(ipv4_parse_dotted(ip.c_str(), &addr));
	EXPECT_TRUE(ipv4_has_addr(netdev(), addr));
}

TEST_F(WireIpv4, ProxyDhcpBootFile) {
	RUN_INSIDE();
	// A second server on the same link, in proxy mode, at an address of its own.
	ASSERT_EQ(std::system("ip addr add 192.168.73.3/24 dev tap0"), 0);
	// The process ID in the path keeps the files of concurrent runs apart.
	std::string dir = std::string("/tmp/tarn-proxy-") + std::to_string(::getpid());
	// The parent-death signal makes the kernel kill dnsmasq if the test process dies early. Port 0
	// turns off its DNS service, and the proxy range makes it supply boot information without
	// leasing addresses.
	child proxy({"setpriv",
		     "--pdeathsig",
		     "KILL",
		     "--",
		     "dnsmasq",
		     "--keep-in-foreground",
		     "--conf-file=/dev/null",
		     "--no-resolv",
		     "--no-hosts",
		     "--bind-interfaces",
		     "--listen-address=192.168.73.3",
		     "--except-interface=lo",
		     "--user=root",
		     "--group=root",
		     "--port=0",
		     "--pid-file=" + dir + ".pid",
		     "--dhcp-leasefile=" + dir + ".leases",
		     "--log-facility=" + dir + ".log",
		     "--log-dhcp",
		     "--dhcp-range=192.168.73.0,proxy",
		     "--pxe-service=x86-64_EFI,Tarn,proxy.efi"});
	ASSERT_GT(proxy.pid, 0);
	// Until it listens on 4011.
	for (int i = 0; i < 100 && std::system("ss -H -lnu 'sport = :4011' | grep -q 4011") != 0; i++)
		::usleep(50000);
	ASSERT_EQ(dhcp(), 0);
	settings* proxydhcp = settings_find_child(settings_root(), PROXYDHCP_SETTINGS_NAME);
	ASSERT_NE(proxydhcp, nullptr);
	EXPECT_EQ(fetch_text(proxydhcp, filename_setting), "proxy.efi");
	EXPECT_EQ(fetch_text(proxydhcp, next_server_setting), "192.168.73.3");
	// The address still comes from the DHCP server.
	std::string ip = fetch_text(netdev_settings(netdev()), ip_setting);
	EXPECT_EQ(ip.rfind("192.168.73.1", 0), 0u) << ip;
	// The shell expands the pattern to the pid, lease and log files named above.
	std::system(("rm -f " + dir + ".*").c_str());
}

TEST_F(WireIpv4, PingIsAnsweredAlsoFragmented) {
	RUN_INSIDE("--no-dhcp");
	configure_static();
	std::string client = std::getenv("TARN_CLIENT_IP");
	// With the usual 1500-byte MTU, 56 bytes fit in one packet, while 4000 plus the 8-byte ICMP
	// header need three fragments, of 1480, 1480 and 1048 bytes.
	for (const char* size : {"56", "4000"}) {
		child ping({"ping", "-n", "-q", "-c", "3", "-i", "0.2", "-W", "3", "-s", size, client});
		ASSERT_GT(ping.pid, 0);
		// Waiting has to go through run_until(), since a blocking wait would stop the stack that
		// must answer the pings.
		ASSERT_TRUE(run_until([&] { return ping.done(); }, 15000));
		EXPECT_EQ(ping.exit_code(), 0) << "ping -s " << size;
	}
}

// A UDP user that keeps the datagrams it receives.
struct udp_user {
	refcount refcnt{};
	object_interface xfer{};
	std::vector<std::string> got;
	// The handler owns the buffer it is given: it copies the bytes into a string, then frees the
	// buffer.
	static int deliver(udp_user* u, io_buffer* iobuf, xfer_metadata*) {
		u->got.emplace_back(static_cast<char*>(iobuf->data), iob_len(iobuf));
		free_iob(iobuf);
		return 0;
	}
};
constexpr interface_operation udp_user_ops[] = {INTF_OP(xfer_deliver, udp_user, udp_user::deliver)};
constexpr interface_descriptor udp_user_desc = INTF_DESC(udp_user, xfer, udp_user_ops);

TEST_F(WireIpv4, UdpRoundTripWithSocat) {
	RUN_INSIDE("--no-dhcp");
	configure_static();
	std::string server = std::getenv("TARN_SERVER_IP");
	child echo({"socat", "-T", "10", "UDP4-LISTEN:7000,bind=" + server, "EXEC:cat"});
	ASSERT_GT(echo.pid, 0);
	// Polls for up to about 5 seconds plus the time of the commands, because a datagram sent
	// before socat has bound its port would be lost.
	for (int i = 0; i < 100 && std::system("ss -H -lnu 'sport = :7000' | grep -q 7000") != 0; i++)
		::usleep(50000);

	udp_user user;
	// The object lives on the stack, so dropping the last reference must not free it.
	ref_init(&user.refcnt, ref_no_free);
	intf_init(&user.xfer, &udp_user_desc, &user.refcnt);
	sockaddr_in peer{}, local{};
	peer.sin_family = local.sin_family = AF_INET;
	peer.sin_addr = env_addr("TARN_SERVER_IP");
	peer.sin_port = htons(7000);
	// Only the local port is chosen; the address stays zero from the initializer.
	local.sin_port = htons(7001);
	ASSERT_EQ(xfer_open_socket(&user.xfer, SOCK_DGRAM, reinterpret_cast<sockaddr*>(&peer),
				   reinterpret_cast<sockaddr*>(&local)),
		  0);
	const char msg[] = "tarn says hello";
	// Leaves out the terminating NUL, so 15 bytes are sent and the echo compares equal to the
	// text.
	ASSERT_EQ(xfer_deliver_raw(&user.xfer, msg, sizeof(msg) - 1), 0);
	EXPECT_TRUE(run_until([&] { return !user.got.empty(); }, 10000));
	// Stops the test before got[0] is read from an empty vector.
	ASSERT_FALSE(user.got.empty());
	EXPECT_EQ(user.got[0], msg);
	// Closes the interface while user still exists, as the object goes away when the test returns.
	interface_shutdown(&user.xfer, 0);
}

} // namespace
} // namespace tarn
