#pragma once
// The seam between transports (TCP, UDP, ICMPv4) and the network layer: receive
// dispatch by protocol number, transmit by address family, local ports, and the
// Internet checksum every layer uses.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/socket.h"
#include "core/tables.h"
#include "net/tcpip_net_protocol_order.h"
#include "net/tcpip_protocol_order.h"
#include "support/types.h"

namespace tarn {

struct net_device;
struct net_protocol;

// Diagnostic counters of the IP layer, shared with the transport dispatch that counts
// deliveries.
struct ip_statistics {
	uint64_t in_receives, in_octets, in_hdr_errors, in_addr_errors, in_unknown_protos, in_truncated_pkts,
		reasm_reqds, reasm_oks, reasm_fails, in_delivers, out_requests, out_no_routes, out_transmits,
		out_octets, in_mcast_pkts, out_mcast_pkts, in_bcast_pkts, out_bcast_pkts;
};

// Asks tcpip_bind for a port below 1024.
constexpr uint16_t TCPIP_BIND_PRIVILEGED = 0x0400;

// A transport, chosen by its IP protocol number.
struct tcpip_protocol {
	const char* name;
	// Consumes the buffer whatever the result. pshdr_csum is the pseudo-header
	// checksum, ready to be continued over the transport's header and data.
	int (*rx)(io_buffer* iobuf, net_device* netdev, sockaddr_tcpip* st_src, sockaddr_tcpip* st_dest,
		  uint16_t pshdr_csum);
	uint16_t zero_csum; // sent in place of a computed checksum of 0
	uint8_t tcpip_proto;
};
TARN_TABLE_DECLARE(tcpip_protocol, tcpip_protocols);
#define TCPIP_PROTOCOL(order) TARN_TABLE_ENTRY(tcpip_protocols, order)

// A network layer as the transports see it.
struct tcpip_net_protocol {
	const char* name;
	sa_family_t sa_family;
	size_t header_len;
	const struct net_protocol* net_protocol;
	// Consumes the buffer. trans_csum, when given, is continued over the pseudo-header.
	int (*tx)(io_buffer* iobuf, const tcpip_protocol* tcpip_protocol, const sockaddr_tcpip* st_src,
		  const sockaddr_tcpip* st_dest, net_device* netdev, uint16_t* trans_csum);
	net_device* (*netdev)(const sockaddr_tcpip* st_dest);
};
TARN_TABLE_DECLARE(tcpip_net_protocol, tcpip_net_protocols);
#define TCPIP_NET_PROTOCOL(order) TARN_TABLE_ENTRY(tcpip_net_protocols, order)

constexpr unsigned TCPIP_OBJECT = error_object(net_object::tcpip);
constexpr int TCPIP_EPROTONOSUPPORT = make_error(EPROTONOSUPPORT, TCPIP_OBJECT);
constexpr int TCPIP_EAFNOSUPPORT = make_error(EAFNOSUPPORT, TCPIP_OBJECT);
constexpr int TCPIP_EADDRINUSE = make_error(EADDRINUSE, TCPIP_OBJECT);

int tcpip_rx(io_buffer* iobuf, net_device* netdev, uint8_t tcpip_proto, sockaddr_tcpip* st_src, sockaddr_tcpip* st_dest,
	     uint16_t pshdr_csum, ip_statistics* stats);
const tcpip_net_protocol* tcpip_net_protocol_find(sa_family_t family);
int tcpip_tx(io_buffer* iobuf, const tcpip_protocol* tcpip_protocol, const sockaddr_tcpip* st_src,
	     const sockaddr_tcpip* st_dest, net_device* netdev, uint16_t* trans_csum);
net_device* tcpip_netdev(const sockaddr_tcpip* st_dest);
size_t tcpip_mtu(const sockaddr_tcpip* st_dest);

// The Internet checksum (ones' complement of the ones' complement sum of 16-bit words
// in memory order), continued from a previous result: continuing over consecutive
// even-length pieces gives the checksum of the whole.
uint16_t tcpip_continue_chksum(uint16_t partial, const void* data, size_t len);
inline uint16_t tcpip_chksum(const void* data, size_t len) { return tcpip_continue_chksum(0, data, len); }

// A local port: the given one if st_local has one, else the first that `available`
// accepts from a random start. Returns the port (host order) or an error.
int tcpip_bind(const sockaddr_tcpip* st_local, int (*available)(int port));

} // namespace tarn
