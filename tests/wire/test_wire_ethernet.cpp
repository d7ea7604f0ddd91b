// Wire tests of the device, Ethernet and ARP layers: Tarn's host build on a TAP device in
// a network namespace the test makes, talking to that namespace's kernel. Needs root.
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "core/process.h"
#include "net/arp.h"
#include "net/ethernet.h"
#include "support/endian.h"
#include "tests/platform/tap_nic.h"
#include "tests/platform/virtual_clock.h"
#include "tests/wire/wire_root.h"

namespace tarn {
namespace {

using bytes = std::vector<uint8_t>;

const uint8_t tarn_mac[6] = {0x02, 0x7a, 0x72, 0x6e, 0x00, 0x01};
const uint8_t linux_ip[4] = {10, 66, 0, 1};
const uint8_t tarn_ip[4] = {10, 66, 0, 2};

// IPv4 as far as ARP needs it: the stand-in resolves for and answers as 10.66.0.2.
int wire_ip_rx(io_buffer* iobuf, net_device*, const void*, const void*, unsigned) {
	free_iob(iobuf);
	return 0;
}
const net_protocol wire_ip = {"wire-IP", wire_ip_rx, nullptr, htons(ETH_P_IP), 4};
int wire_ip_check(net_device*, const void* addr) { return ::memcmp(addr, tarn_ip, 4) ? -1 : 0; }
ARP_NET_PROTOCOL("99") wire_arp_ip = {&wire_ip, wire_ip_check};

// The protocol ARP resolves IPv4 for: the real one once linked, else the stand-in.
const net_protocol* arp_ipv4() {
	for (auto& p : TARN_TABLE(arp_net_protocols)) {
		if (p.net_protocol->net_proto == htons(ETH_P_IP))
			return p.net_protocol;
	}
	return &wire_ip;
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// One captured frame and which way it went on the kernel's side of the tap.
struct captured {
	bytes frame;
	bool from_kernel;
	uint16_t type() const { return frame.size() >= 14 ? get_be16(&frame[12]) : 0; }
	bool dest_is(const uint8_t* mac) const { return frame.size() >= 6 && !::memcmp(frame.data(), mac, 6); }
};

struct WireEthernet : testing::Test {
	std::string ns;
	int home_ns = -1;
	int raw = -1;
	int ifindex = 0;
	uint8_t linux_mac[6] = {};
	tap_nic* tap = nullptr;
	std::vector<captured> seen;

	void SetUp() override {
		WIRE_NEED_ROOT();
		static int counter;
		ns = "tarn-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
		const std::string in = "ip netns exec " + ns + " ";
		ASSERT_TRUE(sh("ip netns add " + ns));
		ASSERT_TRUE(sh(in + "ip tuntap add dev tap0 mode tap"));
		ASSERT_TRUE(sh(in + "ip addr add 10.66.0.1/24 dev tap0"));
		ASSERT_TRUE(sh(in + "ip link set tap0 up"));

		home_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
		::close(fd);

		// The kernel's view of the tap: every frame in either direction.
		raw = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
		ASSERT_GE(raw, 0);
		ifindex = static_cast<int>(::if_nametoindex("tap0"));
		ASSERT_GT(ifindex, 0);
		sockaddr_ll sll{};
		sll.sll_family = AF_PACKET;
		sll.sll_protocol = htons(ETH_P_ALL);
		sll.sll_ifindex = ifindex;
		ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)), 0);
		ifreq ifr{};
		::strncpy(ifr.ifr_name, "tap0", IFNAMSIZ - 1);
		ASSERT_EQ(::ioctl(raw, SIOCGIFHWADDR, &ifr), 0);
		::memcpy(linux_mac, ifr.ifr_hwaddr.sa_data, 6);

		tap = tap_nic_create("tap0", tarn_mac);
		ASSERT_NE(tap, nullptr);
		// Tarn's address, for an IPv4 layer that takes it from settings.
		ASSERT_EQ(settings_store(netdev_settings(tap->netdev), &ip_setting, tarn_ip, 4), 0);
		const uint8_t mask[4] = {255, 255, 255, 0};
		ASSERT_EQ(settings_store(netdev_settings(tap->netdev), &netmask_setting, mask, 4), 0);
		ASSERT_EQ(netdev_open(tap->netdev), 0);
		// The kernel brings the tap's queue up a little after the carrier appears.
		for (int i = 0; i < 300 && !kernel_link_running(); i++)
			::usleep(10000);
		ASSERT_TRUE(kernel_link_running());
	}

	bool kernel_link_running() {
		ifreq ifr{};
		::strncpy(ifr.ifr_name, "tap0", IFNAMSIZ - 1);
		return ::ioctl(raw, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING);
	}

	void TearDown() override {
		if (tap)
			tap_nic_remove(tap);
		if (raw >= 0)
			::close(raw);
		if (home_ns >= 0) {
			EXPECT_EQ(::setns(home_ns, CLONE_NEWNET), 0);
			::close(home_ns);
		}
		if (!ns.empty())
			sh("ip netns del " + ns);
	}

	void capture() {
		for (int i = 0; i < 64; i++) {
			uint8_t buf[2048];
			sockaddr_ll from{};
			socklen_t len = sizeof(from);
			ssize_t n = ::recvfrom(raw, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
			if (n <= 0)
				return;
			seen.push_back({bytes(buf, buf + n), from.sll_pkttype == PACKET_OUTGOING});
		}
	}

	// Runs Tarn and watches the wire until `done`, at most `ms` milliseconds.
	// Frames sent by the kernel side are repeated every 100 ms, as a switch repeats its PDUs.
	template <typename Pred> bool run_until(Pred done, int ms = 3000, const bytes* repeat = nullptr) {
		auto now = std::chrono::steady_clock::now();
		auto until = now + std::chrono::milliseconds(ms);
		auto next_send = now;
		for (int i = 0; i < 100000 && (now = std::chrono::steady_clock::now()) < until; i++) {
			capture();
			if (done())
				return true;
			if (repeat && now >= next_send) {
				send_raw(*repeat);
				next_send = now + std::chrono::milliseconds(100);
			}
			virtual_clock_advance(1);
			for (int k = 0; k < 4; k++)
				scheduler_step();
			::usleep(200);
		}
		capture();
		return done();
	}

	// The first frame of that direction and type, with `value` at offset `at` when given.
	const captured* find(bool from_kernel, uint16_t type, size_t at = 0, int value = -1) const {
		for (auto& c : seen) {
			if (c.from_kernel == from_kernel && c.type() == type &&
			    (value < 0 || (c.frame.size() > at && c.frame[at] == value)))
				return &c;
		}
		return nullptr;
	}

	void send_raw(const bytes& frame) {
		sockaddr_ll to{};
		to.sll_family = AF_PACKET;
		to.sll_ifindex = ifindex;
		to.sll_halen = 6;
		::memcpy(to.sll_addr, frame.data(), 6);
		EXPECT_EQ(::sendto(raw, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
			  static_cast<ssize_t>(frame.size()));
	}
};

// A UDP datagram to the discard port, with a marker byte in its payload.
bytes ipv4_udp(const uint8_t* src, const uint8_t* dst, uint8_t marker) {
	bytes p(28 + 4, 0);
	p[0] = 0x45;
	put_be16(&p[2], uint16_t(p.size()));
	p[8] = 64;
	p[9] = 17;
	::memcpy(&p[12], src, 4);
	::memcpy(&p[16], dst, 4);
	uint32_t sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += get_be16(&p[i]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	put_be16(&p[10], uint16_t(~sum));
	put_be16(&p[20], 40000);
	put_be16(&p[22], 9);
	put_be16(&p[24], 12);
	p[28] = marker;
	return p;
}

TEST_F(WireEthernet, ArpResolvesLinuxAndTheQueuedPacketLeaves) {
	net_device* netdev = tap->netdev;
	bytes packet = ipv4_udp(tarn_ip, linux_ip, 0xa5);
	io_buffer* iobuf = alloc_iob(MAX_LL_HEADER_LEN + packet.size());
	iob_reserve(iobuf, MAX_LL_HEADER_LEN);
	::memcpy(iob_put(iobuf, packet.size()), packet.data(), packet.size());
	ASSERT_EQ(arp_tx(iobuf, netdev, arp_ipv4(), linux_ip, tarn_ip, netdev->ll_addr), 0);

	// Ethernet 14 + IPv4 20 + UDP 8: the marker sits at offset 42.
	ASSERT_TRUE(run_until([&] { return find(false, ETH_P_IP, 42, 0xa5) != nullptr; }));
	// Our request (operation at 20-21), the kernel's reply to us, then the packet.
	const captured* request = find(false, ETH_P_ARP, 21, 1);
	ASSERT_NE(request, nullptr);
	EXPECT_TRUE(request->dest_is(eth_broadcast));
	const captured* reply = find(true, ETH_P_ARP, 21, 2);
	ASSERT_NE(reply, nullptr);
	EXPECT_TRUE(reply->dest_is(tarn_mac));
	EXPECT_TRUE(find(false, ETH_P_IP, 42, 0xa5)->dest_is(linux_mac));

	neighbour* neigh = neighbour_find(netdev, arp_ipv4(), linux_ip);
	ASSERT_NE(neigh, nullptr);
	EXPECT_TRUE(neighbour_has_ll_dest(neigh));
	EXPECT_EQ(::memcmp(neigh->ll_dest, linux_mac, 6), 0);
}

TEST_F(WireEthernet, TarnAnswersLinuxForItsOwnAddress) {
	// A datagram from the kernel to Tarn's address makes the kernel ask for it.
	int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(udp, 0);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(9);
	::memcpy(&to.sin_addr, tarn_ip, 4);
	const char payload[] = "tarn?";
	ASSERT_EQ(::sendto(udp, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
		  static_cast<ssize_t>(sizeof(payload)));
	::close(udp);

	// Once answered, the kernel sends the datagram itself to Tarn's address.
	ASSERT_TRUE(run_until([&] {
		const captured* c = find(true, ETH_P_IP);
		return c && c->dest_is(tarn_mac);
	}));
	const captured* answer = find(false, ETH_P_ARP, 21, 2);
	ASSERT_NE(answer, nullptr);
	EXPECT_TRUE(answer->dest_is(linux_mac));
	EXPECT_EQ(bytes(answer->frame.begin() + 22, answer->frame.begin() + 32),
		  (bytes{0x02, 0x7a, 0x72, 0x6e, 0x00, 0x01, 10, 66, 0, 2}));
}

bytes slow_frame(uint8_t actor_state) {
	bytes pdu(110, 0);
	pdu[0] = 1, pdu[1] = 1, pdu[2] = 1, pdu[3] = 20;
	pdu[6] = 0x00, pdu[7] = 0x11, pdu[8] = 0x22, pdu[9] = 0x33, pdu[10] = 0x44, pdu[11] = 0x55;
	pdu[18] = actor_state;
	pdu[22] = 2, pdu[23] = 20, pdu[42] = 3, pdu[43] = 16;
	bytes f(eth_slow_address, eth_slow_address + 6);
	f.insert(f.end(), {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x88, 0x09});
	f.insert(f.end(), pdu.begin(), pdu.end());
	return f;
}

bytes rstp_frame(uint8_t flags) {
	bytes b(38, 0);
	b[0] = 0x42, b[1] = 0x42, b[2] = 0x03;
	b[5] = 2, b[6] = 2, b[7] = flags;
	b[34] = 0x02; // hello time 2 s
	bytes f = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 38};
	f.insert(f.end(), b.begin(), b.end());
	return f;
}

TEST_F(WireEthernet, LacpAndRstpBlockAndUnblockTheLink) {
	net_device* netdev = tap->netdev;
	const bytes not_in_sync = slow_frame(0x05);
	ASSERT_TRUE(run_until([&] { return netdev_link_blocked(netdev); }, 3000, &not_in_sync));
	// Tarn answered as a passive partner, naming itself the actor.
	ASSERT_TRUE(run_until([&] { return find(false, ETH_P_SLOW) != nullptr; }));
	const captured* answer = find(false, ETH_P_SLOW);
	EXPECT_TRUE(answer->dest_is(eth_slow_address));
	EXPECT_EQ(bytes(answer->frame.begin() + 20, answer->frame.begin() + 26), bytes(tarn_mac, tarn_mac + 6));
	EXPECT_EQ(answer->frame[14 + 18], 0x3c);

	const bytes in_sync = slow_frame(0x3d); // in sync, collecting, distributing
	ASSERT_TRUE(run_until([&] { return !netdev_link_blocked(netdev); }, 3000, &in_sync));

	const bytes learning = rstp_frame(0x00); // not forwarding yet
	ASSERT_TRUE(run_until([&] { return netdev_link_blocked(netdev); }, 3000, &learning));
	const bytes forwarding = rstp_frame(0x20);
	ASSERT_TRUE(run_until([&] { return !netdev_link_blocked(netdev); }, 3000, &forwarding));
}

} // namespace
} // namespace tarn
