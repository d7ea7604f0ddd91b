// IPoIB on the simulated fabric: addresses, the broadcast join, ARP in both forms, the
// peer cache and its cap.
#include "tests/unit/net/infiniband/ib_test.h"
#include "tests/unit/net/ip_frames.h"
#include "core/settings.h"
#include "net/arp.h"
#include "net/if_ether.h"
#include "net/infiniband/ipoib.h"
#include "net/ipv4.h"
#include "net/tcpip.h"

namespace tarn::ib_test {
namespace {

using net_test::be16;
using net_test::cat;
using net_test::set_ipv4;

// The six-byte address takes GUID bytes 0-2 and 5-7 and drops bytes 3 and 4:
// 00:02:c9:03:00:0a:0b:0c becomes 00:02:c9:0a:0b:0c.
TEST(IpoibAddr, LinkAddressFromGuid) {
	const uint8_t guid[8] = {0x00, 0x02, 0xc9, 0x03, 0x00, 0x0a, 0x0b, 0x0c};
	uint8_t ll[6];
	ipoib_init_addr(guid, ll);
	EXPECT_EQ(bytes(ll, ll + 6), (bytes{0x00, 0x02, 0xc9, 0x0a, 0x0b, 0x0c}));
}

// Two ports, LID 2 for `a` and LID 3 for `b`, share the simulated fabric with a subnet
// administrator. SetUp leaves both network devices closed; a test brings up the ones it needs with
// up() and then calls run() to let queued work and answers proceed.
struct Ipoib : ib_fixture {
	sim::port* a = nullptr;
	sim::port* b = nullptr;
	net_device* na = nullptr;
	net_device* nb = nullptr;
	void SetUp() override {
		ib_fixture::SetUp();
		open_sa();
		a = sim::add_port(2);
		b = sim::add_port(3);
		na = ipoib_netdev(a->ibdev);
		nb = ipoib_netdev(b->ibdev);
		ASSERT_NE(na, nullptr);
		ASSERT_NE(nb, nullptr);
	}
	void TearDown() override {
		// Frames still queued belong to whoever dequeues them, so they are freed here before the
		// base fixture takes the fabric down.
		for (auto* n : {na, nb}) {
			while (io_buffer* iob = netdev_rx_dequeue(n))
				free_iob(iob);
		}
		ib_fixture::TearDown();
	}
	void up(net_device* n, uint8_t host) {
		// A failed assertion here returns from up() only; the calling test goes on.
		ASSERT_EQ(netdev_open(n), 0);
		set_ipv4(n, ip_setting, in_addr{htonl(0x0a000000u | host)});
		set_ipv4(n, netmask_setting, in_addr{htonl(0xffffff00u)});
	}
	ipoib_device* priv(net_device* n) { return netdev_priv<ipoib_device>(n); }
	// A datagram from another station to `to`'s IPoIB queue pair.
	void arrive(sim::port* to, net_device* n, uint32_t src_qpn, uint16_t src_lid, uint16_t proto,
		    const bytes& body) {
		// The 4-byte IPoIB header is the protocol number followed by two zero bytes. Destination
		// QPN and Q_Key are read from the live queue pair, so the device has to be up before this
		// is called.
		bytes payload = cat({be16(proto), be16(0), body});
		sim::deliver(to, sim::ud_packet(to->lid, src_lid, priv(n)->qp->qpn, src_qpn, priv(n)->qp->qkey,
						payload.data(), payload.size()));
	}
	bytes received(net_device* n) {
		// Copies the oldest queued frame and frees its buffer. An empty result means that nothing
		// was queued.
		io_buffer* iob = netdev_rx_dequeue(n);
		if (!iob)
			return {};
		bytes out(static_cast<uint8_t*>(iob->data), static_cast<uint8_t*>(iob->tail));
		free_iob(iob);
		return out;
	}
	// The IPoIB payloads (after the 4-byte header) a port sent, in order.
	std::vector<bytes> sent_by(uint16_t lid, uint16_t proto) {
		std::vector<bytes> out;
		for (auto& p : sim::the_fabric().packets) {
			// The low two bits of the second byte tell whether a global route header sits between
			// the local route header and the base transport header, which shifts every later
			// offset.
			size_t bth = IB_LRH_LEN + ((p[1] & 3) == IB_LNH_GRH ? IB_GRH_LEN : 0);
			size_t off = bth + IB_BTH_LEN + IB_DETH_LEN;
			// The transport header carries the number of pad bytes that round the payload up to a
			// multiple of four: a 19-byte body plus its 4-byte header makes 23, so the pad is 1.
			size_t pad = (p[bth + 1] >> 4) & 3;
			// Management datagrams (to QP0 and QP1) are not IPoIB.
			if (get_be16(&p[6]) != lid || get_be32(&p[bth + 4]) <= 1 || p.size() < off + 4 + pad + 4)
				continue;
			if (get_be16(&p[off]) != proto)
				continue;
			const uint8_t* first = p.data() + off + 4;
			// Takes off the 4-byte IPoIB header, the 4 CRC bytes at the end and the pad. The size
			// test above keeps this subtraction from wrapping below zero.
			out.emplace_back(first, first + (p.size() - off - 8 - pad));
		}
		return out;
	}
};

TEST_F(Ipoib, JoiningThenUpAndBroadcastGidCarriesPkey) {
	// The P_Key lacks its top (full membership) bit, yet the group's GID must carry it set: 0x7fff
	// appears as ff ff in bytes 4 and 5.
	a->ibdev->pkey = 0x7fff;
	sa().silent = true;
	up(na, 1);
	EXPECT_EQ(na->link_rc, EINPROGRESS_IPOIB_JOINING);
	EXPECT_EQ(error_magnitude(EINPROGRESS_IPOIB_JOINING), 0x1a474194u);
	EXPECT_NE(strstr(strerror(na->link_rc), "Joining"), nullptr);
	const uint8_t expect[16] = {0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
	EXPECT_EQ(memcmp(&priv(na)->broadcast_av.gid, expect, 16), 0);
	sa().silent = false;
	// An unanswered transaction is first resent after 256 ticks, so a step of 300 gives a join
	// that the silent SA ignored another chance to be answered.
	virtual_clock_advance(300);
	run();
	EXPECT_EQ(na->link_rc, 0);
	EXPECT_EQ(priv(na)->qp->qkey, 0x0b1bu);
	// A port change leaves the group and joins again.
	sim::set_port_state(a, IB_PORT_STATE_INIT);
	run(1);
	EXPECT_EQ(na->link_rc, EINPROGRESS_IB_INIT);
	EXPECT_EQ(sa().deletes, 1);
	// The group left is forgotten with it.
	EXPECT_EQ(priv(na)->broadcast_av.lid, 0u);
	EXPECT_EQ(priv(na)->broadcast_av.qkey, 0u);
	// Active again, in another partition: the group of the new P_Key is joined, and the
	// new join's answer is what the group is now.
	sa().mlid = 0xc007;
	// LID and Q_Key both differ from the first join's, so values left over from the old group
	// cannot satisfy the checks below.
	sa().qkey = 0x5a5a0b1c;
	a->ibdev->pkey = 0x8002;
	sim::set_port_state(a, IB_PORT_STATE_ACTIVE);
	virtual_clock_advance(300);
	run();
	EXPECT_EQ(na->link_rc, 0);
	EXPECT_EQ(get_be16(priv(na)->broadcast_av.gid.bytes + 4), 0x8002);
	auto joins = mads(IB_MGMT_CLASS_SUBN_ADM, IB_SA_ATTR_MC_MEMBER_REC);
	ASSERT_FALSE(joins.empty());
	// The member record begins with the group's GID, so offset 4 is where the P_Key sits inside
	// it.
	EXPECT_EQ(get_be16(&joins.back()[SA_DATA + 4]), 0x8002);
	EXPECT_EQ(priv(na)->broadcast_av.lid, 0xc007u);
	EXPECT_EQ(priv(na)->broadcast_av.qkey, 0x5a5a0b1cu);
	EXPECT_EQ(priv(na)->qp->qkey, 0x5a5a0b1cu);
	EXPECT_EQ(sa().joins, 2);
}

// A datagram needs its 4-byte IPoIB header: 3 bytes are a receive error, 4 a packet.
// Nothing is sent while the port is not Active, and a join that cannot start is the
// link's status.
TEST_F(Ipoib, DatagramsAndLinkAtTheirEdges) {
	up(na, 1);
	run();
	for (size_t len : {3, 4}) {
		const uint8_t payload[4] = {0x08, 0x00, 0, 0};
		// The counters run on across both rounds, so each round compares the difference and not
		// the total.
		unsigned bad = na->rx_stats.bad, good = na->rx_stats.good;
		sim::deliver(a, sim::ud_packet(a->lid, 5, uint32_t(priv(na)->qp->qpn), 0x48,
					       uint32_t(priv(na)->qp->qkey), payload, len));
		run(1);
		bytes frame = received(na);
		EXPECT_EQ(na->rx_stats.bad - bad, len == 3 ? 1u : 0u) << len;
		EXPECT_EQ(na->rx_stats.good - good, len == 3 ? 0u : 1u) << len;
		// With exactly 4 bytes the IPoIB header is replaced by a 14-byte Ethernet-style header and
		// no body follows.
		EXPECT_EQ(frame.size(), len == 3 ? 0u : 14u) << len;
	}

	sim::set_port_state(a, IB_PORT_STATE_ARMED);
	run(1);
	io_buffer* iob = alloc_iob(MAX_LL_HEADER_LEN + 20);
	iob_reserve(iob, MAX_LL_HEADER_LEN);
	memset(iob_put(iob, 20), 0x45, 20);
	size_t before = sim::the_fabric().packets.size();
	EXPECT_EQ(net_tx(iob, na, &ipv4_protocol, eth_broadcast, na->ll_addr), ENETUNREACH_IPOIB);
	EXPECT_EQ(error_magnitude(ENETUNREACH_IPOIB), 0x28474090u);
	// The count covers every packet on the fabric, so the refused transmit must not have caused an
	// ARP or a path query either.
	EXPECT_EQ(sim::the_fabric().packets.size(), before);

	// With the multicast attach failing, the join cannot begin when the port turns Active, and the
	// attach error itself must show up as the link status.
	a->fail_attach = ENOMEM_IB;
	sim::set_port_state(a, IB_PORT_STATE_ACTIVE);
	run(1);
	EXPECT_EQ(na->link_rc, ENOMEM_IB);
	a->fail_attach = 0;
}

TEST_F(Ipoib, ReceivedDatagramGetsStationAddressAndBroadcastDestination) {
	up(na, 1);
	run();
	bytes ip(20, 0x45);
	arrive(a, na, 0x48, 5, ETH_P_IP, ip);
	run(1);
	bytes frame = received(na);
	ASSERT_EQ(frame.size(), 14 + ip.size());
	EXPECT_EQ(bytes(frame.begin(), frame.begin() + 6), bytes(na->ll_addr, na->ll_addr + 6));
	// A sender's address is 02, then its 24-bit QPN, then its 16-bit LID: QPN 0x48 at LID 5 gives
	// 02:00:00:48:00:05.
	EXPECT_EQ(bytes(frame.begin() + 6, frame.begin() + 12), (bytes{0x02, 0x00, 0x00, 0x48, 0x00, 0x05}));
	EXPECT_EQ(get_be16(&frame[12]), ETH_P_IP);
	// All 24 bits of the QPN and 16 of the LID.
	arrive(a, na, 0xabcdef, 0xbf12, ETH_P_IP, ip);
	run(1);
	frame = received(na);
	ASSERT_EQ(frame.size(), 14 + ip.size());
	EXPECT_EQ(bytes(frame.begin() + 6, frame.begin() + 12), (bytes{0x02, 0xab, 0xcd, 0xef, 0xbf, 0x12}));

	// Over the broadcast group: destination ff:ff:ff:ff:ff:ff.
	up(nb, 2);
	run();
	io_buffer* iob = alloc_iob(MAX_LL_HEADER_LEN + 20);
	iob_reserve(iob, MAX_LL_HEADER_LEN);
	memset(iob_put(iob, 20), 0x45, 20);
	ASSERT_EQ(net_tx(iob, nb, &ipv4_protocol, eth_broadcast, nb->ll_addr), 0);
	run(1);
	frame = received(na);
	ASSERT_FALSE(frame.empty());
	EXPECT_EQ(bytes(frame.begin(), frame.begin() + 6), bytes(6, 0xff));
}

TEST_F(Ipoib, UnknownStationSendsArpAndOtherProtocolsFail) {
	up(na, 1);
	run();
	// This address stands for QPN 0x99 at LID 9, from which nothing has been received, so no peer
	// entry exists for it.
	const uint8_t station[6] = {0x02, 0, 0, 0x99, 0, 0x09};
	auto frame = [&](uint16_t proto, size_t len) {
		io_buffer* iob = alloc_iob(MAX_LL_HEADER_LEN + len);
		iob_reserve(iob, MAX_LL_HEADER_LEN);
		memset(iob_put(iob, len), 0, len);
		// Source and destination addresses occupy bytes 12-19 of the IPv4 header. The guard keeps
		// the 19-byte case from writing past its data.
		if (len >= 20) {
			put_be32(static_cast<uint8_t*>(iob->data) + 12, 0x0a000001);
			put_be32(static_cast<uint8_t*>(iob->data) + 16, 0x0a000009);
		}
		auto* eth = static_cast<uint8_t*>(iob_push(iob, 14));
		memcpy(eth, station, 6);
		memcpy(eth + 6, na->ll_addr, 6);
		put_be16(eth + 12, proto);
		return iob;
	};
	// Only a whole IPv4 header yields an address to ask for. At 19 bytes the destination lacks its
	// last byte, and the 40-byte frame of another protocol shows that length alone is not enough.
	const struct {
		uint16_t proto;
		size_t len;
		int rc;
		size_t arps;
	} cases[] = {{ETH_P_IP, 20, ENXIO_IPOIB_ARPING, 1},
		     {ETH_P_IP, 19, ENXIO_IPOIB_NO_ARP, 0},
		     {0x88b5, 40, ENXIO_IPOIB_NO_ARP, 0}};
	for (auto& c : cases) {
		size_t before = sent_by(2, ETH_P_ARP).size();
		// The frame already has its link header and goes straight to the device. The count is
		// compared without a run() in between, so the ARP request has to be sent within this call.
		EXPECT_EQ(netdev_tx(na, frame(c.proto, c.len)), c.rc) << c.proto << "/" << c.len;
		EXPECT_EQ(sent_by(2, ETH_P_ARP).size() - before, c.arps);
	}
	bytes arp = sent_by(2, ETH_P_ARP).back();
	// 8 fixed bytes, then sender and target, each a 20-byte hardware address and a 4-byte IPv4
	// address: 56 in all. The target's hardware address starts at 32 and its IPv4 address at 52.
	ASSERT_EQ(arp.size(), 8u + 2 * 24u);
	EXPECT_EQ(get_be16(&arp[0]), ARPHRD_INFINIBAND);
	EXPECT_EQ(arp[4], 20);
	EXPECT_EQ(memcmp(&arp[8], &priv(na)->mac, 20), 0);
	EXPECT_EQ(bytes(arp.begin() + 8 + 24, arp.begin() + 8 + 44), bytes(20, 0));
	EXPECT_EQ(get_be32(&arp[8 + 44]), 0x0a000009u);
}

// An IPoIB-form ARP request from a station (QPN 0x48, LID 5) asking for `tpa`.
bytes ipoib_arp(uint16_t op, const ipoib_mac& sha, uint32_t spa, const ipoib_mac& tha, uint32_t tpa) {
	bytes b = cat({be16(ARPHRD_INFINIBAND), be16(ETH_P_IP), {20, 4}, be16(op)});
	// Copying 20 raw bytes relies on the layout of ipoib_mac: 4 bytes of flags and QPN, then the
	// 16-byte GID, without padding.
	b.insert(b.end(), reinterpret_cast<const uint8_t*>(&sha), reinterpret_cast<const uint8_t*>(&sha) + 20);
	b.insert(b.end(), {uint8_t(spa >> 24), uint8_t(spa >> 16), uint8_t(spa >> 8), uint8_t(spa)});
	b.insert(b.end(), reinterpret_cast<const uint8_t*>(&tha), reinterpret_cast<const uint8_t*>(&tha) + 20);
	b.insert(b.end(), {uint8_t(tpa >> 24), uint8_t(tpa >> 16), uint8_t(tpa >> 8), uint8_t(tpa)});
	return b;
}

TEST_F(Ipoib, ArpRequestInIpoibFormIsAnsweredInIpoibForm) {
	up(na, 1);
	run();
	ipoib_mac requester{};
	put_be32(requester.flags_qpn, 0x48);
	requester.gid = b->ibdev->gid;
	const bytes key = {0x02, 0, 0, 0x48, 0, 5};
	const bytes request = ipoib_arp(ARPOP_REQUEST, requester, 0x0a000005, ipoib_mac{}, 0x0a000001);
	// The first answer waits for the path to the requester; the second goes out.
	const int expect_rc[2] = {ENOENT_PATH, 0};
	for (int round = 0; round < 2; round++) {
		// The same request arrives in both rounds, and the peer count must stay at 1: a known
		// sender does not get a second entry.
		arrive(a, na, 0x48, 5, ETH_P_ARP, request);
		run(1);
		bytes frame = received(na);
		ASSERT_EQ(frame.size(), 14u + 28u);
		// The stack sees an ordinary Ethernet ARP of 28 bytes, with the 20-byte sender address
		// replaced by the 6-byte key that stands for the peer.
		EXPECT_EQ(get_be16(&frame[14]), ARPHRD_ETHER);
		EXPECT_EQ(frame[14 + 4], 6);
		EXPECT_EQ(bytes(frame.begin() + 14 + 8, frame.begin() + 14 + 14), key);
		EXPECT_EQ(priv(na)->num_peers, 1u);
		// The ARP module answers; the answer leaves in IPoIB form.
		io_buffer* iob = alloc_iob(IB_MAX_PAYLOAD); // as roomy as a received buffer
		iob_reserve(iob, MAX_LL_HEADER_LEN);
		memcpy(iob_put(iob, frame.size()), frame.data(), frame.size());
		// arp_rx gets the buffer starting at the ARP header, so the link header is removed first.
		iob_pull(iob, 14);
		EXPECT_EQ(arp_rx(iob, na, na->ll_addr, key.data(), 0), expect_rc[round]) << round;
		// Gives the path query started by the first answer time to complete, which the second
		// round depends on.
		run(3);
	}
	std::vector<bytes> replies;
	for (auto& arp : sent_by(2, ETH_P_ARP)) {
		if (get_be16(&arp[6]) == ARPOP_REPLY)
			replies.push_back(arp);
	}
	ASSERT_EQ(replies.size(), 1u);
	const bytes& r = replies[0];
	ASSERT_EQ(r.size(), 8u + 2 * 24u);
	EXPECT_EQ(memcmp(&r[8], &priv(na)->mac, 20), 0);
	// The ARP module knew only the 6-byte key; the requester's full 20-byte address has to come
	// back from the peer cache.
	EXPECT_EQ(memcmp(&r[8 + 24], &requester, 20), 0);
	EXPECT_EQ(get_be32(&r[8 + 44]), 0x0a000005u);
}

TEST_F(Ipoib, TruncatedIpoibArpIsDropped) {
	up(na, 1);
	run();
	bytes arp = ipoib_arp(ARPOP_REQUEST, ipoib_mac{}, 1, ipoib_mac{}, 2);
	// Leaves 55 of the 56 bytes. Such a packet must count as a receive error without teaching the
	// cache a peer.
	arp.pop_back();
	arrive(a, na, 0x48, 5, ETH_P_ARP, arp);
	run(1);
	EXPECT_TRUE(received(na).empty());
	EXPECT_EQ(priv(na)->num_peers, 0u);
	EXPECT_EQ(na->rx_stats.bad, 1u);
}

TEST_F(Ipoib, PeerCacheIsCappedLeastRecentlyUsedFirst) {
	up(na, 1);
	run();
	// Five senders more than the cap: QPNs 0x100 to 0x104 must be pushed out, leaving 0x105 as the
	// oldest. The list keeps the newest entry at its head and the oldest at its tail.
	for (uint32_t i = 0; i < IPOIB_MAX_PEERS + 5; i++) {
		ipoib_mac sender{};
		put_be32(sender.flags_qpn, 0x100 + i);
		arrive(a, na, 0x100 + i, 7, ETH_P_ARP,
		       ipoib_arp(ARPOP_REQUEST, sender, 0x0a000100 + i, ipoib_mac{}, 0x0a000001));
		run(1);
		while (io_buffer* iob = netdev_rx_dequeue(na))
			free_iob(iob);
	}
	EXPECT_EQ(priv(na)->num_peers, IPOIB_MAX_PEERS);
	auto* newest = list_first_entry(&priv(na)->peers, ipoib_peer, list);
	auto* oldest = list_last_entry(&priv(na)->peers, ipoib_peer, list);
	EXPECT_EQ(newest->mac.qpn(), 0x100u + IPOIB_MAX_PEERS + 4);
	EXPECT_EQ(oldest->mac.qpn(), 0x100u + 5);
	// Discarding on demand frees one entry per call and reports how many were freed.
	EXPECT_EQ(ipoib_discard_peer(), 1u);
	EXPECT_EQ(priv(na)->num_peers, IPOIB_MAX_PEERS - 1);
}

// A remote IPoIB station at 10.0.0.2 on port b, scripted on a raw UD queue pair: it
// answers ARP requests and ICMP echo requests in IPoIB form.
struct scripted_station {
	// Kept in a global because the receive callback gets no pointer to the test. The test creates
	// and destroys the queue pair.
	ib_device* ibdev = nullptr;
	ib_queue_pair* qp = nullptr;
	ipoib_mac mac{};
	// Echo requests answered so far; the test stops sending once this is no longer 0.
	int echoes = 0;
} station;

void station_reply(const ib_address_vector* source, uint16_t proto, const bytes& body) {
	io_buffer* iob = alloc_iob(IB_MAX_HEADER_SIZE + 4 + body.size());
	// Headroom for the InfiniBand headers that are put in front of the payload on sending.
	iob_reserve(iob, IB_MAX_HEADER_SIZE);
	auto* p = static_cast<uint8_t*>(iob_put(iob, 4 + body.size()));
	put_be16(p, proto);
	put_be16(p + 2, 0);
	memcpy(p + 4, body.data(), body.size());
	ib_address_vector to{};
	// The reply goes straight back to the sender's QPN and LID, under the Q_Key of the station's
	// own queue pair, which the test sets to the group's.
	to.qpn = source->qpn;
	to.lid = source->lid;
	to.qkey = station.qp->qkey;
	// A successful post hands the buffer over; after a failure it is still ours to free.
	if (ib_post_send(station.ibdev, station.qp, &to, iob) != 0)
		free_iob(iob);
}

void station_recv(ib_device*, ib_queue_pair*, ib_address_vector*, ib_address_vector* source, io_buffer* iob, int rc) {
	auto* p = static_cast<uint8_t*>(iob->data);
	size_t len = iob_len(iob);
	// All ARP offsets are shifted by the 4-byte IPoIB header: the operation is at 4 + 6 and the
	// target address at 4 + 52. Requests for other addresses get no answer.
	if (rc == 0 && source && len >= 4 + 56 && get_be16(p) == ETH_P_ARP && get_be16(p + 4 + 6) == ARPOP_REQUEST &&
	    get_be32(p + 4 + 8 + 44) == 0x0a000002) {
		ipoib_mac requester;
		memcpy(&requester, p + 4 + 8, 20);
		station_reply(source, ETH_P_ARP,
			      ipoib_arp(ARPOP_REPLY, station.mac, 0x0a000002, requester, get_be32(p + 4 + 8 + 20)));
	} else if (rc == 0 && source && len >= 4 + 28 && get_be16(p) == ETH_P_IP && p[4 + 9] == 1 && p[4 + 20] == 8) {
		bytes ip(p + 4, p + len);
		// Swaps the source address (bytes 12-15) with the destination (16-19), which turns the
		// request around.
		std::swap_ranges(ip.begin() + 12, ip.begin() + 16, ip.begin() + 16);
		// A checksum field must be zero while its sum is computed; the same holds for the ICMP
		// checksum below.
		ip[10] = ip[11] = 0;
		uint16_t sum = tcpip_chksum(ip.data(), 20);
		memcpy(&ip[10], &sum, 2);
		ip[20] = 0; // echo reply
		ip[22] = ip[23] = 0;
		// The ICMP checksum covers everything after the IPv4 header, taken as 20 bytes long, that
		// is, without options.
		sum = tcpip_chksum(&ip[20], ip.size() - 20);
		memcpy(&ip[22], &sum, 2);
		station.echoes++;
		station_reply(source, ETH_P_IP, ip);
	}
	// Replies are built in buffers of their own, so the received one is freed on every path,
	// errors included.
	free_iob(iob);
}
const ib_completion_queue_operations station_cq_op = {.complete_send = nullptr, .complete_recv = station_recv};
const ib_queue_pair_operations station_qp_op = {.alloc_iob = alloc_iob};

TEST_F(Ipoib, ArpAndPingToAStationOnTheFabric) {
	ib_completion_queue* cq;
	ASSERT_EQ(ib_open(b->ibdev), 0);
	// Eight entries cover the queue pair's 4 sends and 4 receives.
	ASSERT_EQ(ib_create_cq(b->ibdev, 8, &station_cq_op, &cq), 0);
	ASSERT_EQ(ib_create_qp(b->ibdev, IB_QPT_UD, 4, cq, 4, cq, &station_qp_op, "station", &station.qp), 0);
	station.ibdev = b->ibdev;
	// The group's Q_Key is another than IPoIB's usual one: unicast datagrams carry it too.
	sa().qkey = 0x5a5a0b1c;
	station.qp->qkey = 0x5a5a0b1c;
	put_be32(station.mac.flags_qpn, uint32_t(station.qp->qpn));
	station.mac.gid = b->ibdev->gid;
	ib_gid group = {{0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}};
	// ARP requests are sent to the broadcast group, so without this the station would not hear
	// them.
	ASSERT_EQ(ib_mcast_attach(b->ibdev, station.qp, &group), 0);
	// Posts the receive buffers before the other side starts sending; a datagram needs one to land
	// in.
	ib_refill_recv(b->ibdev, station.qp);

	up(na, 1);
	run();
	ASSERT_EQ(na->link_rc, 0);
	// The first echo waits for ARP, the next for the path; a later one goes through.
	for (int attempt = 0; attempt < 4 && station.echoes == 0; attempt++) {
		const uint8_t echo[12] = {8, 0, 0, 0, 0x12, 0x34, 0, uint8_t(attempt), 't', 'a', 'r', 'n'};
		io_buffer* iob = alloc_iob(MAX_LL_HEADER_LEN + 20 + sizeof(echo));
		// Leaves room in front for the 20-byte IPv4 header as well as the link header.
		iob_reserve(iob, MAX_LL_HEADER_LEN + 20);
		memcpy(iob_put(iob, sizeof(echo)), echo, sizeof(echo));
		uint16_t sum = tcpip_chksum(iob->data, sizeof(echo));
		memcpy(static_cast<uint8_t*>(iob->data) + 2, &sum, 2);
		sockaddr_in dest{};
		dest.sin_family = AF_INET;
		dest.sin_addr.s_addr = htonl(0x0a000002);
		// The result is ignored, since the early attempts are expected to fail while ARP and the
		// path are being resolved.
		tcpip_tx(iob, &icmpv4_protocol, nullptr, reinterpret_cast<sockaddr_tcpip*>(&dest), nullptr, nullptr);
		for (int i = 0; i < 8; i++) {
			// Each attempt gets 8 steps of 64 ticks, 512 in all, so resolution can finish before
			// the next echo is sent.
			virtual_clock_advance(64);
			run(2);
			net_poll();
		}
	}
	EXPECT_EQ(station.echoes, 1);
	EXPECT_EQ(priv(na)->num_peers, 1u);
	// The echo reply arrived on a as IPv4 from the station's address 02:QPN:LID.
	EXPECT_GE(na->rx_stats.good, 2u);
	// The queue pair leaves the group before it is destroyed, and the completion queue goes last
	// because the queue pair uses it.
	ib_mcast_detach(b->ibdev, station.qp, &group);
	ib_destroy_qp(b->ibdev, station.qp);
	ib_destroy_cq(b->ibdev, cq);
	// Drops the pointers to the destroyed queue pair and resets the echo count, so that nothing
	// stale outlives the test.
	station = scripted_station{};
}

} // namespace
} // namespace tarn::ib_test
