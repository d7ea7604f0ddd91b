// The scripted IPoIB station (see ipoib_station.h).
#include "tests/unit/net/infiniband/ipoib_station.h"
#include <algorithm>
#include "net/arp.h"
#include "net/if_ether.h"
#include "net/ipv4.h"
#include "net/tcpip.h"
#include "tests/unit/net/ip_frames.h"

namespace tarn::ib_test {

using net_test::be16;
using net_test::cat;

// One global holds the station because the receive callback gets no pointer of the test's own;
// station_close resets it to defaults.
scripted_station station;

// Lays out 56 bytes: an 8-byte fixed part, then the sender's 20-byte hardware and 4-byte IP
// address, then the target's pair. The target IP thus starts at 8 + 24 + 20 = 52, where
// station_recv reads it.
bytes ipoib_arp(uint16_t op, const ipoib_mac& sha, uint32_t spa, const ipoib_mac& tha, uint32_t tpa) {
	bytes b = cat({be16(ARPHRD_INFINIBAND), be16(ETH_P_IP), {20, 4}, be16(op)});
	b.insert(b.end(), reinterpret_cast<const uint8_t*>(&sha), reinterpret_cast<const uint8_t*>(&sha) + 20);
	b.insert(b.end(), {uint8_t(spa >> 24), uint8_t(spa >> 16), uint8_t(spa >> 8), uint8_t(spa)});
	b.insert(b.end(), reinterpret_cast<const uint8_t*>(&tha), reinterpret_cast<const uint8_t*>(&tha) + 20);
	b.insert(b.end(), {uint8_t(tpa >> 24), uint8_t(tpa >> 16), uint8_t(tpa >> 8), uint8_t(tpa)});
	return b;
}

static void station_reply(const ib_address_vector* source, uint16_t proto, const bytes& body) {
	io_buffer* iob = alloc_iob(IB_MAX_HEADER_SIZE + 4 + body.size());
	iob_reserve(iob, IB_MAX_HEADER_SIZE);
	auto* p = static_cast<uint8_t*>(iob_put(iob, 4 + body.size()));
	put_be16(p, proto);
	put_be16(p + 2, 0);
	memcpy(p + 4, body.data(), body.size());
	ib_address_vector to{};
	to.qpn = source->qpn;
	to.lid = source->lid;
	to.qkey = 0x0b1b;
	// A refused post leaves the buffer with the caller, so it is freed here.
	if (ib_post_send(station.ibdev, station.qp, &to, iob) != 0)
		free_iob(iob);
}

// Replies are built in new buffers, so the received one is freed on every path, errors and ignored
// packets included.
static void station_recv(ib_device*, ib_queue_pair*, ib_address_vector*, ib_address_vector* source, io_buffer* iob,
			 int rc) {
	auto* p = static_cast<uint8_t*>(iob->data);
	size_t len = iob_len(iob);
	// The length test must come before the reads: 4 bytes of IPoIB header plus 56 of ARP.
	if (rc == 0 && source && len >= 4 + 56 && get_be16(p) == ETH_P_ARP && get_be16(p + 4 + 6) == ARPOP_REQUEST &&
	    get_be32(p + 4 + 8 + 44) == 0x0a000002) {
		ipoib_mac requester;
		memcpy(&requester, p + 4 + 8, 20);
		station_reply(source, ETH_P_ARP,
			      ipoib_arp(ARPOP_REPLY, station.mac, 0x0a000002, requester, get_be32(p + 4 + 8 + 20)));
	} else if (rc == 0 && source && len >= 4 + 28 && get_be16(p) == ETH_P_IP && p[4 + 9] == 1 && p[4 + 20] == 8) {
		// The fixed offsets assume a 20-byte IP header without options.
		bytes ip(p + 4, p + len);
		std::swap_ranges(ip.begin() + 12, ip.begin() + 16, ip.begin() + 16);
		// The checksum field must be zero while the sum is taken.
		ip[10] = ip[11] = 0;
		uint16_t sum = tcpip_chksum(ip.data(), 20);
		memcpy(&ip[10], &sum, 2);
		ip[20] = 0; // echo reply
		ip[22] = ip[23] = 0;
		sum = tcpip_chksum(&ip[20], ip.size() - 20);
		memcpy(&ip[22], &sum, 2);
		station.echoes++;
		station_reply(source, ETH_P_IP, ip);
	}
	free_iob(iob);
}
static const ib_completion_queue_operations station_cq_op = {.complete_send = nullptr, .complete_recv = station_recv};
static const ib_queue_pair_operations station_qp_op = {.alloc_iob = alloc_iob};

// Each step needs the one before: the queue pair refers to the completion queue, and the MAC needs
// the queue pair's number. A failed ASSERT returns early, leaving a partial station that
// station_close can clear.
void station_open(ib_device* ibdev) {
	station.ibdev = ibdev;
	ASSERT_EQ(ib_create_cq(ibdev, 8, &station_cq_op, &station.cq), 0);
	ASSERT_EQ(ib_create_qp(ibdev, IB_QPT_UD, 4, station.cq, 4, station.cq, &station_qp_op, "station", &station.qp),
		  0);
	station.qp->qkey = 0x0b1b;
	ASSERT_EQ(ib_modify_qp(ibdev, station.qp), 0);
	put_be32(station.mac.flags_qpn, uint32_t(station.qp->qpn));
	station.mac.gid = ibdev->gid;
	ib_refill_recv(ibdev, station.qp);
}

// The queue pair goes before the completion queue it uses.
void station_close() {
	if (station.qp)
		ib_destroy_qp(station.ibdev, station.qp);
	if (station.cq)
		ib_destroy_cq(station.ibdev, station.cq);
	station = scripted_station{};
}

// A station that has already counted an echo gets no request at all, since the count is not reset
// here.
void ping_station(const std::function<void()>& poll) {
	for (int attempt = 0; attempt < 4 && station.echoes == 0; attempt++) {
		// The checksum bytes start as zero and are filled in below; the attempt number serves as
		// the sequence number.
		const uint8_t echo[12] = {8, 0, 0, 0, 0x12, 0x34, 0, uint8_t(attempt), 't', 'a', 'r', 'n'};
		io_buffer* iob = alloc_iob(MAX_LL_HEADER_LEN + 20 + sizeof(echo));
		iob_reserve(iob, MAX_LL_HEADER_LEN + 20);
		memcpy(iob_put(iob, sizeof(echo)), echo, sizeof(echo));
		uint16_t sum = tcpip_chksum(iob->data, sizeof(echo));
		memcpy(static_cast<uint8_t*>(iob->data) + 2, &sum, 2);
		sockaddr_in dest{};
		dest.sin_family = AF_INET;
		dest.sin_addr.s_addr = htonl(0x0a000002);
		tcpip_tx(iob, &icmpv4_protocol, nullptr, reinterpret_cast<sockaddr_tcpip*>(&dest), nullptr, nullptr);
		// Eight polls for each attempt, so at most 32 in all.
		for (int i = 0; i < 8; i++)
			poll();
	}
}

} // namespace tarn::ib_test
