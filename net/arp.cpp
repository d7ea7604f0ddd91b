// ARP requests, replies, and answers for the device's own addresses.
#include "net/arp.h"
#include "net/if_ether.h"
#include "libc/string.h"
#include "support/endian.h"

namespace tarn {

TARN_TABLE_DEFINE(arp_net_protocols);

// The longest request: header plus two link and two network addresses.
constexpr size_t ARP_REQUEST_LEN = 144;

int arp_send_request(net_device* netdev, const struct net_protocol* net_protocol, const void* net_dest,
		     const void* net_source) {
	const struct ll_protocol* ll = netdev->ll_protocol;
	io_buffer* iobuf = alloc_iob(ARP_REQUEST_LEN);
	if (!iobuf)
		return ARP_ENOMEM;
	// Headroom for the link-layer header, which can then go in front without moving the packet.
	// ARP_REQUEST_LEN has to cover this as well as the ARP part, 8 + 2 * (6 + 4) = 28 bytes for
	// IPv4 on Ethernet.
	iob_reserve(iobuf, MAX_LL_HEADER_LEN);

	auto* hdr = static_cast<arphdr*>(iob_put(iobuf, sizeof(arphdr)));
	// Both protocol numbers are already kept in network order; only the operation needs
	// converting.
	hdr->ar_hrd = ll->ll_proto;
	hdr->ar_pro = net_protocol->net_proto;
	hdr->ar_hln = ll->ll_addr_len;
	hdr->ar_pln = net_protocol->net_addr_len;
	hdr->ar_op = htons(ARPOP_REQUEST);
	// The order of these four puts is the wire layout: sender link and network address, then
	// target link and network address. The target's link address is the one being asked for, so it
	// goes out as zeros.
	memcpy(iob_put(iobuf, ll->ll_addr_len), netdev->ll_addr, ll->ll_addr_len);
	memcpy(iob_put(iobuf, net_protocol->net_addr_len), net_source, net_protocol->net_addr_len);
	memset(iob_put(iobuf, ll->ll_addr_len), 0, ll->ll_addr_len);
	memcpy(iob_put(iobuf, net_protocol->net_addr_len), net_dest, net_protocol->net_addr_len);

	return net_tx(iobuf, netdev, &arp_protocol, netdev->ll_broadcast, netdev->ll_addr);
}

NEIGHBOUR_DISCOVERY(NEIGHBOUR_DISCOVERY_ORDER_ARP) arp_discovery = {.name = "ARP", .tx = arp_send_request};

static const arp_net_protocol* arp_find_protocol(uint16_t net_proto) {
	for (auto& arp_proto : TARN_TABLE(arp_net_protocols)) {
		if (arp_proto.net_protocol->net_proto == net_proto)
			return &arp_proto;
	}
	return nullptr;
}

// Returns a negative error, 0 when there is nothing to send, or 1 when the buffer now holds a
// reply. The buffer stays the caller's in each case.
static int arp_handle(io_buffer* iobuf, net_device* netdev) {
	const struct ll_protocol* ll = netdev->ll_protocol;
	if (iob_len(iobuf) < sizeof(arphdr))
		return ARP_EINVAL_SHORT;
	auto* hdr = static_cast<arphdr*>(iobuf->data);
	size_t hln = hdr->ar_hln;
	size_t pln = hdr->ar_pln;
	// Both lengths are single bytes, so the sum cannot overflow. A received packet may be longer:
	// a 46-byte Ethernet payload loses its 18 bytes of padding before the reply goes out.
	size_t len = sizeof(arphdr) + 2 * (hln + pln);
	if (iob_len(iobuf) < len)
		return ARP_EINVAL_SHORT;

	const arp_net_protocol* arp_proto = arp_find_protocol(hdr->ar_pro);
	if (!arp_proto)
		return ARP_EPROTONOSUPPORT;
	const struct net_protocol* net_protocol = arp_proto->net_protocol;
	// The lengths must match before the addresses are used: neighbour_update is given none, and
	// the reply copies `hln` bytes from the device's address.
	if (hdr->ar_hrd != ll->ll_proto || hln != ll->ll_addr_len || pln != net_protocol->net_addr_len)
		return ARP_EINVAL_MISMATCH;

	uint8_t* sha = reinterpret_cast<uint8_t*>(hdr + 1);
	uint8_t* spa = sha + hln;
	uint8_t* tha = spa + pln;
	uint8_t* tpa = tha + hln;

	// Any ARP packet refreshes a known sender; unknown senders are not added.
	neighbour_update(netdev, net_protocol, spa, sha);

	if (hdr->ar_op != htons(ARPOP_REQUEST))
		return 0;
	if (arp_proto->check(netdev, tpa) != 0)
		return 0;

	// Answer in place: the requester becomes the target, we the sender.
	iob_unput(iobuf, iob_len(iobuf) - len);
	hdr->ar_op = htons(ARPOP_REPLY);
	// Each link address sits next to its network address, so one swap exchanges both pairs. The
	// sender link address is then whatever the request had as target, and the next line replaces
	// it with ours.
	memswap(sha, tha, hln + pln);
	memcpy(sha, netdev->ll_addr, hln);
	return 1;
}

int arp_rx(io_buffer* iobuf, net_device* netdev, const void*, const void*, unsigned) {
	int rc = arp_handle(iobuf, netdev);
	// Without a reply the buffer ends here; otherwise it is passed on to net_tx.
	if (rc <= 0) {
		free_iob(iobuf);
		return rc;
	}
	auto* hdr = static_cast<arphdr*>(iobuf->data);
	// After the swap this is the requester's link address, so the reply goes to it alone.
	const uint8_t* tha = reinterpret_cast<uint8_t*>(hdr + 1) + hdr->ar_hln + hdr->ar_pln;
	return net_tx(iobuf, netdev, &arp_protocol, tha, netdev->ll_addr);
}

static const char* arp_ntoa(const void*) { return "<ARP>"; }

NET_PROTOCOL(NET_PROTOCOL_ORDER_ARP)
arp_protocol = {
	.name = "ARP",
	.rx = arp_rx,
	.ntoa = arp_ntoa,
	.net_proto = htons(ETH_P_ARP),
	.net_addr_len = 0,
};

} // namespace tarn
