// The Ethernet link layer: DIX and IEEE 802.3/LLC framing.
#include "net/ethernet.h"
#include "core/malloc.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "support/endian.h"

namespace tarn {

// Ethernet headers are added and removed here, and addresses are converted into the other forms
// the network layers need. The routines are reached through the ethernet_protocol table, which
// alloc_ethernet_netdev attaches to each device it creates. Protocol numbers stay in network order
// all the way through eth_push and eth_pull.
const uint8_t eth_broadcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t eth_slow_address[ETH_ALEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};

// Header plus the two LLC bytes that stand in for the protocol of 802.3 frames.
constexpr size_t ETH_MIN_PULL = ETH_HLEN + 2;

// On failure the buffer is left unchanged and still belongs to the caller.
int eth_push(net_device*, io_buffer* iobuf, const void* ll_dest, const void* ll_source, uint16_t net_proto) {
	if (iob_headroom(iobuf) < ETH_HLEN)
		return ETH_ENOBUFS_HEADROOM;
	auto* hdr = static_cast<ethhdr*>(iob_push(iobuf, ETH_HLEN));
	memcpy(hdr->h_dest, ll_dest, ETH_ALEN);
	memcpy(hdr->h_source, ll_source, ETH_ALEN);
	hdr->h_protocol = net_proto;
	return 0;
}

int eth_pull(net_device*, io_buffer* iobuf, const void** ll_dest, const void** ll_source, uint16_t* net_proto,
	     unsigned* flags) {
	if (iob_len(iobuf) < ETH_MIN_PULL)
		return ETH_EINVAL_SHORT;
	auto* hdr = static_cast<ethhdr*>(iobuf->data);
	// The header is stepped over, not copied. ll_dest and ll_source point into it, so they hold
	// only while the buffer lives and nothing is pushed over the header.
	iob_pull(iobuf, ETH_HLEN);
	*ll_dest = hdr->h_dest;
	*ll_source = hdr->h_source;
	*net_proto = hdr->h_protocol;
	*flags = 0;
	if (hdr->h_dest[0] & 0x01)
		*flags |= LL_MULTICAST;
	// The broadcast address also has the group bit set, so such frames carry both flags.
	if (memcmp(hdr->h_dest, eth_broadcast, ETH_ALEN) == 0)
		*flags |= LL_BROADCAST;
	// A length field: the LLC SAP pair that follows names the protocol and stays.
	if (ntohs(hdr->h_protocol) < ETH_P_802_3_MIN)
		memcpy(net_proto, iobuf->data, sizeof(*net_proto));
	return 0;
}

void eth_init_addr(const void* hw_addr, void* ll_addr) { memcpy(ll_addr, hw_addr, ETH_ALEN); }

int eth_eth_addr(const void* ll_addr, void* eth_addr) {
	memcpy(eth_addr, ll_addr, ETH_ALEN);
	return 0;
}

// Puts ff fe in the middle and leaves the first byte as it is: 52:54:00:12:34:56 gives 52 54 00 ff
// fe 12 34 56.
int eth_eui64(const void* ll_addr, void* eui64) {
	auto* in = static_cast<const uint8_t*>(ll_addr);
	auto* out = static_cast<uint8_t*>(eui64);
	memcpy(out, in, 3);
	out[3] = 0xff;
	out[4] = 0xfe;
	memcpy(out + 5, in + 3, 3);
	return 0;
}

const char* ethernet_ntoa(const void* ll_addr) {
	// One buffer serves all calls, so a result lasts only until the next call.
	static char buf[24];
	auto* a = static_cast<const uint8_t*>(ll_addr);
	snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
	return buf;
}

int eth_mc_hash(unsigned int af, const void* net_addr, void* ll_addr) {
	auto* addr = static_cast<const uint8_t*>(net_addr);
	auto* out = static_cast<uint8_t*>(ll_addr);
	switch (af) {
	case MC_AF_INET:
		out[0] = 0x01;
		out[1] = 0x00;
		out[2] = 0x5e;
		out[3] = addr[1] & 0x7f;
		out[4] = addr[2];
		out[5] = addr[3];
		return 0;
	case MC_AF_INET6:
		out[0] = 0x33;
		out[1] = 0x33;
		// The last four bytes of the 16-byte address: ff02::1:ff12:3456 gives 33:33:ff:12:34:56.
		memcpy(out + 2, addr + 12, 4);
		return 0;
	default:
		return ETH_ENOTSUP_FAMILY;
	}
}

LL_PROTOCOL(LL_PROTOCOL_ORDER_ETHERNET)
ethernet_protocol = {
	.name = "Ethernet",
	.push = eth_push,
	.pull = eth_pull,
	.init_addr = eth_init_addr,
	.ntoa = ethernet_ntoa,
	.mc_hash = eth_mc_hash,
	.eth_addr = eth_eth_addr,
	.eui64 = eth_eui64,
	.ll_proto = htons(ARPHRD_ETHER),
	.hw_addr_len = ETH_ALEN,
	.ll_addr_len = ETH_ALEN,
	.ll_header_len = ETH_HLEN,
	.flags = 0,
};

net_device* alloc_ethernet_netdev(size_t priv_len) {
	net_device* netdev = alloc_netdev(priv_len);
	if (!netdev)
		return nullptr;
	netdev->ll_protocol = &ethernet_protocol;
	netdev->ll_broadcast = eth_broadcast;
	// The packet limit counts the Ethernet header, while the MTU covers the payload alone.
	netdev->max_pkt_len = ETH_FRAME_LEN;
	netdev->mtu = ETH_DATA_LEN;
	return netdev;
}

void ethernet_random_addr(void* hw_addr) {
	auto* addr = static_cast<uint8_t*>(hw_addr);
	for (size_t i = 0; i < ETH_ALEN; i++)
		addr[i] = static_cast<uint8_t>(random());
	// A random first byte of 0x31 becomes 0x30 here and 0x32 after the next line.
	addr[0] &= ~0x01; // unicast
	addr[0] |= 0x02;  // locally administered
}

} // namespace tarn
