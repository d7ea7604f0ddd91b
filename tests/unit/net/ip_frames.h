/*
 * Packets are built from the inside out as byte vectors: a UDP datagram goes into an IPv4 packet,
 * which goes into an Ethernet frame from the test peer. The echo sender instead passes its packet
 * to ARP for transmission. On the receiving side, udp_sink plugs into the UDP layer through a
 * transfer interface and keeps what it is given, while ip_fixture supplies devices whose IPv4
 * settings are stored the normal way.
 */
#pragma once
// IPv4, UDP and ICMP packets for tests, and a fixture with a configured test NIC.
#include "tests/unit/net/net_test.h"
#include "core/settings.h"
#include "libc/string.h"
#include "net/arp.h"
#include "net/ipv4.h"
#include "net/udp.h"
#include "core/xfer.h"
#include "net/neighbour.h"

namespace tarn::net_test {

// Octets are copied in the order written, which is network order on any host.
inline in_addr ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
	in_addr r;
	uint8_t v[4] = {a, b, c, d};
	memcpy(&r.s_addr, v, 4);
	return r;
}
inline bytes addr_bytes(in_addr a) { return bytes(reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + 4); }

// The field is zeroed first because it lies within the summed range and must count as zero.
// `partial` carries in a sum already made, such as one from pshdr_sum. The result is stored as
// returned, without a byte swap.
inline void put_chksum(bytes& b, size_t at, size_t from, size_t len, uint16_t partial = 0) {
	b[at] = b[at + 1] = 0;
	uint16_t c = tcpip_continue_chksum(partial, b.data() + from, len);
	memcpy(&b[at], &c, 2);
}

// A nonzero `total` replaces the length field, so the header can claim a size that differs from
// the payload; with 0, an 8-byte payload gives 28. `frags` is the raw flags and offset word. The
// checksum covers just the 20 header bytes.
inline bytes ipv4_packet(in_addr src, in_addr dest, uint8_t proto, const bytes& payload, uint16_t ident = 0x1234,
			 uint16_t frags = 0, size_t total = 0) {
	bytes p = cat({{0x45, 0},
		       be16(uint16_t(total ? total : 20 + payload.size())),
		       be16(ident),
		       be16(frags),
		       {64, proto, 0, 0},
		       addr_bytes(src),
		       addr_bytes(dest),
		       payload});
	put_chksum(p, 10, 0, 20);
	return p;
}

inline uint16_t pshdr_sum(in_addr src, in_addr dest, uint8_t proto, size_t len) {
	bytes ps = cat({addr_bytes(src), addr_bytes(dest), {0, proto}, be16(uint16_t(len))});
	return tcpip_chksum(ps.data(), ps.size());
}

inline bytes udp_datagram(in_addr src, in_addr dest, uint16_t sport, uint16_t dport, const bytes& payload,
			  bool chksum = true) {
	bytes u = cat({be16(sport), be16(dport), be16(uint16_t(8 + payload.size())), {0, 0}, payload});
	if (chksum) {
		uint16_t c = tcpip_chksum(u.data(), u.size());
		// The 12-byte pseudo-header is added after the datagram; the order of the parts does not
		// affect a one's complement sum.
		c = tcpip_continue_chksum(
			c, bytes(cat({addr_bytes(src), addr_bytes(dest), {0, 17}, be16(uint16_t(u.size()))})).data(),
			12);
		// Zero in this field means that no checksum was sent, so a computed zero goes out as
		// 0xffff, its equal in one's complement.
		if (!c)
			c = 0xffff;
		memcpy(&u[6], &c, 2);
	}
	return u;
}

inline bytes udp_frame(const uint8_t* dest_mac, in_addr src, in_addr dest, uint16_t sport, uint16_t dport,
		       const bytes& payload) {
	return eth_frame(dest_mac, mac_peer, 0x0800,
			 ipv4_packet(src, dest, 17, udp_datagram(src, dest, sport, dport, payload)));
}

// An ICMP echo request from `src` to `dest`, handed to ARP on `netdev` as IPv4 hands a
// packet to its next hop.
inline int send_echo(net_device* netdev, in_addr src, in_addr dest, uint16_t seq, const bytes& data) {
	bytes icmp = cat({{8, 0, 0, 0}, be16(0x7a72), be16(seq), data});
	put_chksum(icmp, 2, 0, icmp.size());
	bytes packet = ipv4_packet(src, dest, 1, icmp);
	io_buffer* iob = alloc_iob(MAX_LL_HEADER_LEN + packet.size());
	iob_reserve(iob, MAX_LL_HEADER_LEN);
	memcpy(iob_put(iob, packet.size()), packet.data(), packet.size());
	// The destination is also passed as the next hop, so no route lookup takes part.
	return arp_tx(iob, netdev, &ipv4_protocol, &dest, &src, netdev->ll_addr);
}

// The IPv4 packet inside a sent Ethernet frame.
inline bytes ip_of(const bytes& frame) { return bytes(frame.begin() + 14, frame.end()); }

// A failed ASSERT returns from this helper alone; the caller carries on with the test marked as
// failed.
inline void set_ipv4(net_device* netdev, const setting& s, in_addr value) {
	ASSERT_EQ(settings_store(netdev_settings(netdev), &s, &value, sizeof(value)), 0);
}

// A UDP user that records what it receives.
struct udp_sink {
	refcount refcnt{};
	object_interface xfer{};
	std::vector<bytes> got;
	std::vector<sockaddr_in> from;
	std::vector<sockaddr_in> to;
	// Starts at 1 so that a close with 0 can be told from no close.
	int closed_rc = 1;

	// Payload and addresses are copied out before the buffer is freed, since the sink owns the
	// buffer. Both addresses are read as IPv4 and must be present.
	static int deliver(udp_sink* sink, io_buffer* iobuf, xfer_metadata* meta) {
		auto* p = static_cast<uint8_t*>(iobuf->data);
		sink->got.emplace_back(p, p + iob_len(iobuf));
		sink->from.push_back(*reinterpret_cast<sockaddr_in*>(meta->src));
		sink->to.push_back(*reinterpret_cast<sockaddr_in*>(meta->dest));
		free_iob(iobuf);
		return 0;
	}
	static void close(udp_sink* sink, int rc) {
		sink->closed_rc = rc;
		interface_shutdown(&sink->xfer, rc);
	}
	// Defined below, after the descriptor it uses, which in turn needs udp_sink to be complete.
	udp_sink();
	// Unplugs the interface so that nothing is delivered to a sink that has gone.
	~udp_sink() { interface_shutdown(&xfer, 0); }
	// Ports are in host order, the peer address in network order.
	int open(uint16_t local_port, in_addr peer = {0}, uint16_t peer_port = 0) {
		sockaddr_in local{}, remote{};
		local.sin_family = remote.sin_family = AF_INET;
		local.sin_port = htons(local_port);
		remote.sin_addr = peer;
		remote.sin_port = htons(peer_port);
		return udp_open(&xfer, reinterpret_cast<sockaddr*>(&remote), reinterpret_cast<sockaddr*>(&local));
	}
};

inline constexpr interface_operation udp_sink_ops[] = {
	INTF_OP(xfer_deliver, udp_sink, udp_sink::deliver),
	INTF_OP(interface_close, udp_sink, udp_sink::close),
};
inline constexpr interface_descriptor udp_sink_desc = INTF_DESC(udp_sink, xfer, udp_sink_ops);
inline udp_sink::udp_sink() {
	// The test owns the sink's storage, so dropping the last reference must not free it.
	ref_init(&refcnt, ref_no_free);
	intf_init(&xfer, &udp_sink_desc, &refcnt);
}

struct ip_fixture : netdev_fixture {
	void TearDown() override {
		// The devices go first; the check then shows that their routes went with them.
		netdev_fixture::TearDown();
		EXPECT_TRUE(list_empty(&ipv4_miniroutes));
	}
	// A registered, open device with an address (and netmask and gateway when given).
	test_nic* configured(const uint8_t* mac, in_addr address, in_addr netmask = {0}, in_addr gateway = {0}) {
		test_nic* nic = add_open(mac);
		if (netmask.s_addr)
			set_ipv4(nic->netdev, netmask_setting, netmask);
		if (gateway.s_addr)
			set_ipv4(nic->netdev, gateway_setting, gateway);
		// Stored last, so the netmask and gateway are already in place when the address arrives.
		set_ipv4(nic->netdev, ip_setting, address);
		nic->sent.clear(); // the gratuitous ARP
		return nic;
	}
};

} // namespace tarn::net_test
