#pragma once
// The Ethernet link layer (whose routines IPoIB and 802.11 reuse) and the constructor
// every Ethernet driver uses.
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

extern const struct ll_protocol ethernet_protocol;
extern const uint8_t eth_broadcast[ETH_ALEN];
extern const uint8_t eth_slow_address[ETH_ALEN];

constexpr unsigned ETHERNET_OBJECT = error_object(net_object::ethernet);
constexpr int ETH_EINVAL_SHORT = make_error(EINVAL, ETHERNET_OBJECT, 1);
constexpr int ETH_ENOBUFS_HEADROOM = make_error(ENOBUFS, ETHERNET_OBJECT, 1);
constexpr int ETH_ENOTSUP_FAMILY = make_error(ENOTSUP, ETHERNET_OBJECT, 1);

// Address families known to mc_hash.
constexpr unsigned int MC_AF_INET = 1;
constexpr unsigned int MC_AF_INET6 = 2;

net_device* alloc_ethernet_netdev(size_t priv_len);

// An address a NIC may take as its own: unicast and not all zeros.
inline bool is_valid_ether_addr(const uint8_t* addr) {
	uint8_t any = 0;
	for (unsigned i = 0; i < ETH_ALEN; i++)
		any |= addr[i];
	return !(addr[0] & 0x01) && any;
}
void ethernet_random_addr(void* hw_addr);

int eth_push(net_device* netdev, io_buffer* iobuf, const void* ll_dest, const void* ll_source, uint16_t net_proto);
int eth_pull(net_device* netdev, io_buffer* iobuf, const void** ll_dest, const void** ll_source, uint16_t* net_proto,
	     unsigned* flags);
void eth_init_addr(const void* hw_addr, void* ll_addr);
int eth_eth_addr(const void* ll_addr, void* eth_addr);
int eth_eui64(const void* ll_addr, void* eui64);
const char* ethernet_ntoa(const void* ll_addr);
int eth_mc_hash(unsigned int af, const void* net_addr, void* ll_addr);

} // namespace tarn

namespace tarn {

// The minor Ethernet receivers: slow protocols (LACP, marker), rapid spanning tree and
// EAPOL. The first two hold a port's link blocked while the switch does.
extern const net_protocol eth_slow_protocol;
extern const net_protocol stp_protocol;
extern const net_protocol eapol_protocol;
int eth_slow_rx(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source, unsigned flags);
int stp_rx(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source, unsigned flags);
int eapol_rx(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source, unsigned flags);

// Link-block times.
constexpr unsigned long LACP_SHORT_BLOCK_TICKS = 2048;
constexpr unsigned long LACP_LONG_BLOCK_TICKS = 31744;

constexpr unsigned ETH_SLOW_OBJECT = error_object(net_object::eth_slow);
constexpr int ETH_SLOW_EINVAL_SHORT = make_error(EINVAL, ETH_SLOW_OBJECT, 1);
constexpr int ETH_SLOW_EINVAL_MARKER = make_error(EINVAL, ETH_SLOW_OBJECT, 2);
constexpr int ETH_SLOW_EINVAL_SUBTYPE = make_error(EINVAL, ETH_SLOW_OBJECT, 3);

constexpr unsigned STP_OBJECT = error_object(net_object::stp);
constexpr int STP_EINVAL_SHORT = make_error(EINVAL, STP_OBJECT, 1);
constexpr int STP_ENOTSUP_PROTOCOL = make_error(ENOTSUP, STP_OBJECT, 2);
constexpr int STP_ENOTSUP_VERSION = make_error(ENOTSUP, STP_OBJECT, 3);
constexpr int STP_ENOTSUP_TYPE = make_error(ENOTSUP, STP_OBJECT, 4);
constexpr int STP_ENETUNREACH = make_error(ENETUNREACH, STP_OBJECT);

constexpr unsigned EAPOL_OBJECT = error_object(net_object::eapol);
constexpr int EAPOL_EINVAL_SHORT = make_error(EINVAL, EAPOL_OBJECT, 1);
constexpr int EAPOL_EINVAL_LENGTH = make_error(EINVAL, EAPOL_OBJECT, 2);
// No handler: the disambiguator carries the packet type's low five bits.
constexpr int eapol_enotsup(unsigned type) { return make_error(ENOTSUP, EAPOL_OBJECT, type & 0x1f); }

} // namespace tarn
