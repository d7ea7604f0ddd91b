#pragma once
// The neighbour cache: which link-layer address to send to for a network-layer address
// on a device. Packets to an unresolved neighbour wait in its entry while a discovery
// method asks for the address.
#include "core/refcnt.h"
#include "core/timer.h"
#include "net/neighbour_discovery_order.h"
#include "net/netdevice.h"

namespace tarn {

struct neighbour_discovery {
	const char* name;
	int (*tx)(net_device* netdev, const net_protocol* net_protocol, const void* net_dest, const void* net_source);
};
TARN_TABLE_DECLARE(neighbour_discovery, neighbour_discoveries);
#define NEIGHBOUR_DISCOVERY(order) TARN_TABLE_ENTRY(neighbour_discoveries, order)

constexpr unsigned long NEIGHBOUR_MIN_TIMEOUT = 128;
constexpr unsigned long NEIGHBOUR_MAX_TIMEOUT = 3072;
// Packets kept for one unresolved neighbour; beyond this the oldest is dropped, so a
// flood towards an address that never answers cannot exhaust the heap.
constexpr unsigned int NEIGHBOUR_MAX_QUEUE = 16;

struct neighbour {
	refcount refcnt;
	list_head list; // in the cache, most recently used first
	net_device* netdev;
	const struct net_protocol* net_protocol;
	uint8_t net_dest[MAX_NET_ADDR_LEN];
	uint8_t ll_dest[MAX_LL_ADDR_LEN];
	const neighbour_discovery* discovery;
	uint8_t net_source[MAX_NET_ADDR_LEN];
	retry_timer timer;  // running while unresolved
	list_head tx_queue; // waiting for resolution, oldest first
	unsigned int tx_queue_len;
};

inline bool neighbour_has_ll_dest(const neighbour* neigh) { return !retry_timer_running(&neigh->timer); }

extern list_head neighbours;

constexpr unsigned NEIGHBOUR_OBJECT = error_object(net_object::neighbour);
constexpr int NEIGHBOUR_ENOMEM = make_error(ENOMEM, NEIGHBOUR_OBJECT);
constexpr int NEIGHBOUR_ENOENT = make_error(ENOENT, NEIGHBOUR_OBJECT);
constexpr int NEIGHBOUR_ETIMEDOUT = make_error(ETIMEDOUT, NEIGHBOUR_OBJECT);
constexpr int NEIGHBOUR_ENODEV = make_error(ENODEV, NEIGHBOUR_OBJECT);
constexpr int NEIGHBOUR_ENOBUFS = make_error(ENOBUFS, NEIGHBOUR_OBJECT);
// A queued packet pushed out by newer ones.
constexpr int NEIGHBOUR_ENOBUFS_QUEUE = make_error(ENOBUFS, NEIGHBOUR_OBJECT, 1);

int neighbour_tx(io_buffer* iobuf, net_device* netdev, const struct net_protocol* net_protocol, const void* net_dest,
		 const neighbour_discovery* discovery, const void* net_source, const void* ll_source);
int neighbour_update(net_device* netdev, const struct net_protocol* net_protocol, const void* net_dest,
		     const void* ll_dest);
neighbour* neighbour_find(net_device* netdev, const struct net_protocol* net_protocol, const void* net_dest);
void neighbour_flush(net_device* netdev);

} // namespace tarn
