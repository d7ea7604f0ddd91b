// IPoIB net devices: the Ethernet-style framing, the peer cache behind the made-up
// station addresses, ARP rewritten between its Ethernet and IPoIB forms, and the
// broadcast group that brings the link up.
#include "net/infiniband/ipoib.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "libc/string.h"
#include "net/arp.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/ipv4.h"

namespace tarn {

// Every IPoIB device from probe to remove, open or not. Notification, lookup by IB device and
// cache discarding all walk this list.
static list_head ipoib_devices = LIST_HEAD_INIT(ipoib_devices);

// Shrinks an 8-byte GUID to a 6-byte station address by leaving out bytes 3 and 4. For example, 02
// 11 22 ff fe 33 44 55 becomes 02 11 22 33 44 55.
void ipoib_init_addr(const void* hw_addr, void* ll_addr) {
	auto* guid = static_cast<const uint8_t*>(hw_addr);
	auto* ll = static_cast<uint8_t*>(ll_addr);
	const int pick[6] = {0, 1, 2, 5, 6, 7};
	for (int i = 0; i < 6; i++)
		ll[i] = guid[pick[i]];
}

// The stack above sees ordinary Ethernet framing and 6-byte addresses. Only the hardware address
// is 8 bytes long, because probe fills it with the port's GUID.
LL_PROTOCOL(LL_PROTOCOL_ORDER_IPOIB)
ipoib_protocol = {
	.name = "IPoIB",
	.push = eth_push,
	.pull = eth_pull,
	.init_addr = ipoib_init_addr,
	.ntoa = ethernet_ntoa,
	.mc_hash = eth_mc_hash,
	.eth_addr = eth_eth_addr,
	.eui64 = eth_eui64,
	.ll_proto = htons(1),
	.hw_addr_len = 8,
	.ll_addr_len = ETH_ALEN,
	.ll_header_len = ETH_HLEN,
	.flags = 1,
};

// ---- peer cache -----------------------------------------------------------------------

static ipoib_peer* ipoib_find_peer(ipoib_device* ipoib, const uint8_t* key) {
	list_for_each_entry(peer, &ipoib->peers, ipoib_peer, list) {
		// A hit moves to the front, which keeps the list in order of last use; eviction and
		// discarding rely on that by taking the tail. Unlinking inside the walk is fine only
		// because the function returns at once.
		if (memcmp(peer->key, key, 6) == 0) {
			list_del(&peer->list);
			list_add(&peer->list, &ipoib->peers);
			return peer;
		}
	}
	return nullptr;
}

static void ipoib_free_peer(ipoib_device* ipoib, ipoib_peer* peer) {
	list_del(&peer->list);
	free(peer);
	ipoib->num_peers--;
}

// Adds or refreshes the mapping from a made-up station address to the real IPoIB address. A known
// key just gets its address overwritten, so a peer that changed its GID is followed without a
// second entry.
static int ipoib_learn_peer(ipoib_device* ipoib, const uint8_t* key, const ipoib_mac* mac) {
	ipoib_peer* peer = ipoib_find_peer(ipoib, key);
	if (!peer) {
		// Every new sender would otherwise grow the cache until the heap is gone.
		if (ipoib->num_peers >= IPOIB_MAX_PEERS)
			ipoib_free_peer(ipoib, list_last_entry(&ipoib->peers, ipoib_peer, list));
		peer = static_cast<ipoib_peer*>(zalloc(sizeof(ipoib_peer)));
		if (!peer)
			return ENOMEM_IPOIB;
		memcpy(peer->key, key, 6);
		list_add(&peer->list, &ipoib->peers);
		ipoib->num_peers++;
	}
	peer->mac = *mac;
	return 0;
}

// Gives up the least recently used peer of each device that has one, and returns how many were
// freed. With three devices, one of them with an empty cache, the result is 2; once all caches are
// empty it is 0. A lost peer is learned again from its next ARP packet.
unsigned ipoib_discard_peer() {
	unsigned freed = 0;
	list_for_each_entry(ipoib, &ipoib_devices, ipoib_device, list) {
		if (!list_empty(&ipoib->peers)) {
			ipoib_free_peer(ipoib, list_last_entry(&ipoib->peers, ipoib_peer, list));
			freed++;
		}
	}
	return freed;
}

static size_t ipoib_discard() { return ipoib_discard_peer(); }
CACHE_DISCARDER(CACHE_DISCARDER_ORDER_IPOIB) ipoib_discarder = {.discard = ipoib_discard};

// ---- ARP between its two forms --------------------------------------------------------

// Rewrites an Ethernet-form ARP packet (6-byte hardware addresses) to the IPoIB form.
static int ipoib_arp_to_wire(ipoib_device* ipoib, io_buffer* iobuf) {
	size_t len = iob_len(iobuf);
	if (len < sizeof(arphdr))
		return EINVAL_IPOIB;
	auto* arp = static_cast<uint8_t*>(iobuf->data);
	// The protocol address length comes from the packet, but one byte cannot exceed 255, so the
	// 256-byte copies below always have room.
	size_t pln = arp[5];
	if (len < sizeof(arphdr) + 2 * (ETH_ALEN + pln))
		return EINVAL_IPOIB;
	// The two hardware addresses grow from 6 to 20 bytes each, so the packet needs at most 28 more
	// bytes. With 4-byte protocol addresses, 8 + 2 * (6 + 4) = 28 bytes become 8 + 2 * (20 + 4) =
	// 56.
	if (iob_tailroom(iobuf) < 2 * (sizeof(ipoib_mac) - ETH_ALEN))
		return ENOBUFS_IPOIB;
	// The fields are saved first because the longer layout is written over the same bytes, and the
	// first 20-byte address would overwrite the others.
	uint8_t spa[256], tpa[256], tha[ETH_ALEN];
	memcpy(spa, arp + 8 + ETH_ALEN, pln);
	memcpy(tha, arp + 8 + ETH_ALEN + pln, ETH_ALEN);
	memcpy(tpa, arp + 8 + 2 * ETH_ALEN + pln, pln);
	// Stays all zero in a request, where the target's address is the thing being asked for. A
	// reply must carry the real one, which only the peer cache can supply.
	ipoib_mac target{};
	if (get_be16(arp + 6) == ARPOP_REPLY) {
		ipoib_peer* peer = ipoib_find_peer(ipoib, tha);
		if (!peer)
			return ENXIO_IPOIB_NO_PEER;
		target = peer->mac;
	}
	size_t new_len = sizeof(arphdr) + 2 * (sizeof(ipoib_mac) + pln);
	iob_put(iobuf, new_len - len);
	put_be16(arp, ARPHRD_INFINIBAND);
	arp[4] = sizeof(ipoib_mac);
	uint8_t* p = arp + 8;
	memcpy(p, &ipoib->mac, sizeof(ipoib_mac));
	memcpy(p + sizeof(ipoib_mac), spa, pln);
	memcpy(p + sizeof(ipoib_mac) + pln, &target, sizeof(ipoib_mac));
	memcpy(p + 2 * sizeof(ipoib_mac) + pln, tpa, pln);
	return 0;
}

// Rewrites an IPoIB-form ARP packet to the Ethernet form, learning its sender.
static int ipoib_arp_from_wire(ipoib_device* ipoib, io_buffer* iobuf, const uint8_t* key) {
	size_t len = iob_len(iobuf);
	if (len < sizeof(arphdr))
		return EINVAL_IPOIB_ARP;
	auto* arp = static_cast<uint8_t*>(iobuf->data);
	size_t pln = arp[5];
	if (len < sizeof(arphdr) + 2 * (sizeof(ipoib_mac) + pln))
		return EINVAL_IPOIB_ARP;
	ipoib_mac sha;
	memcpy(&sha, arp + 8, sizeof(sha));
	// The sender is learned from requests and replies alike, so answering a request already finds
	// its peer. If this fails the packet is dropped, still unmodified.
	int rc = ipoib_learn_peer(ipoib, key, &sha);
	if (rc != 0)
		return rc;
	uint8_t spa[256], tpa[256];
	memcpy(spa, arp + 8 + sizeof(ipoib_mac), pln);
	memcpy(tpa, arp + 8 + 2 * sizeof(ipoib_mac) + pln, pln);
	bool reply = get_be16(arp + 6) == ARPOP_REPLY;
	put_be16(arp, ARPHRD_ETHER);
	arp[4] = ETH_ALEN;
	uint8_t* p = arp + 8;
	// The made-up key replaces the sender's 20-byte address. The ARP layer stores it as a station
	// address, and transmit later uses it to find the peer again.
	memcpy(p, key, ETH_ALEN);
	memcpy(p + ETH_ALEN, spa, pln);
	// A reply was meant for this station, so its own address goes in as the target. In a request
	// the target is unknown and is left zero.
	if (reply)
		memcpy(p + ETH_ALEN + pln, ipoib->netdev->ll_addr, ETH_ALEN);
	else
		memset(p + ETH_ALEN + pln, 0, ETH_ALEN);
	memcpy(p + 2 * ETH_ALEN + pln, tpa, pln);
	// Cuts off what the shorter form no longer needs, along with anything that trailed the ARP
	// packet.
	iobuf->tail = p + 2 * (ETH_ALEN + pln);
	return 0;
}

// ---- transmit -------------------------------------------------------------------------

static int ipoib_transmit(net_device* netdev, io_buffer* iobuf) {
	auto* ipoib = netdev_priv<ipoib_device>(netdev);
	ib_device* ibdev = ipoib->ibdev;
	if (iob_len(iobuf) < ETH_HLEN)
		return EINVAL_IPOIB;
	// The queue pair exists only between open and close, so it is checked as well as the port.
	if (ibdev->port_state != IB_PORT_STATE_ACTIVE || !ipoib->qp)
		return ENETUNREACH_IPOIB;
	// The destination is copied before the Ethernet header is pulled, since the ARP rewrite and
	// the new header go over those bytes.
	uint8_t dest[ETH_ALEN];
	memcpy(dest, iobuf->data, ETH_ALEN);
	uint16_t proto = get_be16(static_cast<uint8_t*>(iobuf->data) + 12);
	iob_pull(iobuf, ETH_HLEN);

	ib_address_vector av;
	// The low bit of the first byte marks a group address. All multicast goes to the one broadcast
	// group, as no other group is joined here.
	if (dest[0] & 0x01) {
		av = ipoib->broadcast_av;
	} else if (ipoib_peer* peer = ipoib_find_peer(ipoib, dest)) {
		av = ib_address_vector{};
		av.qpn = peer->mac.qpn();
		// Unicast reuses the broadcast group's queue key; the cached address holds only a queue
		// pair number and a GID.
		av.qkey = ipoib->broadcast_av.qkey;
		av.gid_present = 1;
		av.gid = peer->mac.gid;
		// Fills in the path to the peer's GID. A non-zero result, such as a lookup still under
		// way, ends this attempt without queueing the packet.
		int rc = ib_resolve_path(ibdev, &av);
		if (rc != 0)
			return rc;
	} else {
		// An unknown station can only be found by asking for its protocol address, which needs a
		// full 20-byte IPv4 header. Bytes 16 to 19 hold the destination and 12 to 15 the source.
		if (proto != ETH_P_IP || iob_len(iobuf) < 20)
			return ENXIO_IPOIB_NO_ARP;
		auto* ip = static_cast<const uint8_t*>(iobuf->data);
		int rc = arp_send_request(netdev, &ipv4_protocol, ip + 16, ip + 12);
		// Even a request that went out returns an error, because this packet was not sent. It is
		// up to the sender to try again once the reply has been learned.
		return rc == 0 ? ENXIO_IPOIB_ARPING : rc;
	}

	if (proto == ETH_P_ARP) {
		if (iob_len(iobuf) >= sizeof(arphdr) && static_cast<uint8_t*>(iobuf->data)[4] == ETH_ALEN) {
			int rc = ipoib_arp_to_wire(ipoib, iobuf);
			if (rc != 0)
				return rc;
		}
	} else if (proto != ETH_P_IP) {
		return ENOTSUP_IPOIB;
	}
	// The 4-byte header fits in the space of the 14-byte Ethernet header pulled above.
	auto* hdr = static_cast<uint8_t*>(iob_push(iobuf, IPOIB_HLEN));
	put_be16(hdr, proto);
	put_be16(hdr + 2, 0);
	return ib_post_send(ibdev, ipoib->qp, &av, iobuf);
}

static void ipoib_complete_send(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf, int rc) {
	(void)ibdev;
	auto* ipoib = static_cast<ipoib_device*>(qp->owner_priv);
	netdev_tx_complete_err(ipoib->netdev, iobuf, rc);
}

// ---- receive --------------------------------------------------------------------------

static int ipoib_rx(ipoib_device* ipoib, ib_address_vector* dest, ib_address_vector* source, io_buffer* iobuf) {
	if (iob_len(iobuf) < IPOIB_HLEN)
		return EIO_IPOIB;
	if (!source)
		return ENOTTY_IPOIB;
	uint16_t proto = get_be16(iobuf->data);
	iob_pull(iobuf, IPOIB_HLEN);
	// Builds a station address from the sender's queue pair number and LID. The leading 0x02 marks
	// it as locally administered and not a group address. Queue pair 0x000412 at LID 0x0007
	// becomes 02:00:04:12:00:07. The same sender yields the same key while both numbers stay the
	// same.
	uint8_t key[ETH_ALEN] = {0x02,
				 uint8_t(source->qpn >> 16),
				 uint8_t(source->qpn >> 8),
				 uint8_t(source->qpn),
				 uint8_t(source->lid >> 8),
				 uint8_t(source->lid)};
	if (proto == ETH_P_ARP) {
		if (iob_len(iobuf) >= sizeof(arphdr) && static_cast<uint8_t*>(iobuf->data)[4] == sizeof(ipoib_mac)) {
			int rc = ipoib_arp_from_wire(ipoib, iobuf, key);
			if (rc != 0)
				return rc;
		}
	} else if (proto != ETH_P_IP) {
		return ENOTSUP_IPOIB;
	}
	auto* eth = static_cast<uint8_t*>(iob_push(iobuf, ETH_HLEN));
	// A GID starting with 0xff is multicast. Such packets are shown as broadcast; the rest carry
	// the device's own address, whatever GID they used.
	bool group = dest && dest->gid_present && dest->gid.bytes[0] == 0xff;
	memcpy(eth, group ? eth_broadcast : ipoib->netdev->ll_addr, ETH_ALEN);
	memcpy(eth + ETH_ALEN, key, ETH_ALEN);
	put_be16(eth + 12, proto);
	return 0;
}

static void ipoib_complete_recv(ib_device*, ib_queue_pair* qp, ib_address_vector* dest, ib_address_vector* source,
				io_buffer* iobuf, int rc) {
	auto* ipoib = static_cast<ipoib_device*>(qp->owner_priv);
	if (rc == 0)
		rc = ipoib_rx(ipoib, dest, source, iobuf);
	// The buffer is handed on exactly once, either as an error or as a received frame, so nothing
	// here may touch it afterwards.
	if (rc != 0)
		netdev_rx_err(ipoib->netdev, iobuf, rc);
	else
		netdev_rx(ipoib->netdev, iobuf);
}

// Room in front, so the 4-byte IPoIB header becomes the 14-byte one in place.
static io_buffer* ipoib_alloc_iob(size_t len) {
	// Reserves 14 - 4 = 10 bytes in front. After receive pulls the 4-byte header there are 14 free
	// bytes, just enough for the Ethernet one.
	io_buffer* iob = alloc_iob(len + ETH_HLEN - IPOIB_HLEN);
	if (iob)
		iob_reserve(iob, ETH_HLEN - IPOIB_HLEN);
	return iob;
}

static const ib_completion_queue_operations ipoib_cq_op = {
	.complete_send = ipoib_complete_send,
	.complete_recv = ipoib_complete_recv,
};
static const ib_queue_pair_operations ipoib_qp_op = {.alloc_iob = ipoib_alloc_iob};

// ---- link state -----------------------------------------------------------------------

static void ipoib_join_complete(ib_mc_membership* membership, int rc) {
	auto* ipoib = container_of(membership, ipoib_device, membership);
	netdev_link_err(ipoib->netdev, rc);
}

// Rebuilds everything that depends on the port's subnet prefix and partition key, then joins the
// broadcast group afresh. Open calls it directly, and notify calls it on port changes, even while
// the net device is closed.
static void ipoib_link_state_changed(ipoib_device* ipoib) {
	ib_device* ibdev = ipoib->ibdev;
	// The old group has to be left before its GID is overwritten below.
	if (ipoib->qp)
		ib_mcast_leave(ibdev, ipoib->qp, &ipoib->membership);
	memcpy(ipoib->mac.gid.bytes, ibdev->gid.prefix(), 8);
	// Puts the partition key, with its full-membership bit set, into bytes 4 and 5 of the group's
	// GID. A key of 0x0001 gives 80 01.
	put_be16(ipoib->broadcast.gid.bytes + 4, static_cast<uint16_t>(ibdev->pkey | 0x8000));
	ipoib->broadcast_av = ib_address_vector{};
	ipoib->broadcast_av.qpn = IPOIB_QPN_BROADCAST;
	ipoib->broadcast_av.gid_present = 1;
	ipoib->broadcast_av.gid = ipoib->broadcast.gid;
	int rc = ib_link_rc(ibdev);
	// A working port alone does not bring the link up. It shows as joining until
	// ipoib_join_complete reports the result.
	netdev_link_err(ipoib->netdev, rc == 0 ? EINPROGRESS_IPOIB_JOINING : rc);
	if (ibdev->open_count && rc == 0 && ipoib->qp) {
		rc = ib_mcast_join(ibdev, ipoib->qp, &ipoib->membership, &ipoib->broadcast_av, 0, ipoib_join_complete);
		if (rc != 0)
			netdev_link_err(ipoib->netdev, rc);
	}
}

// ---- open, poll, close ----------------------------------------------------------------

static int ipoib_open(net_device* netdev) {
	auto* ipoib = netdev_priv<ipoib_device>(netdev);
	ib_device* ibdev = ipoib->ibdev;
	int rc = ib_open(ibdev);
	if (rc != 0)
		return rc;
	// Room for 16 completions covers the 8 sends and 4 receives that can be outstanding at once.
	rc = ib_create_cq(ibdev, 16, &ipoib_cq_op, &ipoib->cq);
	if (rc != 0)
		goto err_cq;
	rc = ib_create_qp(ibdev, IB_QPT_UD, 8, ipoib->cq, 4, ipoib->cq, &ipoib_qp_op, netdev->name, &ipoib->qp);
	if (rc != 0)
		goto err_qp;
	// Must come before the refill, as completions find the device through this pointer.
	ipoib->qp->owner_priv = ipoib;
	// Queue pair numbers have 24 bits, so the top byte, which holds the flags, stays zero.
	// Outgoing ARP packets advertise this number.
	put_be32(ipoib->mac.flags_qpn, static_cast<uint32_t>(ipoib->qp->qpn & 0xffffff));
	ib_refill_recv(ibdev, ipoib->qp);
	ipoib_link_state_changed(ipoib);
	return 0;

err_qp:
	ib_destroy_cq(ibdev, ipoib->cq);
	ipoib->cq = nullptr;
err_cq:
	ib_close(ibdev);
	return rc;
}

static void ipoib_poll(net_device* netdev) {
	ib_poll_eq(netdev_priv<ipoib_device>(netdev)->ibdev);
	// Polling the net device also drives the retry timers, so pending retries move on while a
	// caller waits on it.
	retry_timers_fire();
}

static void ipoib_close(net_device* netdev) {
	auto* ipoib = netdev_priv<ipoib_device>(netdev);
	ib_device* ibdev = ipoib->ibdev;
	while (!list_empty(&ipoib->peers))
		ipoib_free_peer(ipoib, list_first_entry(&ipoib->peers, ipoib_peer, list));
	// The group is left while the queue pair attached to it still exists. Clearing the pointers
	// afterwards makes a later notification skip the join.
	ib_mcast_leave(ibdev, ipoib->qp, &ipoib->membership);
	put_be32(ipoib->mac.flags_qpn, 0);
	ib_destroy_qp(ibdev, ipoib->qp);
	ipoib->qp = nullptr;
	ib_destroy_cq(ibdev, ipoib->cq);
	ipoib->cq = nullptr;
	ib_close(ibdev);
}

static const net_device_operations ipoib_operations = {
	.open = ipoib_open,
	.close = ipoib_close,
	.transmit = ipoib_transmit,
	.poll = ipoib_poll,
	.irq = nullptr,
};

// ---- the IB driver --------------------------------------------------------------------

static const uint8_t ipoib_broadcast_gid[16] = {0xff, 0x12, 0x40, 0x1b, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};

static int ipoib_probe(ib_device* ibdev) {
	net_device* netdev = alloc_netdev(sizeof(ipoib_device));
	if (!netdev)
		return ENOMEM_IPOIB;
	netdev->ll_protocol = &ipoib_protocol;
	netdev->ll_broadcast = eth_broadcast;
	netdev->max_pkt_len = IB_MAX_PAYLOAD;
	netdev->op = &ipoib_operations;
	netdev->dev = ibdev->dev;
	auto* ipoib = netdev_priv<ipoib_device>(netdev);
	ipoib->netdev = netdev;
	ipoib->ibdev = ibdev;
	INIT_LIST_HEAD(&ipoib->peers);
	memcpy(netdev->hw_addr, ibdev->gid.guid(), 8);
	memcpy(netdev->ll_addr, ibdev->ll_addr, ETH_ALEN);
	// Only the GUID half of the GID is set here; the prefix half is filled in at each link state
	// change.
	memcpy(ipoib->mac.gid.bytes + 8, ibdev->gid.guid(), 8);
	put_be32(ipoib->broadcast.flags_qpn, IPOIB_QPN_BROADCAST);
	memcpy(&ipoib->broadcast.gid, ipoib_broadcast_gid, 16);
	// Listed before registration, so the error path has to unlink it again before dropping the
	// reference.
	list_add_tail(&ipoib->list, &ipoib_devices);
	int rc = register_netdev(netdev);
	if (rc != 0) {
		list_del(&ipoib->list);
		netdev_nullify(netdev);
		netdev_put(netdev);
		return rc;
	}
	return 0;
}

static void ipoib_notify(ib_device* ibdev) {
	list_for_each_entry(ipoib, &ipoib_devices, ipoib_device, list) {
		if (ipoib->ibdev == ibdev)
			ipoib_link_state_changed(ipoib);
	}
}

static void ipoib_remove(ib_device* ibdev) {
	// The safe form of the walk is needed because the entry lives inside the net device, which may
	// be gone after netdev_put.
	list_for_each_entry_safe(ipoib, &ipoib_devices, ipoib_device, list) {
		if (ipoib->ibdev != ibdev)
			continue;
		net_device* netdev = ipoib->netdev;
		unregister_netdev(netdev);
		list_del(&ipoib->list);
		netdev_nullify(netdev);
		netdev_put(netdev);
	}
}

// Returns the net device built on this IB device, or null when probe never succeeded for it or it
// has been removed.
net_device* ipoib_netdev(ib_device* ibdev) {
	list_for_each_entry(ipoib, &ipoib_devices, ipoib_device, list) {
		if (ipoib->ibdev == ibdev)
			return ipoib->netdev;
	}
	return nullptr;
}

IB_DRIVER(IB_DRIVER_ORDER_IPOIB)
ipoib_driver = {.name = "IPoIB", .probe = ipoib_probe, .notify = ipoib_notify, .remove = ipoib_remove};

} // namespace tarn
