#pragma once
// UDP: datagram sockets opened by socket address, and promiscuous ones for the
// firmware-facing PXE code.
#include "core/errno.h"
#include "core/interface.h"
#include "core/socket.h"
#include "net/tcpip.h"

namespace tarn {

// Wire header, network order.
struct udp_header {
	uint16_t src;
	uint16_t dest;
	uint16_t len;    // header included
	uint16_t chksum; // 0: not computed
};
static_assert(sizeof(udp_header) == 8);

// Room a UDP sender leaves for the UDP, IP and link headers.
constexpr size_t UDP_MAX_HLEN = 104;

constexpr unsigned UDP_OBJECT = error_object(net_object::udp);
constexpr int UDP_ENOMEM = make_error(ENOMEM, UDP_OBJECT);
constexpr int UDP_EINVAL_SHORT = make_error(EINVAL, UDP_OBJECT, 1);
constexpr int UDP_EINVAL_LEN = make_error(EINVAL, UDP_OBJECT, 2);
constexpr int UDP_EINVAL_CHKSUM = make_error(EINVAL, UDP_OBJECT, 3);
constexpr int UDP_ENOTCONN = make_error(ENOTCONN, UDP_OBJECT);
constexpr int UDP_EADDRINUSE = make_error(EADDRINUSE, UDP_OBJECT);

extern const tcpip_protocol udp_protocol;

int udp_open(object_interface* xfer, sockaddr* peer, sockaddr* local);
int udp_open_promiscuous(object_interface* xfer);
int udp_rx(io_buffer* iobuf, net_device* netdev, sockaddr_tcpip* st_src, sockaddr_tcpip* st_dest, uint16_t pshdr_csum);
int udp_port_available(int port);

} // namespace tarn
