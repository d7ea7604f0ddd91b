#pragma once
// IP over InfiniBand: each port as an Ethernet-like network device whose frames travel
// as IPoIB datagrams on a UD queue pair.
#include "net/infiniband/path.h"
#include "net/netdevice.h"

namespace tarn {

constexpr unsigned IPOIB_OBJECT = error_object(driver_object::ipoib);
constexpr int EINVAL_IPOIB = make_error(EINVAL, IPOIB_OBJECT);
constexpr int EINVAL_IPOIB_ARP = make_error(EINVAL, IPOIB_OBJECT, 1); // truncated IPoIB ARP received
constexpr int ENETUNREACH_IPOIB = make_error(ENETUNREACH, IPOIB_OBJECT);
constexpr int ENXIO_IPOIB_NO_PEER = make_error(ENXIO, IPOIB_OBJECT, 1);
constexpr int ENXIO_IPOIB_NO_ARP = make_error(ENXIO, IPOIB_OBJECT, 2);
constexpr int ENXIO_IPOIB_ARPING = make_error(ENXIO, IPOIB_OBJECT, 3);
constexpr int ENOBUFS_IPOIB = make_error(ENOBUFS, IPOIB_OBJECT);
constexpr int ENOTSUP_IPOIB = make_error(ENOTSUP, IPOIB_OBJECT);
constexpr int ENOMEM_IPOIB = make_error(ENOMEM, IPOIB_OBJECT);
constexpr int EIO_IPOIB = make_error(EIO, IPOIB_OBJECT);
constexpr int ENOTTY_IPOIB = make_error(ENOTTY, IPOIB_OBJECT);
constexpr int EINPROGRESS_IPOIB_JOINING = make_error(EINPROGRESS, IPOIB_OBJECT, 1);

constexpr size_t IPOIB_HLEN = 4;
constexpr uint32_t IPOIB_QPN_BROADCAST = 0xffffff;
constexpr uint16_t ARPHRD_INFINIBAND = 32;
// Peers remembered per device; the least recently used goes first.
constexpr unsigned IPOIB_MAX_PEERS = 32;

struct ipoib_mac {
	uint8_t flags_qpn[4]; // 8 flag bits, 24-bit QPN, big-endian
	ib_gid gid;
	uint32_t qpn() const { return get_be32(flags_qpn) & 0xffffff; }
} __attribute__((packed));
static_assert(sizeof(ipoib_mac) == 20);

struct ipoib_peer {
	list_head list;
	uint8_t key[6];
	ipoib_mac mac;
};

struct ipoib_device {
	net_device* netdev;
	ib_device* ibdev;
	list_head list;
	ib_completion_queue* cq;
	ib_queue_pair* qp;
	ipoib_mac mac;
	ipoib_mac broadcast;
	ib_address_vector broadcast_av;
	ib_mc_membership membership;
	list_head peers; // most recently used first
	unsigned num_peers;
};

extern const ll_protocol ipoib_protocol;
void ipoib_init_addr(const void* hw_addr, void* ll_addr);
net_device* ipoib_netdev(ib_device* ibdev);
unsigned ipoib_discard_peer();

} // namespace tarn
