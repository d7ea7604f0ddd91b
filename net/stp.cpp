// Rapid spanning tree: a port the switch does not yet forward on holds the link blocked,
// so DHCP waits instead of losing its packets.
#include "core/timer.h"
#include "net/ethernet.h"
#include "support/endian.h"

namespace tarn {

namespace {
// An RST BPDU from its LLC header on; multi-byte fields in network order.
struct stp_bpdu {
	uint8_t llc[3];
	uint8_t protocol[2];
	uint8_t version;
	uint8_t type;
	uint8_t flags;
	uint8_t root[8];
	uint8_t root_cost[4];
	uint8_t sender[8];
	uint8_t port[2];
	uint8_t message_age[2];
	uint8_t max_age[2];
	uint8_t hello[2]; // 1/256 s
	uint8_t forward_delay[2];
} __attribute__((packed));
static_assert(sizeof(stp_bpdu) == 38);

constexpr uint8_t STP_VERSION_RSTP = 2;
constexpr uint8_t STP_TYPE_RSTP = 2;
constexpr uint8_t STP_FL_FORWARDING = 0x20;
} // namespace

static int stp_check(const io_buffer* iobuf) {
	if (iob_len(iobuf) < sizeof(stp_bpdu))
		return STP_EINVAL_SHORT;
	auto* bpdu = static_cast<const stp_bpdu*>(iobuf->data);
	if (get_be16(bpdu->protocol) != 0)
		return STP_ENOTSUP_PROTOCOL;
	if (bpdu->version < STP_VERSION_RSTP)
		return STP_ENOTSUP_VERSION;
	if (bpdu->type != STP_TYPE_RSTP)
		return STP_ENOTSUP_TYPE;
	return 0;
}

int stp_rx(io_buffer* iobuf, net_device* netdev, const void*, const void*, unsigned) {
	int rc = stp_check(iobuf);
	if (rc == 0) {
		auto* bpdu = static_cast<const stp_bpdu*>(iobuf->data);
		if (bpdu->flags & STP_FL_FORWARDING) {
			netdev_link_unblock(netdev);
		} else {
			// Two hello times: hello (1/256 s) x 2 x 1024 / 256 ticks.
			unsigned long hello = get_be16(bpdu->hello);
			netdev_link_block(netdev, hello * 8);
			rc = STP_ENETUNREACH;
		}
	}
	free_iob(iobuf);
	return rc;
}

static const char* stp_ntoa(const void*) { return "<STP>"; }

NET_PROTOCOL(NET_PROTOCOL_ORDER_STP)
stp_protocol = {
	.name = "STP",
	.rx = stp_rx,
	.ntoa = stp_ntoa,
	.net_proto = htons(ETH_P_STP),
	.net_addr_len = 0,
};

} // namespace tarn
