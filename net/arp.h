#pragma once
// ARP: resolves network addresses for the neighbour cache and answers requests for the
// device's own addresses.
#include "net/arp_protocol_order.h"
#include "net/neighbour.h"
#include "net/netdevice.h"

namespace tarn {

// A network protocol ARP resolves for.
struct arp_net_protocol {
	const struct net_protocol* net_protocol;
	// 0 when the address is one of the device's own.
	int (*check)(net_device* netdev, const void* net_addr);
};
TARN_TABLE_DECLARE(arp_net_protocol, arp_net_protocols);
#define ARP_NET_PROTOCOL(order) TARN_TABLE_ENTRY(arp_net_protocols, order)

// Wire header; the four addresses follow, their lengths given by hln and pln.
struct arphdr {
	uint16_t ar_hrd; // network order
	uint16_t ar_pro; // network order
	uint8_t ar_hln;
	uint8_t ar_pln;
	uint16_t ar_op; // network order
} __attribute__((packed));
static_assert(sizeof(arphdr) == 8);

constexpr uint16_t ARPOP_REQUEST = 1;
constexpr uint16_t ARPOP_REPLY = 2;

extern const struct net_protocol arp_protocol;
extern const neighbour_discovery arp_discovery;

constexpr unsigned ARP_OBJECT = error_object(net_object::arp);
constexpr int ARP_ENOMEM = make_error(ENOMEM, ARP_OBJECT);
constexpr int ARP_EINVAL_SHORT = make_error(EINVAL, ARP_OBJECT, 1);
constexpr int ARP_EINVAL_MISMATCH = make_error(EINVAL, ARP_OBJECT, 2);
constexpr int ARP_EPROTONOSUPPORT = make_error(EPROTONOSUPPORT, ARP_OBJECT);

int arp_send_request(net_device* netdev, const struct net_protocol* net_protocol, const void* net_dest,
		     const void* net_source);
int arp_rx(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source, unsigned flags);

// Sends a network-layer packet to a neighbour resolved by ARP.
inline int arp_tx(io_buffer* iobuf, net_device* netdev, const struct net_protocol* net_protocol, const void* net_dest,
		  const void* net_source, const void* ll_source) {
	return neighbour_tx(iobuf, netdev, net_protocol, net_dest, &arp_discovery, net_source, ll_source);
}

} // namespace tarn
