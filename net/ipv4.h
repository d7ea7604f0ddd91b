/*
 * Declares the IPv4 layer's data layouts, error codes and entry points. Routes come from settings
 * through ipv4_create_routes, and ipv4_tx and ipv4_rx both work from that list. Addresses and
 * header fields stay in network order, whereas the fragment masks are in host order and need
 * converting before use.
 */
#pragma once
// IPv4: routes built from settings, transmission to the right device and link-layer
// destination, reception with its checks and fragment reassembly; the IPv4 socket
// address.
#include "core/errno.h"
#include "core/list.h"
#include "core/socket.h"
#include "net/ipv4_addr.h"
#include "net/tcpip.h"

namespace tarn {

struct net_device;

// The IPv4 form of a socket address.
struct sockaddr_in {
	sa_family_t sin_family;
	uint16_t sin_flags;
	uint16_t sin_port;     // network order
	uint16_t sin_scope_id; // device index choosing the route of a multicast destination
	in_addr sin_addr;
	// The fields above take 12 bytes; the rest brings the structure to the common size that the
	// assertion checks.
	uint8_t pad[SA_LEN - 12];
};
static_assert(sizeof(sockaddr_in) == SA_LEN);

struct iphdr {
	// Version in the high four bits, header length in 32-bit words in the low four: 0x45 is
	// version 4 with 5 * 4 = 20 bytes.
	uint8_t verhdrlen;
	uint8_t service;
	// Header and payload together, in bytes.
	uint16_t len;
	uint16_t ident;
	uint16_t frags;
	uint8_t ttl;
	uint8_t protocol;
	// Covers the header only, options included.
	uint16_t chksum;
	in_addr src;
	in_addr dest;
} __attribute__((packed));
static_assert(sizeof(iphdr) == 20);

constexpr uint16_t IP_MF = 0x2000;
// In units of eight bytes. A host-order field of 0x20b9 has IP_MF set and offset 0xb9, which is
// 185 * 8 = 1480.
constexpr uint16_t IP_MASK_OFFSET = 0x1fff;
constexpr uint32_t INADDR_NONE = 0xffffffff;
// All ones read the same in either byte order, so this compares directly with s_addr.
constexpr uint32_t INADDR_BROADCAST = 0xffffffff;
inline bool ipv4_is_multicast(in_addr a) { return (ntohl(a.s_addr) & 0xf0000000) == 0xe0000000; }

// One configured address of a device.
struct ipv4_miniroute {
	list_head list;
	net_device* netdev; // reference held
	// Also becomes the source of packets sent by this route.
	in_addr address;
	in_addr netmask;
	in_addr gateway; // 0: none
};

// Routes without a gateway first, then those with one.
extern list_head ipv4_miniroutes;
extern ip_statistics ipv4_stats;
extern const net_protocol ipv4_protocol;
extern const tcpip_net_protocol ipv4_tcpip_protocol;

constexpr unsigned IPV4_OBJECT = error_object(net_object::ipv4);
constexpr int IPV4_ENOMEM = make_error(ENOMEM, IPV4_OBJECT);
constexpr int IPV4_ENETUNREACH = make_error(ENETUNREACH, IPV4_OBJECT);
constexpr int IPV4_ENOENT = make_error(ENOENT, IPV4_OBJECT);
// The last argument keeps the different causes of EINVAL apart.
constexpr int IPV4_EINVAL_HDR = make_error(EINVAL, IPV4_OBJECT, 1);
constexpr int IPV4_EINVAL_TRUNCATED = make_error(EINVAL, IPV4_OBJECT, 2);
constexpr int IPV4_EINVAL_ADDR = make_error(EINVAL, IPV4_OBJECT, 3);
constexpr int IPV4_EINVAL_TEXT = make_error(EINVAL, IPV4_OBJECT, 4);

int ipv4_create_routes();
int ipv4_settings(int (*action)(net_device* netdev, in_addr address, in_addr netmask, in_addr gateway));
int ipv4_add_miniroute(net_device* netdev, in_addr address, in_addr netmask, in_addr gateway);
void ipv4_del_miniroutes();
// The result belongs to the list and is invalid once ipv4_del_miniroutes has run.
ipv4_miniroute* ipv4_route(unsigned scope_id, in_addr* dest);
net_device* ipv4_netdev(const sockaddr_tcpip* st_dest);
bool ipv4_has_addr(net_device* netdev, in_addr addr);
bool ipv4_has_any_addr(net_device* netdev);
int ipv4_arp_check(net_device* netdev, const void* net_addr);

// st_src, netdev and trans_csum may be null; without a matching route, a null netdev makes the
// call fail.
int ipv4_tx(io_buffer* iobuf, const tcpip_protocol* tcpip_protocol, const sockaddr_tcpip* st_src,
	    const sockaddr_tcpip* st_dest, net_device* netdev, uint16_t* trans_csum);
int ipv4_rx(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source, unsigned flags);
uint16_t ipv4_pshdr_chksum(io_buffer* iobuf, uint16_t csum);

// Both text functions return ipv4_ntoa's static buffer, so copy the text before the next call.
const char* ipv4_net_ntoa(const void* net_addr);
const char* ipv4_sock_ntoa(const sockaddr* sa);
int ipv4_sock_aton(const char* text, sockaddr* sa);

// ICMPv4
constexpr unsigned ICMPV4_OBJECT = error_object(net_object::icmpv4);
constexpr int ICMPV4_EINVAL_SHORT = make_error(EINVAL, ICMPV4_OBJECT, 1);
constexpr int ICMPV4_EINVAL_CHKSUM = make_error(EINVAL, ICMPV4_OBJECT, 2);
constexpr int ICMPV4_EINVAL_ECHO = make_error(EINVAL, ICMPV4_OBJECT, 3);
extern const tcpip_protocol icmpv4_protocol;
int icmpv4_rx(io_buffer* iobuf, net_device* netdev, sockaddr_tcpip* st_src, sockaddr_tcpip* st_dest,
	      uint16_t pshdr_csum);

} // namespace tarn
