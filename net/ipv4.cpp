// IPv4: routes, transmission and reception.
#include "net/ipv4.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "libc/string.h"
#include "net/arp.h"
#include "net/ethernet.h"
#include "net/fragment.h"
#include "net/neighbour.h"
#include "net/netdevice.h"

namespace tarn {

// Keeps the IPv4 route list in step with the settings and moves packets between the transport
// protocols and the devices. Applying settings rebuilds ipv4_miniroutes, which transmission,
// reception and the ARP check then consult. ipv4_tx prepends a header, picks device and next hop
// from the list, and hands the packet to net_tx or, when the link-layer address must be looked up,
// to neighbour_tx. ipv4_rx validates, trims and if necessary reassembles a packet before tcpip_rx
// gets it. Both own the buffer they are given and free it on their own error paths.
list_head ipv4_miniroutes = LIST_HEAD_INIT(ipv4_miniroutes);
ip_statistics ipv4_stats;

namespace {

// High byte of the identification: counts the packets sent.
uint8_t next_ident_high;

int ipv4_is_fragment(fragment* frag, io_buffer* iobuf, size_t) {
	// Both buffers must still start with their IPv4 header. Source, destination, protocol and
	// identification together tell which packet a fragment belongs to.
	auto* a = static_cast<const iphdr*>(frag->iobuf->data);
	auto* b = static_cast<const iphdr*>(iobuf->data);
	return a->src.s_addr == b->src.s_addr && a->dest.s_addr == b->dest.s_addr && a->protocol == b->protocol &&
	       a->ident == b->ident;
}

size_t ipv4_fragment_offset(io_buffer* iobuf, size_t) {
	auto* hdr = static_cast<const iphdr*>(iobuf->data);
	// The field counts units of eight bytes: a value of 185 means byte 1480.
	return static_cast<size_t>(ntohs(hdr->frags) & IP_MASK_OFFSET) * 8;
}

int ipv4_more_fragments(io_buffer* iobuf, size_t) {
	auto* hdr = static_cast<const iphdr*>(iobuf->data);
	return (ntohs(hdr->frags) & IP_MF) != 0;
}

fragment_reassembler ipv4_reassembler = {
	.list = LIST_HEAD_INIT(ipv4_reassembler.list),
	.is_fragment = ipv4_is_fragment,
	.fragment_offset = ipv4_fragment_offset,
	.more_fragments = ipv4_more_fragments,
	.stats = &ipv4_stats,
};

in_addr class_netmask(in_addr address) {
	uint8_t first = reinterpret_cast<const uint8_t*>(&address.s_addr)[0];
	uint32_t mask = first < 128 ? 0xff000000 : first < 192 ? 0xffff0000 : first < 224 ? 0xffffff00 : 0;
	return in_addr{htonl(mask)};
}

int ipv4_gratuitous_arp(net_device* netdev, in_addr address, in_addr, in_addr) {
	// Announce an address the device does not carry yet; a closed device cannot.
	if (!ipv4_has_addr(netdev, address) && netdev_is_open(netdev))
		arp_send_request(netdev, &ipv4_protocol, &address, &address);
	// A non-zero result would stop ipv4_settings before the remaining devices.
	return 0;
}

} // namespace

// ---- routes -----------------------------------------------------------------------------

int ipv4_settings(int (*action)(net_device*, in_addr, in_addr, in_addr)) {
	list_for_each_entry(netdev, &net_devices, net_device, list) {
		settings* block = netdev_settings(netdev);
		// Zero stands for "not set" in the tests below, so all three start from it.
		in_addr address{0}, netmask{0}, gateway{0};
		settings_fetch_ipv4(block, &ip_setting, &address);
		// A device without an address gets no action, and the walk goes on to the next one.
		if (!address.s_addr)
			continue;
		settings_fetch_ipv4(block, &netmask_setting, &netmask);
		if (!netmask.s_addr)
			netmask = class_netmask(address);
		settings_fetch_ipv4(block, &gateway_setting, &gateway);
		// The first non-zero result ends the walk and becomes the result of the whole call.
		int rc = action(netdev, address, netmask, gateway);
		if (rc != 0)
			return rc;
	}
	return 0;
}

int ipv4_add_miniroute(net_device* netdev, in_addr address, in_addr netmask, in_addr gateway) {
	auto* route = static_cast<ipv4_miniroute*>(zalloc(sizeof(ipv4_miniroute)));
	if (!route)
		return IPV4_ENOMEM;
	// The route holds this reference until ipv4_del_miniroutes puts it back.
	route->netdev = netdev_get(netdev);
	route->address = address;
	route->netmask = netmask;
	route->gateway = gateway;
	// ipv4_route takes the first entry that fits, and an entry with a gateway fits every unicast
	// destination. Entries without one go to the front so that their subnets are tried before a
	// gateway claims the packet.
	if (gateway.s_addr)
		list_add_tail(&route->list, &ipv4_miniroutes);
	else
		list_add(&route->list, &ipv4_miniroutes);
	return 0;
}

void ipv4_del_miniroutes() {
	// The safe form of the loop is needed because each entry is freed inside it.
	list_for_each_entry_safe(route, &ipv4_miniroutes, ipv4_miniroute, list) {
		list_del(&route->list);
		netdev_put(route->netdev);
		free(route);
	}
}

// The order matters: the ARP pass compares the settings with the old routes to find new addresses,
// so it must run before the list is emptied. If an allocation then fails, the error is returned
// and the routes added up to that point remain.
int ipv4_create_routes() {
	ipv4_settings(ipv4_gratuitous_arp);
	ipv4_del_miniroutes();
	return ipv4_settings(ipv4_add_miniroute);
}

SETTINGS_APPLICATOR(SETTINGS_APPLICATOR_ORDER_IPV4_ROUTES) ipv4_settings_applicator = {.apply = ipv4_create_routes};

ipv4_miniroute* ipv4_route(unsigned scope_id, in_addr* dest) {
	list_for_each_entry(route, &ipv4_miniroutes, ipv4_miniroute, list) {
		if (!netdev_is_open(route->netdev))
			continue;
		// Multicast ignores subnets and gateways; only the device index given as scope selects the
		// route.
		if (ipv4_is_multicast(*dest)) {
			if (route->netdev->index == scope_id)
				return route;
			continue;
		}
		if (((dest->s_addr ^ route->address.s_addr) & route->netmask.s_addr) == 0)
			return route;
		if (route->gateway.s_addr) {
			*dest = route->gateway;
			return route;
		}
	}
	return nullptr;
}

net_device* ipv4_netdev(const sockaddr_tcpip* st_dest) {
	auto* sin = reinterpret_cast<const sockaddr_in*>(st_dest);
	// A copy, because ipv4_route may overwrite it with the gateway.
	in_addr dest = sin->sin_addr;
	ipv4_miniroute* route = ipv4_route(sin->sin_scope_id, &dest);
	return route ? route->netdev : nullptr;
}

bool ipv4_has_addr(net_device* netdev, in_addr addr) {
	// Looks at the routes alone, so a closed device still has its addresses here.
	list_for_each_entry(route, &ipv4_miniroutes, ipv4_miniroute, list) {
		if (route->netdev == netdev && route->address.s_addr == addr.s_addr)
			return true;
	}
	return false;
}

bool ipv4_has_any_addr(net_device* netdev) {
	list_for_each_entry(route, &ipv4_miniroutes, ipv4_miniroute, list) {
		if (route->netdev == netdev)
			return true;
	}
	return false;
}

int ipv4_arp_check(net_device* netdev, const void* net_addr) {
	in_addr addr;
	// Copied bytewise, since the caller's pointer need not be aligned for an in_addr.
	memcpy(&addr, net_addr, sizeof(addr));
	return ipv4_has_addr(netdev, addr) ? 0 : IPV4_ENOENT;
}

// ---- transmission -----------------------------------------------------------------------

uint16_t ipv4_pshdr_chksum(io_buffer* iobuf, uint16_t csum) {
	// The IPv4 header must still be at the front of the buffer. The length comes from the buffer,
	// not from the header's own field: 28 bytes with verhdrlen 0x45 leave 28 - 20 = 8. This also
	// holds for a reassembled packet.
	auto* hdr = static_cast<const iphdr*>(iobuf->data);
	size_t hdrlen = (hdr->verhdrlen & 0x0f) * 4u;
	struct {
		in_addr src;
		in_addr dest;
		uint8_t zero;
		uint8_t protocol;
		uint16_t len;
	} __attribute__((packed))
	pshdr = {hdr->src, hdr->dest, 0, hdr->protocol, htons(static_cast<uint16_t>(iob_len(iobuf) - hdrlen))};
	return tcpip_continue_chksum(csum, &pshdr, sizeof(pshdr));
}

int ipv4_tx(io_buffer* iobuf, const tcpip_protocol* tcpip_protocol, const sockaddr_tcpip* st_src,
	    const sockaddr_tcpip* st_dest, net_device* netdev, uint16_t* trans_csum) {
	auto* sin_src = reinterpret_cast<const sockaddr_in*>(st_src);
	auto* sin_dest = reinterpret_cast<const sockaddr_in*>(st_dest);
	ipv4_stats.out_requests++;

	auto* hdr = static_cast<iphdr*>(iob_push(iobuf, sizeof(iphdr)));
	// Clears the checksum field too, which must be zero when the header is summed below.
	memset(hdr, 0, sizeof(*hdr));
	hdr->verhdrlen = 0x45;
	hdr->len = htons(static_cast<uint16_t>(iob_len(iobuf)));
	hdr->ttl = 64;
	hdr->protocol = tcpip_protocol->tcpip_proto;
	hdr->dest = sin_dest->sin_addr;
	if (sin_src)
		hdr->src = sin_src->sin_addr;

	// ipv4_route changes next_hop only; the header keeps the final destination even when a gateway
	// carries the packet.
	in_addr next_hop = hdr->dest;
	in_addr netmask{0};
	// The limited broadcast belongs to no route, so it leaves through the caller's device with the
	// caller's source address, or zero if none was given.
	if (next_hop.s_addr != INADDR_BROADCAST) {
		if (ipv4_miniroute* route = ipv4_route(sin_dest->sin_scope_id, &next_hop)) {
			// A route overrides both the source address and the device passed in.
			hdr->src = route->address;
			netmask = route->netmask;
			netdev = route->netdev;
		}
	}
	if (!netdev) {
		ipv4_stats.out_no_routes++;
		free_iob(iobuf);
		return IPV4_ENETUNREACH;
	}

	// The low byte mixes the low four bits of two receive counters. With a new high byte of 5, bad
	// at 2 and good at 0x13, the identification is 0x0523.
	hdr->ident = htons(static_cast<uint16_t>((++next_ident_high << 8) | ((netdev->rx_stats.bad & 0xf) << 4) |
						 (netdev->rx_stats.good & 0xf)));
	// Has to wait until the route has settled the source address, which the pseudo-header
	// includes. A result of zero is replaced by the value the protocol names for that case.
	if (trans_csum) {
		*trans_csum = ipv4_pshdr_chksum(iobuf, *trans_csum);
		if (!*trans_csum)
			*trans_csum = tcpip_protocol->zero_csum;
	}
	hdr->chksum = tcpip_chksum(hdr, sizeof(*hdr));

	uint8_t ll_dest_buf[MAX_LL_ADDR_LEN];
	const void* ll_dest = nullptr;
	if ((next_hop.s_addr | netmask.s_addr) == INADDR_BROADCAST) {
		ipv4_stats.out_bcast_pkts++;
		ll_dest = netdev->ll_broadcast;
	} else if (ipv4_is_multicast(next_hop)) {
		ipv4_stats.out_mcast_pkts++;
		// The link layer derives the multicast destination from the group address, so no neighbour
		// lookup is needed.
		int rc = netdev->ll_protocol->mc_hash(MC_AF_INET, &next_hop, ll_dest_buf);
		if (rc != 0) {
			free_iob(iobuf);
			return rc;
		}
		ll_dest = ll_dest_buf;
	}
	ipv4_stats.out_transmits++;
	ipv4_stats.out_octets += iob_len(iobuf);
	if (ll_dest)
		return net_tx(iobuf, netdev, &ipv4_protocol, ll_dest, netdev->ll_addr);
	// neighbour_tx copies this into a new cache entry as the sender of its discovery requests, so
	// a local variable is enough.
	in_addr src = hdr->src;
	return neighbour_tx(iobuf, netdev, &ipv4_protocol, &next_hop, &arp_discovery, &src, netdev->ll_addr);
}

// ---- reception --------------------------------------------------------------------------

int ipv4_rx(io_buffer* iobuf, net_device* netdev, const void*, const void*, unsigned flags) {
	int rc;
	size_t len = iob_len(iobuf);
	ipv4_stats.in_receives++;
	ipv4_stats.in_octets += len;
	if (flags & LL_BROADCAST)
		ipv4_stats.in_bcast_pkts++;
	else if (flags & LL_MULTICAST)
		ipv4_stats.in_mcast_pkts++;

	auto* hdr = static_cast<iphdr*>(iobuf->data);
	// Declared without values because C++ forbids a goto that jumps over an initialisation.
	size_t hdrlen, total;
	// The length test comes first so that no header field is read from a shorter buffer.
	if (len < sizeof(iphdr) || (hdr->verhdrlen & 0xf0) != 0x40)
		goto hdr_err;
	hdrlen = (hdr->verhdrlen & 0x0f) * 4u;
	// A header summed together with its own checksum yields zero when intact.
	if (hdrlen < sizeof(iphdr) || hdrlen > len || tcpip_chksum(hdr, hdrlen) != 0)
		goto hdr_err;
	total = ntohs(hdr->len);
	if (total < hdrlen)
		goto hdr_err;
	if (total > len) {
		ipv4_stats.in_truncated_pkts++;
		rc = IPV4_EINVAL_TRUNCATED;
		goto drop;
	}
	// Drops what follows the datagram, such as Ethernet padding: 46 bytes received with a total
	// length of 40 lose the last 6.
	iob_unput(iobuf, len - total);

	// Before configuration a device takes every destination: DHCP needs that.
	if (!(flags & (LL_MULTICAST | LL_BROADCAST)) && hdr->dest.s_addr != INADDR_BROADCAST &&
	    ipv4_has_any_addr(netdev) && !ipv4_has_addr(netdev, hdr->dest)) {
		ipv4_stats.in_addr_errors++;
		rc = IPV4_EINVAL_ADDR;
		goto drop;
	}

	// Either mark is enough: the first fragment has offset 0 but more to follow, the last has an
	// offset but nothing after it.
	if (hdr->frags & htons(IP_MF | IP_MASK_OFFSET)) {
		// The reassembler takes over the buffer. Null means there is no complete packet to
		// deliver, which is not reported as an error.
		iobuf = fragment_reassemble(&ipv4_reassembler, iobuf, &hdrlen);
		if (!iobuf)
			return 0;
		// The returned buffer need not be the one passed in, so the old header pointer must not be
		// used again.
		hdr = static_cast<iphdr*>(iobuf->data);
	}

	{
		sockaddr_in src{}, dest{};
		src.sin_family = dest.sin_family = AF_INET;
		src.sin_addr = hdr->src;
		dest.sin_addr = hdr->dest;
		uint8_t protocol = hdr->protocol;
		// Must precede iob_pull, which removes the header it reads.
		uint16_t pshdr_csum = ipv4_pshdr_chksum(iobuf, 0);
		iob_pull(iobuf, hdrlen);
		return tcpip_rx(iobuf, netdev, protocol, reinterpret_cast<sockaddr_tcpip*>(&src),
				reinterpret_cast<sockaddr_tcpip*>(&dest), pshdr_csum, &ipv4_stats);
	}

hdr_err:
	ipv4_stats.in_hdr_errors++;
	rc = IPV4_EINVAL_HDR;
drop:
	free_iob(iobuf);
	return rc;
}

// ---- addresses as text ------------------------------------------------------------------

const char* ipv4_net_ntoa(const void* net_addr) {
	in_addr addr;
	memcpy(&addr, net_addr, sizeof(addr));
	return ipv4_ntoa(addr);
}

const char* ipv4_sock_ntoa(const sockaddr* sa) { return ipv4_ntoa(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr); }

// Fills in the address alone, leaving family and port to the caller; on bad text the socket
// address is untouched.
int ipv4_sock_aton(const char* text, sockaddr* sa) {
	in_addr addr;
	if (!ipv4_parse_dotted(text, &addr))
		return IPV4_EINVAL_TEXT;
	reinterpret_cast<sockaddr_in*>(sa)->sin_addr = addr;
	return 0;
}

NET_PROTOCOL(NET_PROTOCOL_ORDER_IPV4)
ipv4_protocol = {
	.name = "IP",
	.rx = ipv4_rx,
	.ntoa = ipv4_net_ntoa,
	.net_proto = htons(0x0800),
	.net_addr_len = 4,
};
TCPIP_NET_PROTOCOL(TCPIP_NET_PROTOCOL_ORDER_IPV4)
ipv4_tcpip_protocol = {
	.name = "IPv4",
	.sa_family = AF_INET,
	.header_len = sizeof(iphdr),
	.net_protocol = &ipv4_protocol,
	.tx = ipv4_tx,
	.netdev = ipv4_netdev,
};
// Lets ARP ask, through ipv4_arp_check, whether an address belongs to the device.
ARP_NET_PROTOCOL(ARP_NET_PROTOCOL_ORDER_IPV4)
ipv4_arp_protocol = {
	.net_protocol = &ipv4_protocol,
	.check = ipv4_arp_check,
};
SOCKADDR_FAMILY(SOCKADDR_FAMILY_ORDER_IPV4)
ipv4_sockaddr_family = {
	.family = AF_INET,
	.ntoa = ipv4_sock_ntoa,
	.aton = ipv4_sock_aton,
};

} // namespace tarn
