// The neighbour cache: entries are created only by sending, resolved by discovery
// answers, and die with their device, on a resolution time-out or under memory pressure.
#include "net/neighbour.h"
#include "core/malloc.h"
#include "libc/string.h"

namespace tarn {

// Holds packets for a next hop until its link-layer address is known, then sends them.
// neighbour_tx finds or creates an entry and either sends at once or queues; the entry's timer
// repeats the discovery request until neighbour_update brings an answer or the timer gives up. The
// timer doubles as the state: running means unresolved, stopped means ll_dest is valid. Entries
// end in neighbour_destroy, which fails their queued packets.
TARN_TABLE_DEFINE(neighbour_discoveries);

list_head neighbours = LIST_HEAD_INIT(neighbours);

static void neighbour_free(refcount* refcnt) {
	neighbour* neigh = container_of(refcnt, neighbour, refcnt);
	netdev_put(neigh->netdev);
	free(neigh);
}

// Leaves the cache first, so that nothing finds the entry while its packets are being failed with
// rc. Dropping the cache's reference comes last, since it may free the entry.
static void neighbour_destroy(neighbour* neigh, int rc) {
	list_del_init(&neigh->list);
	retry_timer_stop(&neigh->timer);
	while (!list_empty(&neigh->tx_queue)) {
		io_buffer* iobuf = list_first_entry(&neigh->tx_queue, io_buffer, list);
		list_del(&iobuf->list);
		netdev_tx_err(neigh->netdev, iobuf, rc);
	}
	neigh->tx_queue_len = 0;
	ref_put(&neigh->refcnt);
}

static void neighbour_timeout(neighbour* neigh, int fail) {
	if (fail) {
		neighbour_destroy(neigh, NEIGHBOUR_ETIMEDOUT);
		return;
	}
	// Restarted before the request goes out: if an answer came during the send, a later start
	// would mark the resolved entry as unresolved again.
	retry_timer_start(&neigh->timer);
	// A failed request is simply asked again on the next firing.
	neigh->discovery->tx(neigh->netdev, neigh->net_protocol, neigh->net_dest, neigh->net_source);
}

// The new entry is not ready yet: its timer is stopped, which reads as resolved. neighbour_tx must
// set the discovery method and source and start the timer before using it.
static neighbour* neighbour_create(net_device* netdev, const struct net_protocol* net_protocol, const void* net_dest) {
	auto* neigh = static_cast<neighbour*>(zalloc(sizeof(neighbour)));
	if (!neigh)
		return nullptr;
	// This first reference belongs to the cache and is dropped by neighbour_destroy.
	ref_init(&neigh->refcnt, neighbour_free);
	neigh->netdev = netdev_get(netdev);
	neigh->net_protocol = net_protocol;
	memcpy(neigh->net_dest, net_dest, net_protocol->net_addr_len);
	timer_init(&neigh->timer, TIMER_INIT(neighbour, timer, neighbour_timeout), &neigh->refcnt);
	neigh->timer.min_timeout = NEIGHBOUR_MIN_TIMEOUT;
	neigh->timer.max_timeout = NEIGHBOUR_MAX_TIMEOUT;
	INIT_LIST_HEAD(&neigh->tx_queue);
	list_add(&neigh->list, &neighbours);
	return neigh;
}

// Device, protocol and address must all match. A hit moves the entry, so even a plain lookup
// changes the order of the list.
neighbour* neighbour_find(net_device* netdev, const struct net_protocol* net_protocol, const void* net_dest) {
	list_for_each_entry(neigh, &neighbours, neighbour, list) {
		if (neigh->netdev == netdev && neigh->net_protocol == net_protocol &&
		    memcmp(neigh->net_dest, net_dest, net_protocol->net_addr_len) == 0) {
			// Most recently used first: the discarder takes from the back.
			list_del(&neigh->list);
			list_add(&neigh->list, &neighbours);
			return neigh;
		}
	}
	return nullptr;
}

static void neighbour_discovered(neighbour* neigh, const void* ll_dest) {
	net_device* netdev = neigh->netdev;
	// Stored before the timer stops, because a stopped timer declares the address valid.
	memcpy(neigh->ll_dest, ll_dest, netdev->ll_protocol->ll_addr_len);
	retry_timer_stop(&neigh->timer);
	// Sending may lead to this entry being destroyed, for instance by the discarder; the extra
	// reference keeps it readable until the loop ends.
	ref_get(&neigh->refcnt);
	while (!list_empty(&neigh->tx_queue)) {
		io_buffer* iobuf = list_first_entry(&neigh->tx_queue, io_buffer, list);
		// Unlinked before net_tx takes the buffer over.
		list_del(&iobuf->list);
		neigh->tx_queue_len--;
		net_tx(iobuf, netdev, neigh->net_protocol, neigh->ll_dest, netdev->ll_addr);
	}
	ref_put(&neigh->refcnt);
}

static void neighbour_enqueue(neighbour* neigh, io_buffer* iobuf) {
	// With 16 packets waiting, the seventeenth pushes out the first, and the length stays at 16.
	if (neigh->tx_queue_len >= NEIGHBOUR_MAX_QUEUE) {
		io_buffer* oldest = list_first_entry(&neigh->tx_queue, io_buffer, list);
		list_del(&oldest->list);
		neigh->tx_queue_len--;
		netdev_tx_err(neigh->netdev, oldest, NEIGHBOUR_ENOBUFS_QUEUE);
	}
	list_add_tail(&iobuf->list, &neigh->tx_queue);
	neigh->tx_queue_len++;
}

int neighbour_tx(io_buffer* iobuf, net_device* netdev, const struct net_protocol* net_protocol, const void* net_dest,
		 const neighbour_discovery* discovery, const void* net_source, const void* ll_source) {
	neighbour* neigh = neighbour_find(netdev, net_protocol, net_dest);
	if (!neigh) {
		neigh = neighbour_create(netdev, net_protocol, net_dest);
		if (!neigh) {
			netdev_tx_err(netdev, iobuf, NEIGHBOUR_ENOMEM);
			return NEIGHBOUR_ENOMEM;
		}
		// Set before the timer starts, as the timer's callback uses both the method and the
		// source.
		neigh->discovery = discovery;
		memcpy(neigh->net_source, net_source, net_protocol->net_addr_len);
		// The first request leaves when "retry_step" next runs.
		retry_timer_start_fixed(&neigh->timer, 0);
	}
	if (neighbour_has_ll_dest(neigh))
		return net_tx(iobuf, netdev, net_protocol, neigh->ll_dest, ll_source);
	neighbour_enqueue(neigh, iobuf);
	// Zero here means queued, not sent; a later failure is reported through netdev_tx_err instead.
	return 0;
}

int neighbour_update(net_device* netdev, const struct net_protocol* net_protocol, const void* net_dest,
		     const void* ll_dest) {
	// Answers for unknown neighbours create nothing. For a resolved entry the call simply replaces
	// the address.
	neighbour* neigh = neighbour_find(netdev, net_protocol, net_dest);
	if (!neigh)
		return NEIGHBOUR_ENOENT;
	neighbour_discovered(neigh, ll_dest);
	return 0;
}

void neighbour_flush(net_device* netdev) {
	// Notifications also arrive for open devices, whose entries must survive.
	if (netdev_is_open(netdev))
		return;
	// The safe loop is needed because neighbour_destroy unlinks the entry and may free it.
	list_for_each_entry_safe(neigh, &neighbours, neighbour, list) {
		if (neigh->netdev == netdev)
			neighbour_destroy(neigh, NEIGHBOUR_ENODEV);
	}
}

NET_DRIVER(NET_DRIVER_ORDER_NEIGHBOUR)
neighbour_net_driver = {
	.name = "Neighbour",
	.probe = nullptr,
	.notify = neighbour_flush,
	.remove = neighbour_flush,
};

static size_t neighbour_discard() {
	if (list_empty(&neighbours))
		return 0;
	// Gives up one entry per call, the least recently used, even if packets are still waiting in
	// it.
	neighbour_destroy(list_last_entry(&neighbours, neighbour, list), NEIGHBOUR_ENOBUFS);
	return 1;
}

CACHE_DISCARDER(CACHE_DISCARDER_ORDER_NEIGHBOUR) neighbour_discarder = {.discard = neighbour_discard};

} // namespace tarn
