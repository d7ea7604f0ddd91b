// UDP connections: each binds a local port (or, promiscuous, matches anything) and
// exchanges datagrams with the peer or with the addresses its user names per datagram.
#include "net/udp.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/xfer.h"
#include "libc/string.h"

namespace tarn {

namespace {

// Moves datagrams between transfer interfaces and the TCP/IP layer. Opening allocates a
// connection, binds its port unless it is promiscuous, plugs it to the opener's interface and puts
// it on udp_conns. Data the user delivers gets a UDP header in front and goes to tcpip_tx.
// Datagrams from the network enter through udp_rx, which checks them and hands them to the first
// listed connection that matches the destination. Port binding searches the same list, and closing
// takes the connection off it.
struct udp_connection {
	refcount refcnt;
	list_head list; // in udp_conns, newest first
	object_interface xfer;
	sockaddr_tcpip local; // family, port and address 0 each match anything
	sockaddr_tcpip peer;  // default destination
};

list_head udp_conns = LIST_HEAD_INIT(udp_conns);

// The bytes of a transport address after family, flags, port and scope.
constexpr size_t ADDR_OFFSET = 8;
constexpr size_t ADDR_LEN = SA_LEN - ADDR_OFFSET;

void udp_close(udp_connection* conn, int rc) {
	interface_shutdown(&conn->xfer, rc);
	list_del_init(&conn->list);
	ref_put(&conn->refcnt);
}

io_buffer* udp_alloc_iob(udp_connection*, size_t len) {
	io_buffer* iobuf = alloc_iob(UDP_MAX_HLEN + len);
	if (iobuf)
		iob_reserve(iobuf, UDP_MAX_HLEN);
	return iobuf;
}

// Owns iobuf from the start: a failure to find headroom frees it here. Addresses named in the
// metadata win over the connection's own, one by one, so a reply can name just its destination and
// still leave from the bound port.
int udp_xfer_deliver(udp_connection* conn, io_buffer* iobuf, xfer_metadata* meta) {
	int rc = iob_ensure_headroom(iobuf, UDP_MAX_HLEN);
	if (rc != 0) {
		free_iob(iobuf);
		return rc;
	}
	auto* src = (meta && meta->src) ? reinterpret_cast<const sockaddr_tcpip*>(meta->src) : &conn->local;
	auto* dest = (meta && meta->dest) ? reinterpret_cast<const sockaddr_tcpip*>(meta->dest) : &conn->peer;
	net_device* netdev = meta ? meta->netdev : nullptr;
	size_t len = iob_len(iobuf) + sizeof(udp_header);
	auto* hdr = static_cast<udp_header*>(iob_push(iobuf, sizeof(udp_header)));
	hdr->src = src->st_port;
	hdr->dest = dest->st_port;
	hdr->len = htons(static_cast<uint16_t>(len));
	hdr->chksum = 0;
	// Covers header and data with the checksum field at 0. The field's address goes along to
	// tcpip_tx because the pseudo-header depends on the network layer chosen there.
	hdr->chksum = tcpip_chksum(hdr, len);
	return tcpip_tx(iobuf, &udp_protocol, src, dest, netdev, &hdr->chksum);
}

constexpr interface_operation udp_xfer_ops[] = {
	INTF_OP(interface_close, udp_connection, udp_close),
	INTF_OP(xfer_alloc_iob, udp_connection, udp_alloc_iob),
	INTF_OP(xfer_deliver, udp_connection, udp_xfer_deliver),
};
constexpr interface_descriptor udp_xfer_desc = INTF_DESC(udp_connection, xfer, udp_xfer_ops);

int udp_open_common(object_interface* xfer, const sockaddr* peer, const sockaddr* local, bool promiscuous) {
	auto* conn = static_cast<udp_connection*>(zalloc(sizeof(udp_connection)));
	if (!conn)
		return UDP_ENOMEM;
	ref_init(&conn->refcnt, nullptr);
	intf_init(&conn->xfer, &udp_xfer_desc, &conn->refcnt);
	INIT_LIST_HEAD(&conn->list);
	if (peer)
		memcpy(&conn->peer, peer, sizeof(conn->peer));
	if (local)
		memcpy(&conn->local, local, sizeof(conn->local));
	if (!promiscuous) {
		int port = tcpip_bind(&conn->local, udp_port_available);
		if (port < 0) {
			// The connection is neither plugged nor listed yet, so dropping the reference is the
			// whole cleanup.
			ref_put(&conn->refcnt);
			return port;
		}
		conn->local.st_port = htons(static_cast<uint16_t>(port));
	}
	interface_plug_plug(&conn->xfer, xfer);
	list_add(&conn->list, &udp_conns);
	return 0;
}

// Family, port and address are tested separately; a zero local field passes its test. A connection
// bound to port 53 alone takes port 53 on whatever address the datagram was sent to.
bool matches(const udp_connection* conn, const sockaddr_tcpip* st_dest) {
	static const uint8_t any[ADDR_LEN] = {};
	auto* local = reinterpret_cast<const uint8_t*>(&conn->local) + ADDR_OFFSET;
	auto* dest = reinterpret_cast<const uint8_t*>(st_dest) + ADDR_OFFSET;
	return (!conn->local.st_family || conn->local.st_family == st_dest->st_family) &&
	       (!conn->local.st_port || conn->local.st_port == st_dest->st_port) &&
	       (memcmp(local, any, ADDR_LEN) == 0 || memcmp(local, dest, ADDR_LEN) == 0);
}

} // namespace

// Returns the port itself when free, an error when a listed connection holds it. Promiscuous
// connections keep port 0 and so block no real port.
int udp_port_available(int port) {
	uint16_t p = htons(static_cast<uint16_t>(port));
	list_for_each_entry(conn, &udp_conns, udp_connection, list) {
		if (conn->local.st_port == p)
			return UDP_EADDRINUSE;
	}
	return port;
}

int udp_open(object_interface* xfer, sockaddr* peer, sockaddr* local) {
	return udp_open_common(xfer, peer, local, false);
}

int udp_open_promiscuous(object_interface* xfer) { return udp_open_common(xfer, nullptr, nullptr, true); }

int udp_rx(io_buffer* iobuf, net_device*, sockaddr_tcpip* st_src, sockaddr_tcpip* st_dest, uint16_t pshdr_csum) {
	int rc;
	size_t len = iob_len(iobuf);
	udp_header hdr;
	if (len < sizeof(hdr)) {
		rc = UDP_EINVAL_SHORT;
		goto drop;
	}
	memcpy(&hdr, iobuf->data, sizeof(hdr));
	if (ntohs(hdr.len) < sizeof(hdr) || ntohs(hdr.len) > len) {
		rc = UDP_EINVAL_LEN;
		goto drop;
	}
	len = ntohs(hdr.len);
	if (hdr.chksum && tcpip_continue_chksum(pshdr_csum, iobuf->data, len) != 0) {
		rc = UDP_EINVAL_CHKSUM;
		goto drop;
	}
	st_src->st_port = hdr.src;
	st_dest->st_port = hdr.dest;
	// Cuts what lies beyond the UDP length, such as link padding: with 26 bytes received and a
	// length field of 12, 14 go here, then the 8-byte header, leaving 4 of data.
	iob_unput(iobuf, iob_len(iobuf) - len);
	iob_pull(iobuf, sizeof(hdr));
	list_for_each_entry(conn, &udp_conns, udp_connection, list) {
		if (matches(conn, st_dest)) {
			xfer_metadata meta{};
			meta.src = reinterpret_cast<sockaddr*>(st_src);
			meta.dest = reinterpret_cast<sockaddr*>(st_dest);
			return xfer_deliver(&conn->xfer, iobuf, &meta);
		}
	}
	rc = UDP_ENOTCONN;
drop:
	free_iob(iobuf);
	return rc;
}

// A computed checksum of 0 has to go out as 0xffff, since 0 on the wire says that none was
// computed.
TCPIP_PROTOCOL(TCPIP_PROTOCOL_ORDER_UDP)
udp_protocol = {
	.name = "UDP",
	.rx = udp_rx,
	.zero_csum = 0xffff,
	.tcpip_proto = 17,
};

SOCKET_OPENER(SOCKET_OPENER_ORDER_DGRAM) udp_socket_opener = {.semantics = SOCK_DGRAM, .open = udp_open};

} // namespace tarn
