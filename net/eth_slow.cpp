// IEEE 802.3 slow protocols: LACP and marker. Tarn answers LACPDUs as a passive partner
// (it never starts LACP) and holds its link blocked until the switch is in sync.
#include "libc/string.h"
#include "net/ethernet.h"
#include "support/endian.h"

namespace tarn {

namespace {
// Received slow-protocol frames are turned into their own replies, in the same buffer. eth_slow_rx
// checks the length once for both kinds and picks the handler by the first byte. The LACP handler
// sets or clears the link block from the sender's state before it overwrites that state, while the
// marker handler changes a single byte. Both send through eth_slow_reply, and frames that get no
// reply are freed here.
struct lacp_tlv {
	uint8_t type;
	uint8_t length;
	uint8_t system_priority[2];
	uint8_t system[ETH_ALEN];
	uint8_t key[2];
	uint8_t port_priority[2];
	uint8_t port[2];
	uint8_t state;
	uint8_t reserved[3];
} __attribute__((packed));
static_assert(sizeof(lacp_tlv) == 20);

struct lacp_pdu {
	uint8_t subtype;
	uint8_t version;
	lacp_tlv actor;
	lacp_tlv partner;
	uint8_t collector[16]; // type, length, the rest zero here
	uint8_t terminator[2];
	uint8_t reserved[50];
} __attribute__((packed));
static_assert(sizeof(lacp_pdu) == 110);

struct marker_pdu {
	uint8_t subtype;
	uint8_t version;
	uint8_t tlv_type;
} __attribute__((packed));

constexpr uint8_t SLOW_SUBTYPE_LACP = 1;
constexpr uint8_t SLOW_SUBTYPE_MARKER = 2;
constexpr uint8_t LACP_TYPE_ACTOR = 1;
constexpr uint8_t LACP_TYPE_PARTNER = 2;
constexpr uint8_t LACP_TYPE_COLLECTOR = 3;
constexpr uint8_t MARKER_TLV_INFORMATION = 1;
constexpr uint8_t MARKER_TLV_RESPONSE = 2;

constexpr uint8_t LACP_STATE_FAST = 0x02;
constexpr uint8_t LACP_STATE_AGGREGATABLE = 0x04;
constexpr uint8_t LACP_STATE_IN_SYNC = 0x08;
constexpr uint8_t LACP_STATE_COLLECTING = 0x10;
constexpr uint8_t LACP_STATE_DISTRIBUTING = 0x20;
// The three bits together make 0x38; a sender that lacks even one of them counts as not ready.
constexpr uint8_t LACP_STATE_OPERATIONAL = LACP_STATE_IN_SYNC | LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;
} // namespace

static int eth_slow_reply(io_buffer* iobuf, net_device* netdev) {
	return net_tx(iobuf, netdev, &eth_slow_protocol, eth_slow_address, netdev->ll_addr);
}

static int eth_slow_lacp_rx(io_buffer* iobuf, net_device* netdev) {
	auto* pdu = static_cast<lacp_pdu*>(iobuf->data);

	uint8_t state = pdu->actor.state;
	// The block time follows the sender's timeout bit: a sender with the fast bit repeats sooner,
	// so a shorter block is enough to last until its next PDU.
	if ((state & LACP_STATE_OPERATIONAL) != LACP_STATE_OPERATIONAL)
		netdev_link_block(netdev, (state & LACP_STATE_FAST) ? LACP_SHORT_BLOCK_TICKS : LACP_LONG_BLOCK_TICKS);
	else
		netdev_link_unblock(netdev);

	// The reply is built in place: what the switch said of itself becomes our partner.
	iob_unput(iobuf, iob_len(iobuf) - sizeof(*pdu));
	memset(pdu->reserved, 0, sizeof(pdu->reserved));
	memset(pdu->terminator, 0, sizeof(pdu->terminator));
	memset(pdu->collector, 0, sizeof(pdu->collector));
	pdu->collector[0] = LACP_TYPE_COLLECTOR;
	pdu->collector[1] = sizeof(pdu->collector);
	// Must come before the actor is cleared, since the sender's data exists only there. Type and
	// length are then set again, because the copy carries the actor's type.
	pdu->partner = pdu->actor;
	pdu->partner.type = LACP_TYPE_PARTNER;
	pdu->partner.length = sizeof(pdu->partner);
	memset(pdu->partner.reserved, 0, sizeof(pdu->partner.reserved));
	pdu->actor = lacp_tlv{};
	pdu->actor.type = LACP_TYPE_ACTOR;
	pdu->actor.length = sizeof(pdu->actor);
	// Wire fields are byte arrays in big-endian order, hence put_be16.
	put_be16(pdu->actor.system_priority, 0xffff);
	memcpy(pdu->actor.system, netdev->ll_addr, ETH_ALEN);
	put_be16(pdu->actor.key, 1);
	put_be16(pdu->actor.port_priority, 0x00ff);
	put_be16(pdu->actor.port, 1);
	// No activity bit: Tarn answers but never starts LACP.
	pdu->actor.state = LACP_STATE_AGGREGATABLE | LACP_STATE_OPERATIONAL | (pdu->partner.state & LACP_STATE_FAST);
	pdu->version = 1;
	return eth_slow_reply(iobuf, netdev);
}

// Reads and changes the PDU without a length check of its own; eth_slow_rx has already made sure
// of 110 bytes.
static int eth_slow_marker_rx(io_buffer* iobuf, net_device* netdev) {
	auto* pdu = static_cast<marker_pdu*>(iobuf->data);
	// A response is not answered, or two ends could go on replying to each other.
	if (pdu->tlv_type != MARKER_TLV_INFORMATION) {
		free_iob(iobuf);
		return ETH_SLOW_EINVAL_MARKER;
	}
	// The rest of the PDU goes back unchanged, so the sender can match the response to its marker.
	pdu->tlv_type = MARKER_TLV_RESPONSE;
	return eth_slow_reply(iobuf, netdev);
}

// Takes ownership of iobuf: it is either freed here or handed on to a handler that sends or frees
// it.
int eth_slow_rx(io_buffer* iobuf, net_device* netdev, const void*, const void*, unsigned) {
	// Every slow-protocol PDU is padded to the full LACPDU size.
	if (iob_len(iobuf) < sizeof(lacp_pdu)) {
		free_iob(iobuf);
		return ETH_SLOW_EINVAL_SHORT;
	}
	switch (static_cast<const uint8_t*>(iobuf->data)[0]) {
	case SLOW_SUBTYPE_LACP:
		return eth_slow_lacp_rx(iobuf, netdev);
	case SLOW_SUBTYPE_MARKER:
		return eth_slow_marker_rx(iobuf, netdev);
	default:
		free_iob(iobuf);
		return ETH_SLOW_EINVAL_SUBTYPE;
	}
}

NET_PROTOCOL(NET_PROTOCOL_ORDER_SLOW)
eth_slow_protocol = {
	.name = "Slow",
	.rx = eth_slow_rx,
	.ntoa = nullptr,
	.net_proto = htons(ETH_P_SLOW),
	.net_addr_len = 0,
};

} // namespace tarn
