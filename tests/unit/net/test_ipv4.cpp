// IPv4: routes from settings, transmission, reception checks, reassembly, ICMP echo; UDP.
#include "tests/unit/net/ip_frames.h"
#include "net/fragment.h"

namespace tarn {
namespace {
using namespace net_test;

using Ipv4Test = ip_fixture;

const in_addr any{0};

// Sends `payload` over UDP from a socket bound to `sport` towards dest:dport.
int udp_send(udp_sink& sink, in_addr dest, uint16_t dport, const bytes& payload, net_device* netdev = nullptr,
	     in_addr src = any) {
	sockaddr_in to{}, from{};
	to.sin_family = from.sin_family = AF_INET;
	to.sin_addr = dest;
	to.sin_port = htons(dport);
	from.sin_addr = src;
	from.sin_port = htons(4000);
	xfer_metadata meta{};
	meta.dest = reinterpret_cast<sockaddr*>(&to);
	// The source is passed on only when the caller gave one; otherwise the stack chooses. A given
	// source has port 4000, whatever port the socket is bound to.
	meta.src = src.s_addr ? reinterpret_cast<sockaddr*>(&from) : nullptr;
	meta.netdev = netdev;
	return xfer_deliver_raw_meta(&sink.xfer, payload.data(), payload.size(), &meta);
}

struct sent_ip {
	bytes eth_dest;
	in_addr src, dest;
	uint16_t ident;
	bytes payload;
};
// Reads back a transmitted frame, assuming a 20-byte IP header without options. A header summed
// together with its own checksum gives 0, so every frame parsed here is checked as well.
sent_ip parse_sent(const bytes& frame) {
	sent_ip s;
	s.eth_dest = bytes(frame.begin(), frame.begin() + 6);
	bytes p = ip_of(frame);
	memcpy(&s.src, &p[12], 4);
	memcpy(&s.dest, &p[16], 4);
	s.ident = uint16_t(p[4] << 8 | p[5]);
	s.payload = bytes(p.begin() + 20, p.end());
	EXPECT_EQ(tcpip_chksum(p.data(), 20), 0);
	return s;
}

TEST_F(Ipv4Test, ClassDefaultNetmasks) {
	struct {
		in_addr address;
		in_addr netmask;
	} cases[] = {
		{ip(10, 1, 2, 3), ip(255, 0, 0, 0)},
		{ip(172, 16, 0, 5), ip(255, 255, 0, 0)},
		{ip(192, 168, 1, 7), ip(255, 255, 255, 0)},
		{ip(230, 0, 0, 1), ip(0, 0, 0, 0)},
	};
	// One device serves all the cases, so each new address also has to replace the route that the
	// previous one left at the head of the list.
	test_nic* nic = add_open(mac_a);
	for (auto& c : cases) {
		set_ipv4(nic->netdev, ip_setting, c.address);
		ASSERT_FALSE(list_empty(&ipv4_miniroutes));
		auto* route = list_first_entry(&ipv4_miniroutes, ipv4_miniroute, list);
		EXPECT_EQ(route->netmask.s_addr, c.netmask.s_addr);
		EXPECT_EQ(route->address.s_addr, c.address.s_addr);
	}
}

TEST_F(Ipv4Test, BroadcastAndGatewayRouting) {
	test_nic* nic = configured(mac_a, ip(192, 168, 1, 7), ip(255, 255, 255, 0), ip(192, 168, 1, 1));
	udp_sink sink;
	ASSERT_EQ(sink.open(4000), 0);
	ASSERT_EQ(udp_send(sink, ip(192, 168, 1, 255), 9, {1, 2}), 0);
	// The subnet broadcast needs no address resolution, so the frame is out before the call
	// returns.
	ASSERT_EQ(nic->sent.size(), 1u);
	sent_ip s = parse_sent(nic->sent[0]);
	EXPECT_EQ(s.eth_dest, bytes(6, 0xff));
	EXPECT_EQ(s.src.s_addr, ip(192, 168, 1, 7).s_addr);

	// Off-subnet: to the gateway, with the route's source whatever the caller asked.
	nic->sent.clear();
	ASSERT_EQ(udp_send(sink, ip(8, 8, 8, 8), 9, {1, 2}, nullptr, ip(1, 2, 3, 4)), 0);
	in_addr gw = ip(192, 168, 1, 1);
	neighbour* n = neighbour_find(nic->netdev, &ipv4_protocol, &gw);
	ASSERT_NE(n, nullptr);
	// Supplying the link address releases the waiting packet. It is read from the end of the list
	// because an ARP request may have gone out before it.
	ASSERT_EQ(neighbour_update(nic->netdev, &ipv4_protocol, &gw, mac_peer), 0);
	ASSERT_FALSE(nic->sent.empty());
	s = parse_sent(nic->sent.back());
	EXPECT_EQ(s.eth_dest, addr(mac_peer));
	EXPECT_EQ(s.src.s_addr, ip(192, 168, 1, 7).s_addr);
	EXPECT_EQ(s.dest.s_addr, ip(8, 8, 8, 8).s_addr);
}

TEST_F(Ipv4Test, FirstGatewayRouteWinsOverLaterSubnet) {
	test_nic* a = configured(mac_a, ip(10, 0, 0, 5), ip(255, 0, 0, 0), ip(10, 0, 0, 1));
	test_nic* b = configured(mac_b, ip(192, 168, 1, 7), ip(255, 255, 255, 0), ip(192, 168, 1, 1));
	in_addr dest = ip(192, 168, 1, 20);
	// The call also replaces dest with the next hop. Routes are tried in list order, not by
	// longest prefix, so the first device's gateway takes an address that the second could reach
	// directly.
	ipv4_miniroute* route = ipv4_route(0, &dest);
	ASSERT_NE(route, nullptr);
	EXPECT_EQ(route->netdev, a->netdev);
	EXPECT_EQ(dest.s_addr, ip(10, 0, 0, 1).s_addr);
	// A closed device's routes are skipped.
	netdev_close(a->netdev);
	// The first lookup overwrote dest with the gateway, so it is set again.
	dest = ip(192, 168, 1, 20);
	route = ipv4_route(0, &dest);
	ASSERT_NE(route, nullptr);
	EXPECT_EQ(route->netdev, b->netdev);
	// On the device's own subnet the next hop is the destination itself, and dest stays as it was.
	EXPECT_EQ(dest.s_addr, ip(192, 168, 1, 20).s_addr);
}

TEST_F(Ipv4Test, MulticastTakesTheScopedDeviceAndItsLinkAddress) {
	configured(mac_a, ip(10, 0, 0, 5), ip(255, 0, 0, 0));
	test_nic* b = configured(mac_b, ip(192, 168, 1, 7), ip(255, 255, 255, 0));
	udp_sink sink;
	ASSERT_EQ(sink.open(4000), 0);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_addr = ip(239, 1, 2, 3);
	to.sin_port = htons(9);
	// The scope ID holds the device index. It picks the second device although the first was
	// configured earlier.
	to.sin_scope_id = uint16_t(b->netdev->index);
	xfer_metadata meta{};
	meta.dest = reinterpret_cast<sockaddr*>(&to);
	ASSERT_EQ(xfer_deliver_raw_meta(&sink.xfer, "m", 1, &meta), 0);
	ASSERT_EQ(b->sent.size(), 1u);
	sent_ip s = parse_sent(b->sent[0]);
	// The link address is computed from the group, so no ARP exchange holds the packet back.
	EXPECT_EQ(s.eth_dest, (bytes{0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}));
	EXPECT_EQ(s.src.s_addr, ip(192, 168, 1, 7).s_addr);
}

TEST_F(Ipv4Test, UnconfiguredBroadcastNeedsDeviceAndCountsIdent) {
	test_nic* nic = add_open(mac_a);
	udp_sink sink;
	ASSERT_EQ(sink.open(68), 0);
	// No device has an address, so there is no route; only naming the device in the metadata makes
	// the send possible.
	EXPECT_EQ(udp_send(sink, ip(255, 255, 255, 255), 67, {1}), IPV4_ENETUNREACH);
	ASSERT_EQ(udp_send(sink, ip(255, 255, 255, 255), 67, {1}, nic->netdev), 0);
	ASSERT_EQ(udp_send(sink, ip(255, 255, 255, 255), 67, {1}, nic->netdev), 0);
	ASSERT_EQ(nic->sent.size(), 2u);
	sent_ip first = parse_sent(nic->sent[0]);
	sent_ip second = parse_sent(nic->sent[1]);
	EXPECT_EQ(first.src.s_addr, 0u);
	EXPECT_EQ(first.eth_dest, bytes(6, 0xff));
	// The identification counter is stored in host order, so on a little-endian machine its low
	// byte is the first on the wire and ends up in the high half of ident. The cast keeps the
	// difference at 1 when that byte wraps from 255 to 0.
	EXPECT_EQ(uint8_t((second.ident >> 8) - (first.ident >> 8)), 1);
	// The UDP checksum covers the pseudo-header.
	bytes u = second.payload;
	// Summing over data that includes its own checksum gives 0 when the checksum is right.
	EXPECT_EQ(tcpip_continue_chksum(pshdr_sum(second.src, second.dest, 17, u.size()), u.data(), u.size()), 0);
}

TEST_F(Ipv4Test, UdpChecksumOfZeroIsSentAsOnes) {
	test_nic* nic = add_open(mac_a);
	udp_sink sink;
	ASSERT_EQ(sink.open(4000), 0);
	// The first send, with zero data, only serves to learn the checksum. The second has the same
	// addresses, ports and length, so the data is all that changes in the sum.
	ASSERT_EQ(udp_send(sink, ip(255, 255, 255, 255), 9, {0, 0}, nic->netdev), 0);
	bytes u = parse_sent(nic->sent[0]).payload;
	// Putting the checksum itself in the data makes the sum all ones: a computed 0.
	ASSERT_EQ(udp_send(sink, ip(255, 255, 255, 255), 9, {u[6], u[7]}, nic->netdev), 0);
	u = parse_sent(nic->sent[1]).payload;
	// If the first sum was S, the checksum is ~S, and S + ~S = 0xffff, whose complement is 0. In
	// UDP over IPv4 a zero field means "no checksum", so 0xffff is sent instead.
	EXPECT_EQ(u[6], 0xff);
	EXPECT_EQ(u[7], 0xff);
}

TEST_F(Ipv4Test, ReceiveChecksTrimsAndFiltersDestination) {
	test_nic* nic = configured(mac_a, ip(10, 0, 0, 2), ip(255, 255, 255, 0));
	udp_sink sink;
	ASSERT_EQ(sink.open(5000), 0);
	in_addr peer = ip(10, 0, 0, 1), me = ip(10, 0, 0, 2);
	// A 40-byte packet padded to 60 by the link.
	bytes pkt = ipv4_packet(peer, me, 17, udp_datagram(peer, me, 7, 5000, bytes(12, 'x')));
	// 20 bytes of IP header, 8 of UDP header and 12 of data.
	ASSERT_EQ(pkt.size(), 40u);
	bytes padded = cat({pkt, zeros(20)});
	// The packet is trimmed to its total length before UDP sees it; otherwise the zeros would
	// arrive as data. The test never frees the buffer, as ipv4_rx() takes it over.
	EXPECT_EQ(ipv4_rx(iob_with(padded), nic->netdev, nullptr, nullptr, 0), 0);
	ASSERT_EQ(sink.got.size(), 1u);
	EXPECT_EQ(sink.got[0], bytes(12, 'x'));
	EXPECT_EQ(ntohs(sink.from[0].sin_port), 7);
	EXPECT_EQ(sink.from[0].sin_addr.s_addr, peer.s_addr);

	// Malformed headers.
	// The checksum is made right again, so only the version is wrong.
	bytes bad_version = pkt;
	bad_version[0] = 0x55;
	// The checksum covers its own field, which therefore has to be zero while the new one is
	// computed.
	bad_version[10] = bad_version[11] = 0;
	uint16_t resum = tcpip_chksum(bad_version.data(), 20);
	memcpy(&bad_version[10], &resum, 2);
	bytes short_ihl = pkt;
	// A header length of 4 words is 16 bytes, below the minimum of 20.
	short_ihl[0] = 0x44;
	bytes bad_sum = pkt;
	bad_sum[10] ^= 1;
	// The last argument overrides the total length: 16 is less than the header alone, while the
	// 100 used below is more than the 28 bytes present.
	bytes short_total = ipv4_packet(peer, me, 17, {}, 1, 0, 16);
	struct {
		bytes p;
		int rc;
	} cases[] = {
		{bytes(pkt.begin(), pkt.begin() + 19), IPV4_EINVAL_HDR},
		{bad_version, IPV4_EINVAL_HDR},
		{short_ihl, IPV4_EINVAL_HDR},
		{bad_sum, IPV4_EINVAL_HDR},
		{short_total, IPV4_EINVAL_HDR},
		{ipv4_packet(peer, me, 17, bytes(8, 0), 1, 0, 100), IPV4_EINVAL_TRUNCATED},
		// Another unicast address at a configured device.
		{ipv4_packet(peer, ip(10, 0, 0, 9), 17, udp_datagram(peer, ip(10, 0, 0, 9), 7, 5000, {1})),
		 IPV4_EINVAL_ADDR},
		{ipv4_packet(peer, me, 99, {1}), TCPIP_EPROTONOSUPPORT},
	};
	for (auto& c : cases)
		EXPECT_EQ(ipv4_rx(iob_with(c.p), nic->netdev, nullptr, nullptr, 0), c.rc);
	// Still one datagram, the good one; no refused packet reached the socket.
	EXPECT_EQ(sink.got.size(), 1u);

	// The same foreign unicast is taken by a device with no address yet.
	test_nic* bare = add_open(mac_b);
	// While a device has no address it cannot tell which unicast is its own, and a configuration
	// reply may already be sent to the offered address, so it accepts them.
	in_addr other = ip(10, 0, 0, 9);
	ASSERT_EQ(ipv4_rx(iob_with(ipv4_packet(peer, other, 17, udp_datagram(peer, other, 7, 5000, {1}))), bare->netdev,
			  nullptr, nullptr, 0),
		  0);
	EXPECT_EQ(sink.got.size(), 2u);
}

TEST_F(Ipv4Test, UdpDemultiplexAndChecks) {
	test_nic* nic = add_open(mac_a);
	udp_sink promiscuous, dhcp, other;
	// This socket has no port of its own and receives what no bound socket claims: 'b' for port
	// 99, but not 'a' for port 68.
	ASSERT_EQ(udp_open_promiscuous(&promiscuous.xfer), 0);
	ASSERT_EQ(dhcp.open(68), 0);
	ASSERT_EQ(other.open(69), 0);
	udp_sink dup;
	// A port has one owner, so a second open of 68 fails.
	EXPECT_EQ(dup.open(68), UDP_EADDRINUSE);
	in_addr srv = ip(10, 0, 0, 1), bc = ip(255, 255, 255, 255);
	auto rx = [&](const bytes& udp, in_addr dest = ip(255, 255, 255, 255)) {
		return ipv4_rx(iob_with(ipv4_packet(srv, dest, 17, udp)), nic->netdev, nullptr, nullptr, LL_BROADCAST);
	};
	EXPECT_EQ(rx(udp_datagram(srv, bc, 67, 68, {'a'})), 0);
	EXPECT_EQ(rx(udp_datagram(srv, bc, 67, 99, {'b'})), 0);
	ASSERT_EQ(dhcp.got.size(), 1u);
	EXPECT_EQ(dhcp.got[0], bytes{'a'});
	ASSERT_EQ(promiscuous.got.size(), 1u);
	EXPECT_EQ(promiscuous.got[0], bytes{'b'});

	// A zero checksum is taken unchecked; a wrong one, a short length field or one
	// beyond the packet is refused.
	bytes unsummed = udp_datagram(srv, bc, 67, 68, {'c'}, false);
	EXPECT_EQ(rx(unsummed), 0);
	EXPECT_EQ(dhcp.got.size(), 2u);
	bytes wrong = udp_datagram(srv, bc, 67, 68, {'d'});
	// Byte 8 is the first data byte, so the header stays valid and only the checksum can catch the
	// change.
	wrong[8] ^= 1;
	bytes len7 = udp_datagram(srv, bc, 67, 68, {'e'}, false);
	// Byte 5 is the low byte of the UDP length. 7 is less than the 8-byte header and the 10 below
	// is more than the 9 bytes present. Both datagrams carry no checksum, so the length check is
	// what refuses them.
	len7[5] = 7;
	bytes len_long = udp_datagram(srv, bc, 67, 68, {'f'}, false);
	len_long[5] = 10;
	EXPECT_EQ(rx(wrong), UDP_EINVAL_CHKSUM);
	EXPECT_EQ(rx(len7), UDP_EINVAL_LEN);
	EXPECT_EQ(rx(len_long), UDP_EINVAL_LEN);
	EXPECT_EQ(rx({1, 2, 3}), UDP_EINVAL_SHORT);
	EXPECT_EQ(dhcp.got.size(), 2u);
	// Nobody listening.
	interface_shutdown(&promiscuous.xfer, 0);
	// Without the catch-all socket, the same port 99 that worked above is an error.
	EXPECT_EQ(rx(udp_datagram(srv, bc, 67, 99, {'g'})), UDP_ENOTCONN);
}

// Fragments of one datagram carrying `payload` (a UDP datagram) in pieces of `piece` bytes.
std::vector<bytes> fragments(in_addr src, in_addr dest, const bytes& payload, size_t piece, uint16_t ident = 0x4242,
			     uint8_t proto = 17) {
	std::vector<bytes> out;
	// Offsets are sent in units of 8 bytes, so piece must be a multiple of 8 or the fragments
	// would not line up.
	for (size_t off = 0; off < payload.size(); off += piece) {
		size_t n = std::min(piece, payload.size() - off);
		// All but the last fragment carry the "more fragments" flag. With pieces of 1480 the
		// second has offset 1480 / 8 = 185.
		uint16_t frags = uint16_t(off / 8) | (off + n < payload.size() ? IP_MF : 0);
		out.push_back(ipv4_packet(src, dest, proto, bytes(payload.begin() + off, payload.begin() + off + n),
					  ident, frags));
	}
	return out;
}

TEST_F(Ipv4Test, ReassemblyInOrderAndTimeout) {
	test_nic* nic = configured(mac_a, ip(10, 0, 0, 2), ip(255, 255, 255, 0));
	udp_sink sink;
	ASSERT_EQ(sink.open(5000), 0);
	in_addr peer = ip(10, 0, 0, 1), me = ip(10, 0, 0, 2);
	bytes data(4000);
	// The pattern repeats every 256 bytes and 1480 is not a multiple of that, so fragments joined
	// in the wrong order would not compare equal.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = uint8_t(i * 7);
	bytes udp = udp_datagram(peer, me, 7, 5000, data);
	auto frags = fragments(peer, me, udp, 1480);
	// 4008 bytes with the UDP header split into 1480, 1480 and 1048.
	ASSERT_EQ(frags.size(), 3u);
	auto rx = [&](const bytes& p) { return ipv4_rx(iob_with(p), nic->netdev, nullptr, nullptr, 0); };
	for (auto& f : frags)
		EXPECT_EQ(rx(f), 0);
	ASSERT_EQ(sink.got.size(), 1u);
	EXPECT_EQ(sink.got[0], data);

	// Out of order: the late one is lost and the partial expires after 512 ticks.
	uint64_t fails = ipv4_stats.reasm_fails;
	auto frags2 = fragments(peer, me, udp, 1480, 0x4343);
	rx(frags2[0]);
	rx(frags2[2]);
	rx(frags2[1]);
	// The last fragment came before the middle one and was dropped at once, which counts as one
	// failure. The middle one still fits, but the datagram can no longer complete.
	EXPECT_EQ(ipv4_stats.reasm_fails, fails + 1);
	// One tick short of the limit nothing has happened; two more ticks pass it, and the abandoned
	// partial counts as the second failure.
	virtual_clock_advance(511);
	run_steps();
	EXPECT_EQ(ipv4_stats.reasm_fails, fails + 1);
	virtual_clock_advance(2);
	run_steps();
	EXPECT_EQ(ipv4_stats.reasm_fails, fails + 2);
	EXPECT_EQ(sink.got.size(), 1u);
}

TEST_F(Ipv4Test, ReassemblyKeepsDatagramsApartAndBounded) {
	test_nic* nic = add_open(mac_a);
	udp_sink sink;
	ASSERT_EQ(sink.open(5000), 0);
	in_addr peer = ip(10, 0, 0, 1), me = ip(10, 0, 0, 2), spoof = ip(10, 0, 0, 3);
	auto rx = [&](const bytes& p) { return ipv4_rx(iob_with(p), nic->netdev, nullptr, nullptr, 0); };
	bytes udp = udp_datagram(peer, me, 7, 5000, bytes(100, 'u'));
	// 108 bytes give two fragments, of 56 and 52. The second halves of the other datagrams would
	// complete this one if partials were matched by source and identification alone.
	auto good = fragments(peer, me, udp, 56);
	// Same source and identification, other destination or protocol: not part of it.
	auto other_dest = fragments(peer, spoof, udp, 56);
	auto other_proto = fragments(peer, me, udp, 56, 0x4242, 99);
	rx(good[0]);
	EXPECT_EQ(rx(other_dest[1]), 0);
	EXPECT_EQ(rx(other_proto[1]), 0);
	rx(good[1]);
	// Exactly one datagram came out, so the foreign fragments neither completed it nor spoiled it.
	ASSERT_EQ(sink.got.size(), 1u);
	EXPECT_EQ(sink.got[0], bytes(100, 'u'));

	// Many first fragments: only a bounded number of partials stays.
	for (uint16_t id = 0; id < 3 * FRAGMENT_MAX_PARTIALS; id++)
		rx(fragments(peer, me, udp, 56, uint16_t(0x1000 + id))[0]);
	// The newest still completes, the oldest were displaced.
	rx(fragments(peer, me, udp, 56, uint16_t(0x1000 + 3 * FRAGMENT_MAX_PARTIALS - 1))[1]);
	EXPECT_EQ(sink.got.size(), 2u);
	// The first half with identification 0x1000 is long gone, so its second half has nothing to
	// complete and the count stays at 2.
	rx(fragments(peer, me, udp, 56, 0x1000)[1]);
	EXPECT_EQ(sink.got.size(), 2u);

	// Fragments that would build more than 65535 bytes are refused.
	bytes chunk(1480, 'z');
	uint64_t fails = ipv4_stats.reasm_fails;
	size_t off = 0;
	// 44 chunks make 65120 bytes and the 45th brings it to 66600, over the limit. Each one has the
	// "more fragments" flag, so the datagram cannot complete earlier.
	for (unsigned i = 0; i < 45; i++, off += chunk.size())
		rx(ipv4_packet(peer, me, 17, chunk, 0x7777, uint16_t(off / 8) | IP_MF));
	EXPECT_GT(ipv4_stats.reasm_fails, fails);
	// Let every partial expire (one timer fires per step).
	virtual_clock_advance(1024);
	// There are more steps than partials allowed at a time, so none should be left for later
	// tests.
	run_steps(4 * FRAGMENT_MAX_PARTIALS);
}

TEST_F(Ipv4Test, EchoRequestAnswered) {
	test_nic* nic = configured(mac_a, ip(10, 0, 0, 2), ip(255, 255, 255, 0));
	in_addr peer = ip(10, 0, 0, 1), me = ip(10, 0, 0, 2);
	// An 8-byte header with identifier and sequence number, then 56 bytes of data: 64 in all. The
	// checksum is filled in last because it covers everything else.
	bytes echo = cat({{8, 0, 0, 0, 0x12, 0x34, 0x00, 0x07}, bytes(56, 0x5a)});
	put_chksum(echo, 2, 0, echo.size());
	// Injected as a whole frame, so the request passes through the Ethernet receiver as well; the
	// refusals below call ipv4_rx() directly to see its return code.
	test_nic_inject(nic, eth_frame(mac_a, mac_peer, 0x0800, ipv4_packet(peer, me, 1, echo)));
	run_steps();
	// The reply waits for ARP; answer it.
	ASSERT_EQ(neighbour_update(nic->netdev, &ipv4_protocol, &peer, mac_peer), 0);
	// The first frame is the ARP request, the second the reply that waited for it.
	ASSERT_EQ(nic->sent.size(), 2u);
	sent_ip reply = parse_sent(nic->sent[1]);
	EXPECT_EQ(reply.dest.s_addr, peer.s_addr);
	ASSERT_EQ(reply.payload.size(), 64u);
	EXPECT_EQ(reply.payload[0], 0);
	// Only the type and the checksum, in the first four bytes, differ from the request;
	// identifier, sequence number and data come back unchanged.
	EXPECT_EQ(bytes(reply.payload.begin() + 4, reply.payload.end()), bytes(echo.begin() + 4, echo.end()));
	EXPECT_EQ(tcpip_chksum(reply.payload.data(), 64), 0);

	// Seven bytes, one less than the echo header. The checksum is valid, so the length is the only
	// reason to refuse it.
	bytes tiny = {8, 0, 0, 0, 1, 2, 3};
	put_chksum(tiny, 2, 0, tiny.size());
	EXPECT_EQ(ipv4_rx(iob_with(ipv4_packet(peer, me, 1, tiny)), nic->netdev, nullptr, nullptr, 0),
		  ICMPV4_EINVAL_ECHO);
	bytes bad = echo;
	// A changed data byte leaves the checksum stale.
	bad[9] ^= 1;
	EXPECT_EQ(ipv4_rx(iob_with(ipv4_packet(peer, me, 1, bad)), nic->netdev, nullptr, nullptr, 0),
		  ICMPV4_EINVAL_CHKSUM);
	// The peer's link address is known by now, so a reply to either bad request would have gone
	// out at once and raised the count.
	EXPECT_EQ(nic->sent.size(), 2u);
}

TEST(Ipv4Text, SocketAddressFamily) {
	sockaddr_in sin{};
	ASSERT_EQ(text_to_sockaddr("10.0.0.1", reinterpret_cast<sockaddr*>(&sin)), 0);
	// The parser sets the address family itself; the structure started out zeroed.
	EXPECT_EQ(sin.sin_family, AF_INET);
	EXPECT_EQ(sin.sin_addr.s_addr, ip(10, 0, 0, 1).s_addr);
	EXPECT_STREQ(sockaddr_to_text(reinterpret_cast<sockaddr*>(&sin)), "10.0.0.1");
	// Text that is not an address gives an error code and not an all-zero address.
	EXPECT_NE(text_to_sockaddr("foo", reinterpret_cast<sockaddr*>(&sin)), 0);
}

} // namespace
} // namespace tarn
