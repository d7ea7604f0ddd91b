// The Ethernet link layer and the slow-protocol, spanning-tree and EAPOL receivers.
#include "tests/unit/net/net_test.h"
#include "libc/string.h"
#include "net/eapol.h"

namespace tarn {
namespace {
using namespace net_test;

using EthernetTest = netdev_fixture;

// Result of one eth_pull() call, kept by value so that it outlives the buffer.
struct pulled {
	int rc;
	uint16_t proto; // host order
	unsigned flags;
	size_t len;
};

pulled pull(const bytes& frame) {
	io_buffer* iobuf = iob_with(frame);
	const void* dest;
	const void* src;
	uint16_t proto = 0;
	unsigned flags = 0;
	int rc = eth_pull(nullptr, iobuf, &dest, &src, &proto, &flags);
	// The protocol arrives in network order and is byte-swapped for the checks, which presumes a
	// little-endian host. The length is read after the header is pulled and before the buffer is
	// freed.
	pulled p{rc, uint16_t(proto >> 8 | proto << 8), flags, iob_len(iobuf)};
	free_iob(iobuf);
	return p;
}

TEST(Ethernet, PullChecksLengthAndDemultiplexes802_3) {
	// One byte more than the 14-byte header is still too short; the frames below pass with two
	// payload bytes.
	EXPECT_EQ(pull(zeros(15)).rc, ETH_EINVAL_SHORT);
	// A length field: the LLC SAP pair names the protocol and stays in the payload.
	pulled llc = pull(eth_frame(mac_a, mac_b, 0x0026, {0x42, 0x42}));
	// The type field 0x0026 is 38, a length and not a protocol number, so the protocol comes from
	// the two bytes that follow.
	EXPECT_EQ(llc.rc, 0);
	EXPECT_EQ(llc.proto, 0x4242);
	EXPECT_EQ(llc.len, 2u);
	pulled dix = pull(eth_frame(mac_a, mac_b, 0x0800, zeros(2)));
	EXPECT_EQ(dix.proto, 0x0800);
	EXPECT_EQ(dix.flags, 0u);
	// Flag 1 marks a group address and flag 2 broadcast. The broadcast address has the group bit
	// set too, so it gives 3, while plain multicast gives 1.
	EXPECT_EQ(pull(eth_frame(eth_broadcast, mac_b, 0x0806, zeros(2))).flags, 3u);
	const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	EXPECT_EQ(pull(eth_frame(group, mac_b, 0x0800, zeros(2))).flags, 1u);
}

TEST(Ethernet, AddressHelpers) {
	uint8_t ll[6];
	const uint8_t v4[4] = {239, 255, 1, 2};
	ASSERT_EQ(eth_mc_hash(MC_AF_INET, v4, ll), 0);
	EXPECT_EQ(addr(ll), (bytes{0x01, 0x00, 0x5e, 0x7f, 0x01, 0x02}));
	uint8_t v6[16] = {0xff, 0x02};
	v6[12] = 1, v6[13] = 2, v6[14] = 3, v6[15] = 4;
	ASSERT_EQ(eth_mc_hash(MC_AF_INET6, v6, ll), 0);
	// For IPv6 the last four bytes of the group follow the prefix 33:33.
	EXPECT_EQ(addr(ll), (bytes{0x33, 0x33, 1, 2, 3, 4}));
	EXPECT_EQ(eth_mc_hash(3, v4, ll), ETH_ENOTSUP_FAMILY);

	uint8_t eui[8];
	eth_eui64(mac_peer, eui);
	// ff:fe goes in the middle of the address and the first byte stays 0x52; its universal/local
	// bit is not inverted here.
	EXPECT_EQ(addr(eui, 8), (bytes{0x52, 0x54, 0x00, 0xff, 0xfe, 0x12, 0x34, 0x56}));
	EXPECT_STREQ(ethernet_ntoa(mac_peer), "52:54:00:12:34:56");

	// A single random byte would pass this test one time in four, hence the repeats.
	for (int i = 0; i < 16; i++) {
		ethernet_random_addr(ll);
		EXPECT_EQ(ll[0] & 0x03, 0x02); // unicast, locally administered
	}
}

TEST(Ethernet, PushNeedsHeadroom) {
	io_buffer* iobuf = alloc_iob(64);
	iob_reserve(iobuf, 13);
	// The header needs 14 bytes in front of the data and there are 13. The refused push must leave
	// the buffer as it was, since one more reserved byte makes the next push produce exactly one
	// header.
	EXPECT_EQ(eth_push(nullptr, iobuf, mac_a, mac_b, 0x0008), ETH_ENOBUFS_HEADROOM);
	iob_reserve(iobuf, 1);
	EXPECT_EQ(eth_push(nullptr, iobuf, mac_a, mac_b, 0x0008), 0);
	EXPECT_EQ(bytes(static_cast<uint8_t*>(iobuf->data), static_cast<uint8_t*>(iobuf->tail)),
		  eth_frame(mac_a, mac_b, 0x0800, {}));
	free_iob(iobuf);
}

TEST_F(EthernetTest, AllocatedWithEthernetDefaults) {
	test_nic* nic = make();
	EXPECT_EQ(nic->netdev->ll_protocol, &ethernet_protocol);
	// Compares pointers: the device refers to the shared broadcast address and holds no copy.
	EXPECT_EQ(nic->netdev->ll_broadcast, eth_broadcast);
	// The 1500-byte MTU plus the 14-byte link header.
	EXPECT_EQ(nic->netdev->max_pkt_len, 1514u);
	EXPECT_EQ(nic->netdev->mtu, 1500u);
}

// ---- LACP -----------------------------------------------------------------------------

const uint8_t switch_mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

bytes lacpdu(uint8_t actor_state, size_t len = 110) {
	// The PDU is filled at its full 110 bytes and cut at the end, so a shorter len yields a
	// truncated frame without writes past its end. The sender's block starts at 2, the partner's
	// at 22 and the collector's at 42.
	bytes pdu = zeros(110);
	pdu[0] = 1, pdu[1] = 1;
	pdu[2] = 1, pdu[3] = 20;
	pdu[4] = 0x80, pdu[5] = 0x00;
	memcpy(&pdu[6], switch_mac, 6);
	pdu[12] = 0, pdu[13] = 7;    // key
	pdu[14] = 0, pdu[15] = 0x80; // port priority
	pdu[16] = 0, pdu[17] = 3;    // port
	pdu[18] = actor_state;
	pdu[19] = 0xaa; // reserved, must not be copied into the reply
	pdu[22] = 2, pdu[23] = 20;
	pdu[42] = 3, pdu[43] = 16;
	pdu[70] = 0xee; // junk in the reserved area
	pdu.resize(len);
	return eth_frame(eth_slow_address, switch_mac, ETH_P_SLOW, pdu);
}

TEST_F(EthernetTest, LacpBlocksUntilThePartnerIsInSync) {
	struct {
		uint8_t state;
		unsigned long block; // 0: unblocked
		uint8_t reply_state;
	} cases[] = {{0x3d, 0, 0x3c}, {0x07, 2048, 0x3e}, {0x05, 31744, 0x3c}, {0x3f, 0, 0x3e}};
	// The expected reply state is 0x3c plus the partner's 0x02 bit: 0x07 gives 0x3e and 0x05 gives
	// 0x3c. That same bit selects the shorter block of 2048 ticks when the partner is not in sync.
	for (auto& c : cases) {
		SCOPED_TRACE(c.state);
		test_nic* nic = add_open();
		net_device* netdev = nic->netdev;
		// Starting with a long block shows that an in-sync partner lifts it, and that the other
		// cases replace it with their own, shorter time.
		netdev_link_block(netdev, 100000);
		test_nic_inject(nic, lacpdu(c.state));
		net_poll();
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		if (c.block) {
			// Blocked one tick before the time is up and free one tick later pins the exact
			// length.
			virtual_clock_advance(c.block - 1);
			run_steps();
			EXPECT_TRUE(netdev_link_blocked(netdev));
			virtual_clock_advance(1);
			run_steps();
		}
		EXPECT_FALSE(netdev_link_blocked(netdev));

		ASSERT_EQ(nic->sent.size(), 1u);
		const bytes& f = nic->sent[0];
		ASSERT_EQ(f.size(), 14u + 110u);
		// The reply goes to the slow-protocol group address, not back to the switch's own.
		EXPECT_EQ(bytes(f.begin(), f.begin() + 14), eth_frame(eth_slow_address, mac_a, ETH_P_SLOW, {}));
		const uint8_t* pdu = f.data() + 14;
		EXPECT_EQ(pdu[0], 1);
		EXPECT_EQ(pdu[1], 1);
		// Actor: Tarn itself.
		EXPECT_EQ(bytes(pdu + 2, pdu + 22),
			  cat({{1, 20, 0xff, 0xff}, addr(mac_a), {0, 1, 0, 0xff, 0, 1, c.reply_state, 0, 0, 0}}));
		// Partner: what the switch said of itself.
		EXPECT_EQ(bytes(pdu + 22, pdu + 42),
			  cat({{2, 20, 0x80, 0x00}, addr(switch_mac), {0, 7, 0, 0x80, 0, 3, c.state, 0, 0, 0}}));
		EXPECT_EQ(bytes(pdu + 42, pdu + 44), (bytes{3, 16}));
		// The junk byte at 70 must not come back, so the reply cannot be the received buffer with
		// a few fields changed.
		EXPECT_EQ(bytes(pdu + 44, pdu + 110), zeros(66));
		// The next case needs a new device, with no sent frames and no link block left from this
		// one.
		test_nic_remove(nic);
		nics.clear();
	}
}

TEST_F(EthernetTest, SlowProtocolRefusals) {
	test_nic* nic = add_open();
	net_device* netdev = nic->netdev;
	test_nic_inject(nic, lacpdu(0x05, 109));
	bytes other = lacpdu(0x05);
	// Byte 14 is the first after the Ethernet header, the subtype; byte 16 is the type of the
	// first block.
	other[14] = 9; // unknown subtype
	test_nic_inject(nic, other);
	bytes marker = lacpdu(0);
	marker[14] = 2;
	marker[16] = 7; // neither information nor response
	test_nic_inject(nic, marker);
	net_poll();
	EXPECT_TRUE(nic->sent.empty());
	EXPECT_FALSE(netdev_link_blocked(netdev));
	// Errors are listed in the order in which the frames arrived.
	EXPECT_EQ(netdev->rx_stats.errors[0].rc, ETH_SLOW_EINVAL_SHORT);
	EXPECT_EQ(netdev->rx_stats.errors[1].rc, ETH_SLOW_EINVAL_SUBTYPE);
	EXPECT_EQ(netdev->rx_stats.errors[2].rc, ETH_SLOW_EINVAL_MARKER);

	marker[16] = 1; // information: answered with a response
	test_nic_inject(nic, marker);
	net_poll();
	ASSERT_EQ(nic->sent.size(), 1u);
	// The answer turns type 1 into type 2 and keeps the frame's size.
	EXPECT_EQ(nic->sent[0][16], 2);
	EXPECT_EQ(nic->sent[0].size(), marker.size());
}

// ---- spanning tree --------------------------------------------------------------------

bytes bpdu(uint8_t version, uint8_t type, uint8_t flags, uint16_t hello) {
	// Three LLC bytes come first, so the protocol ID is at 3 and 4, left at zero, and the hello
	// time at 34.
	bytes b = zeros(38);
	b[0] = 0x42, b[1] = 0x42, b[2] = 0x03;
	b[5] = version, b[6] = type, b[7] = flags;
	b[34] = uint8_t(hello >> 8), b[35] = uint8_t(hello);
	const uint8_t stp_group[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
	// The type field carries the length 38, so the frame reaches the spanning-tree receiver
	// through the LLC path tested above.
	return eth_frame(stp_group, switch_mac, uint16_t(b.size()), b);
}

TEST_F(EthernetTest, RapidSpanningTreeBlocksForTwoHelloTimes) {
	test_nic* nic = add_open();
	net_device* netdev = nic->netdev;
	// Configuration BPDU and topology change notice: refused, nothing changes.
	test_nic_inject(nic, bpdu(0, 0x00, 0x00, 512));
	test_nic_inject(nic, bpdu(2, 0x80, 0x00, 512));
	net_poll();
	EXPECT_FALSE(netdev_link_blocked(netdev));
	EXPECT_EQ(netdev->rx_stats.errors[0].rc, STP_ENOTSUP_VERSION);
	EXPECT_EQ(netdev->rx_stats.errors[1].rc, STP_ENOTSUP_TYPE);

	test_nic_inject(nic, bpdu(2, 2, 0x00, 512));
	net_poll();
	// The BPDU is acted on, as the block below shows, yet still counted as a receive error that
	// names the reason.
	EXPECT_EQ(netdev->rx_stats.errors[2].rc, STP_ENETUNREACH);
	// A hello time of 512 counts 1/256 seconds, so 2 s, and two of them last 4096 ticks.
	virtual_clock_advance(4095);
	run_steps();
	EXPECT_TRUE(netdev_link_blocked(netdev));
	virtual_clock_advance(1);
	run_steps();
	EXPECT_FALSE(netdev_link_blocked(netdev));

	// Both BPDUs are handled in one poll; the second has to lift the block set by the first.
	test_nic_inject(nic, bpdu(2, 2, 0x00, 512));
	test_nic_inject(nic, bpdu(2, 2, 0x20, 512)); // forwarding
	net_poll();
	EXPECT_FALSE(netdev_link_blocked(netdev));

	bytes bad_proto = bpdu(2, 2, 0, 512);
	// Byte 18 is 14 + 4, the low byte of the protocol ID.
	bad_proto[18] = 1;
	bytes short_bpdu = bpdu(2, 2, 0, 512);
	// One byte less than the 38 a BPDU needs.
	short_bpdu.resize(14 + 37);
	test_nic_inject(nic, bad_proto);
	test_nic_inject(nic, short_bpdu);
	net_poll();
	EXPECT_FALSE(netdev_link_blocked(netdev));
	// The repeated "unreachable" error did not take a new slot, so the next different code is at
	// index 3.
	EXPECT_EQ(netdev->rx_stats.errors[3].rc, STP_ENOTSUP_PROTOCOL);
}

// ---- EAPOL ----------------------------------------------------------------------------

bytes key_body;
// The handler owns the buffer, so it copies the body out and then frees it.
int key_rx(io_buffer* iobuf, net_device*, const void*, const void*) {
	key_body.assign(static_cast<uint8_t*>(iobuf->data), static_cast<uint8_t*>(iobuf->tail));
	free_iob(iobuf);
	return 0;
}
// A handler of a packet type of its own, so the real key handshake is left alone.
constexpr uint8_t TEST_EAPOL_TYPE = 0x7f;
// Declaring the entry is all the registration there is; the test makes no call to add it.
EAPOL_HANDLER("98") test_key_handler = {TEST_EAPOL_TYPE, key_rx};

TEST_F(EthernetTest, EapolDispatchesByPacketType) {
	test_nic* nic = add_open();
	net_device* netdev = nic->netdev;
	bytes key = {2, TEST_EAPOL_TYPE, 0, 3, 0xa, 0xb, 0xc};
	bytes padded = key;
	// Padded to the Ethernet minimum of 46 bytes; the handler must still receive only the 3 that
	// the length field promises.
	padded.resize(46);
	test_nic_inject(nic, eth_frame(mac_a, switch_mac, ETH_P_EAPOL, padded));
	test_nic_inject(nic, eth_frame(mac_a, switch_mac, ETH_P_EAPOL, {2, 0, 0, 0}));
	// This frame has 3 of the 4 header bytes; the next one announces a body of 9 and holds 1.
	test_nic_inject(nic, eth_frame(mac_a, switch_mac, ETH_P_EAPOL, {2, 3, 0}));
	test_nic_inject(nic, eth_frame(mac_a, switch_mac, ETH_P_EAPOL, {2, 3, 0, 9, 1}));
	test_nic_inject(nic, eth_frame(mac_a, switch_mac, ETH_P_EAPOL, {2, 0x25, 0, 0}));
	net_poll();
	EXPECT_EQ(key_body, (bytes{0xa, 0xb, 0xc}));
	EXPECT_EQ(netdev->rx_stats.errors[0].rc, eapol_enotsup(0));
	EXPECT_EQ(netdev->rx_stats.errors[1].rc, EAPOL_EINVAL_SHORT);
	EXPECT_EQ(netdev->rx_stats.errors[2].rc, EAPOL_EINVAL_LENGTH);
	// The error code has room for five bits of the type, so 0x25 & 0x1f = 5 and types 0x25 and 5
	// give the same code.
	EXPECT_EQ(netdev->rx_stats.errors[3].rc, eapol_enotsup(5));
	EXPECT_EQ((error_magnitude(eapol_enotsup(0x25)) >> 8) & 0x1f, 5u);
}

} // namespace
} // namespace tarn
