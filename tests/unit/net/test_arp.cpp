// ARP and the neighbour cache, over a test network protocol of their own.
#include "tests/unit/net/net_test.h"
#include "core/malloc.h"
#include "libc/string.h"
#include "net/arp.h"
#include "support/endian.h"

namespace tarn {
namespace {
using namespace net_test;

constexpr uint16_t TEST_PROTO = 0x88b5;
const uint8_t local_ip[4] = {10, 0, 0, 1};
const uint8_t peer_ip[4] = {10, 0, 0, 2};
const uint8_t other_ip[4] = {10, 0, 0, 3};

int test_proto_rx(io_buffer* iobuf, net_device*, const void*, const void*, unsigned) {
	free_iob(iobuf);
	return 0;
}
const net_protocol test_proto = {"test", test_proto_rx, nullptr, htons(TEST_PROTO), 4};
int test_proto_check(net_device*, const void* addr) { return memcmp(addr, local_ip, 4) ? -1 : 0; }
ARP_NET_PROTOCOL("98") test_arp_proto = {&test_proto, test_proto_check};

bytes arp_packet(uint16_t op, const uint8_t* sha, const uint8_t* spa, const uint8_t* tha, const uint8_t* tpa,
		 uint16_t pro = TEST_PROTO) {
	return cat({be16(1), be16(pro), {6, 4}, be16(op), addr(sha), addr(spa, 4), addr(tha), addr(tpa, 4)});
}

struct ArpTest : netdev_fixture {
	int send(net_device* netdev, uint8_t tag, const uint8_t* dest = peer_ip) {
		return arp_tx(iob_with(bytes(20, tag)), netdev, &test_proto, dest, local_ip, netdev->ll_addr);
	}
	void TearDown() override {
		netdev_fixture::TearDown();
		EXPECT_TRUE(list_empty(&neighbours));
	}
};

TEST_F(ArpTest, QueuedPacketsLeaveInOrderOnceResolved) {
	test_nic* nic = add_open();
	net_device* netdev = nic->netdev;
	EXPECT_EQ(send(netdev, 1), 0);
	EXPECT_TRUE(nic->sent.empty()); // the request waits for "retry_step"
	run_steps();
	ASSERT_EQ(nic->sent.size(), 1u);
	EXPECT_EQ(nic->sent[0],
		  eth_frame(eth_broadcast, mac_a, ETH_P_ARP, arp_packet(1, mac_a, local_ip, zeros(6).data(), peer_ip)));
	EXPECT_EQ(send(netdev, 2), 0);
	EXPECT_EQ(nic->sent.size(), 1u);

	test_nic_inject(nic, eth_frame(mac_a, mac_peer, ETH_P_ARP, arp_packet(2, mac_peer, peer_ip, mac_a, local_ip)));
	net_poll();
	ASSERT_EQ(nic->sent.size(), 3u);
	EXPECT_EQ(nic->sent[1], eth_frame(mac_peer, mac_a, TEST_PROTO, bytes(20, 1)));
	EXPECT_EQ(nic->sent[2], eth_frame(mac_peer, mac_a, TEST_PROTO, bytes(20, 2)));

	// Resolved: later packets go straight out, and no more requests are sent.
	EXPECT_EQ(send(netdev, 3), 0);
	ASSERT_EQ(nic->sent.size(), 4u);
	EXPECT_EQ(nic->sent[3], eth_frame(mac_peer, mac_a, TEST_PROTO, bytes(20, 3)));
	virtual_clock_advance(4096);
	run_steps();
	EXPECT_EQ(nic->sent.size(), 4u);
}

TEST_F(ArpTest, AnswersOnlyForLocalAddressesAndNeverAddsSenders) {
	test_nic* nic = add_open();
	net_device* netdev = nic->netdev;
	test_nic_inject(nic, eth_frame(mac_a, mac_peer, ETH_P_ARP, arp_packet(2, mac_peer, peer_ip, mac_a, local_ip)));
	test_nic_inject(nic, eth_frame(eth_broadcast, mac_peer, ETH_P_ARP,
				       arp_packet(1, mac_peer, peer_ip, zeros(6).data(), other_ip)));
	net_poll();
	EXPECT_TRUE(list_empty(&neighbours));
	EXPECT_TRUE(nic->sent.empty());

	bytes request = arp_packet(1, mac_peer, peer_ip, zeros(6).data(), local_ip);
	bytes padded = request;
	padded.resize(46, 0xee);
	test_nic_inject(nic, eth_frame(eth_broadcast, mac_peer, ETH_P_ARP, padded));
	net_poll();
	ASSERT_EQ(nic->sent.size(), 1u);
	EXPECT_EQ(nic->sent[0],
		  eth_frame(mac_peer, mac_a, ETH_P_ARP, arp_packet(2, mac_a, local_ip, mac_peer, peer_ip)));
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
}

TEST_F(ArpTest, RequestForAnotherAddressStillRefreshesTheSender) {
	test_nic* nic = add_open();
	send(nic->netdev, 1);
	test_nic_inject(nic, eth_frame(eth_broadcast, mac_peer, ETH_P_ARP,
				       arp_packet(1, mac_peer, peer_ip, zeros(6).data(), other_ip)));
	net_poll();
	ASSERT_EQ(nic->sent.size(), 1u); // the queued packet, and no answer
	EXPECT_EQ(nic->sent[0], eth_frame(mac_peer, mac_a, TEST_PROTO, bytes(20, 1)));
	neighbour* neigh = neighbour_find(nic->netdev, &test_proto, peer_ip);
	ASSERT_NE(neigh, nullptr);
	EXPECT_TRUE(neighbour_has_ll_dest(neigh));
	netdev_close(nic->netdev);
}

TEST_F(ArpTest, MalformedPacketsAreRefused) {
	test_nic* nic = add_open();
	net_device* netdev = nic->netdev;
	bytes good = arp_packet(1, mac_peer, peer_ip, zeros(6).data(), local_ip);
	bytes wrong_hln = good;
	wrong_hln[4] = 8;
	wrong_hln.resize(8 + 2 * (8 + 4));
	bytes wrong_pln = good;
	wrong_pln[5] = 3;
	bytes truncated(good.begin(), good.end() - 1);
	struct {
		bytes packet;
		int rc;
	} cases[] = {
		{bytes(good.begin(), good.begin() + 7), ARP_EINVAL_SHORT},
		{truncated, ARP_EINVAL_SHORT},
		{wrong_hln, ARP_EINVAL_MISMATCH},
		{wrong_pln, ARP_EINVAL_MISMATCH},
		{arp_packet(1, mac_peer, peer_ip, zeros(6).data(), local_ip, 0x1234), ARP_EPROTONOSUPPORT},
	};
	for (auto& c : cases) {
		netdev->rx_stats = {};
		io_buffer* iobuf = iob_with(c.packet);
		EXPECT_EQ(arp_rx(iobuf, netdev, nullptr, nullptr, 0), c.rc);
	}
	EXPECT_TRUE(nic->sent.empty());
}

TEST_F(ArpTest, UnansweredEntriesTimeOut) {
	test_nic* nic = add_open();
	net_device* netdev = nic->netdev;
	send(netdev, 1);
	send(netdev, 2);
	unsigned long waited = 0;
	for (int i = 0; i < 200 && !list_empty(&neighbours); i++) {
		virtual_clock_advance(32);
		waited += 32;
		run_steps(2);
	}
	EXPECT_TRUE(list_empty(&neighbours));
	EXPECT_GE(waited, NEIGHBOUR_MAX_TIMEOUT);
	EXPECT_GE(nic->sent.size(), 5u); // requests with back-off, then give up
	EXPECT_EQ(netdev->tx_stats.errors[0].rc, NEIGHBOUR_ETIMEDOUT);
	EXPECT_EQ(netdev->tx_stats.errors[0].count, 2u);

	// The next packet starts a fresh resolution.
	nic->sent.clear();
	send(netdev, 3);
	run_steps();
	EXPECT_EQ(nic->sent.size(), 1u);
	netdev_close(netdev);
}

TEST_F(ArpTest, ClosingADeviceDropsOnlyItsEntries) {
	test_nic* a = add_open(mac_a);
	test_nic* b = add_open(mac_b);
	send(a->netdev, 1);
	send(b->netdev, 1);
	netdev_close(a->netdev);
	EXPECT_EQ(neighbour_find(a->netdev, &test_proto, peer_ip), nullptr);
	EXPECT_NE(neighbour_find(b->netdev, &test_proto, peer_ip), nullptr);
	EXPECT_EQ(a->netdev->tx_stats.errors[0].rc, NEIGHBOUR_ENODEV);
	// Unregistering takes the rest.
	unregister_netdev(b->netdev);
	EXPECT_TRUE(list_empty(&neighbours));
}

TEST_F(ArpTest, QueueOfOneNeighbourIsBounded) {
	test_nic* nic = add_open();
	net_device* netdev = nic->netdev;
	const unsigned total = NEIGHBOUR_MAX_QUEUE + 4;
	for (unsigned i = 0; i < total; i++)
		EXPECT_EQ(send(netdev, uint8_t(i)), 0);
	EXPECT_EQ(netdev->tx_stats.errors[0].rc, NEIGHBOUR_ENOBUFS_QUEUE);
	EXPECT_EQ(netdev->tx_stats.errors[0].count, 4u);
	neighbour_update(netdev, &test_proto, peer_ip, mac_peer);
	ASSERT_EQ(nic->sent.size(), size_t(NEIGHBOUR_MAX_QUEUE));
	EXPECT_EQ(nic->sent.front()[14], 4);        // the oldest were dropped
	EXPECT_EQ(nic->sent.back()[14], total - 1); // order kept
	netdev_close(netdev);
}

TEST_F(ArpTest, DiscarderTakesTheLeastRecentlyUsed) {
	auto discard = [] {
		for (auto& d : TARN_TABLE(cache_discarders))
			if (&d != TARN_TABLE(cache_discarders).begin()) // past the device discarder
				if (size_t n = d.discard())
					return n;
		return size_t(0);
	};
	EXPECT_EQ(discard(), 0u);
	test_nic* nic = add_open();
	send(nic->netdev, 1, peer_ip);
	send(nic->netdev, 1, other_ip);
	neighbour_find(nic->netdev, &test_proto, peer_ip); // now the most recently used
	EXPECT_EQ(discard(), 1u);
	EXPECT_EQ(neighbour_find(nic->netdev, &test_proto, other_ip), nullptr);
	EXPECT_NE(neighbour_find(nic->netdev, &test_proto, peer_ip), nullptr);
	EXPECT_EQ(nic->netdev->tx_stats.errors[0].rc, NEIGHBOUR_ENOBUFS);
	netdev_close(nic->netdev);
}

} // namespace
} // namespace tarn
