// The Xen paravirtual network front end: a transmit and a receive ring in pages granted
// to the back end, an event channel to wake it, and keys under the device's store path.
#include "core/malloc.h"
#include "drivers/bus/xen/xen.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace tarn {

// Drives a Xen virtual network interface through two shared rings, by polling rather than
// interrupts. Probe takes the grant references once and reads the MAC address; open brings the
// back end to its waiting state, builds the rings and the event channel, writes the store keys and
// connects, and close takes this down again. Each ring pairs its shared page with a private queue
// of free ids: an id picks the grant reference and buffer entry of one request, and the response
// names it again. Poll completes transmits, delivers received frames, then refills the receive
// ring.
constexpr unsigned NETFRONT_OBJECT = error_object(driver_object::netfront);
constexpr int NETFRONT_ENOMEM = make_error(ENOMEM, NETFRONT_OBJECT);
constexpr int NETFRONT_ENOBUFS = make_error(ENOBUFS, NETFRONT_OBJECT);
constexpr int NETFRONT_ERANGE = make_error(ERANGE, NETFRONT_OBJECT);
constexpr int NETFRONT_EINVAL_MAC = make_error(EINVAL, NETFRONT_OBJECT, 1);
constexpr int NETFRONT_EINVAL_LEN = make_error(EINVAL, NETFRONT_OBJECT, 2);
constexpr int NETFRONT_EINVAL_ID = make_error(EINVAL, NETFRONT_OBJECT, 3);
// A negative response status rides in the disambiguator.
constexpr int netfront_eio(int status) { return make_error(EIO, NETFRONT_OBJECT, static_cast<unsigned>(-status)); }

// Both counts must be powers of two, since the id queues are indexed with count - 1 as a mask, and
// the ids must fit in uint8_t.
constexpr unsigned NETFRONT_NUM_TX = 16;
constexpr unsigned NETFRONT_NUM_RX = 32;
constexpr unsigned NETFRONT_RX_FILL = 18;
constexpr unsigned NETFRONT_REF_TX_RING = 0;
constexpr unsigned NETFRONT_REF_TX = 1;
// The references are laid out as 0 for the transmit ring, 1 to 16 for its buffers, 17 for the
// receive ring and 18 to 49 for its buffers.
constexpr unsigned NETFRONT_REF_RX_RING = NETFRONT_REF_TX + NETFRONT_NUM_TX;
constexpr unsigned NETFRONT_REF_RX = NETFRONT_REF_RX_RING + 1;
constexpr unsigned NETFRONT_REF_COUNT = NETFRONT_REF_RX + NETFRONT_NUM_RX;
static_assert(NETFRONT_REF_COUNT == 50);
constexpr size_t NETFRONT_RX_BUF = 4096;

// Shared ring page: header, then the entries.
constexpr size_t RING_REQ_PROD = 0;
// The back end puts here the request producer value at which it wants to be woken; RING_RSP_EVENT
// is the same for responses in the other direction.
constexpr size_t RING_REQ_EVENT = 4;
constexpr size_t RING_RSP_PROD = 8;
constexpr size_t RING_RSP_EVENT = 12;
constexpr size_t RING_HEADER = 64;
constexpr uint32_t RING_ENTRIES = 256; // the largest power of two in 4032 bytes
constexpr size_t TX_SLOT = 12;
// Even at 8 bytes a slot, 512 entries would need 4096 bytes, more than the page has left, so both
// rings use 256.
constexpr size_t RX_SLOT = 8;
static_assert(RING_ENTRIES * TX_SLOT <= XEN_PAGE_SIZE - RING_HEADER);

constexpr uint16_t NETTXF_DATA_VALIDATED = 2;

// State of one direction. id_prod counts ids taken and id_cons ids given back; req_prod counts
// requests written and rsp_cons responses read. All four run freely and are masked at use. sring
// is null while the ring does not exist.
struct netfront_ring {
	uint8_t* sring;
	const char* ref_key;
	uint32_t ref;
	unsigned count;
	// Indexed by id; a non-null entry marks that id as in flight.
	io_buffer** iobufs;
	uint32_t* refs;
	uint8_t* ids;
	uint32_t id_prod, id_cons;
	uint32_t req_prod, rsp_cons;
	uint32_t entries;
};

// Private area of the net device. The tx and rx rings point into its own arrays, so it must not be
// moved once they are set up.
struct netfront_nic {
	xen_device* xendev;
	uint32_t refs[NETFRONT_REF_COUNT];
	netfront_ring tx, rx;
	io_buffer* tx_iobufs[NETFRONT_NUM_TX];
	uint8_t tx_ids[NETFRONT_NUM_TX];
	io_buffer* rx_iobufs[NETFRONT_NUM_RX];
	uint8_t rx_ids[NETFRONT_NUM_RX];
	uint32_t port;
};

// Volatile because the back end changes these words at any time. That alone does not order them
// against the slots, so callers add barriers.
static volatile uint32_t* netfront_index(netfront_ring* ring, size_t off) {
	return reinterpret_cast<volatile uint32_t*>(ring->sring + off);
}
static uint8_t* netfront_slot(netfront_ring* ring, uint32_t index, size_t slot) {
	// With 256 entries, index 257 lands on entry 1, at byte 64 + 12 = 76 for a transmit slot.
	return ring->sring + RING_HEADER + (index & (ring->entries - 1)) * slot;
}
template <typename T> static void netfront_put(uint8_t* at, T v) { memcpy(at, &v, sizeof(v)); }
template <typename T> static T netfront_get(const uint8_t* at) {
	T v;
	memcpy(&v, at, sizeof(v));
	return v;
}

// ---- reset -------------------------------------------------------------------------------

static int netfront_reset(netfront_nic* nic) {
	// Brings the back end to InitWait, from which a connection can start. If it is there already,
	// nothing is written; otherwise both sides go through Closed first. Each step runs only if the
	// one before succeeded, and the first error is returned.
	xen_device* xendev = nic->xendev;
	int state = xen_backend_get_state(xendev);
	if (state < 0)
		return state;
	if (static_cast<unsigned>(state) == XenbusStateInitWait)
		return 0;
	int rc = xen_device_set_state(xendev, XenbusStateClosed);
	if (rc == 0)
		rc = xen_backend_wait_state(xendev, XenbusStateClosed);
	if (rc == 0)
		rc = xen_device_set_state(xendev, XenbusStateInitialising);
	if (rc == 0)
		rc = xen_backend_wait_state(xendev, XenbusStateInitWait);
	return rc;
}

// ---- rings ---------------------------------------------------------------------------------

static void netfront_init_ring(netfront_ring* ring, const char* key, uint32_t ref, unsigned count, io_buffer** iobufs,
			       uint32_t* refs, uint8_t* ids) {
	*ring = {.sring = nullptr,
		 .ref_key = key,
		 .ref = ref,
		 .count = count,
		 .iobufs = iobufs,
		 .refs = refs,
		 .ids = ids,
		 .id_prod = 0,
		 .id_cons = 0,
		 .req_prod = 0,
		 .rsp_cons = 0,
		 .entries = RING_ENTRIES};
}

// A grant names a whole page frame, so the offset within the page is lost here and transmit has to
// send it in the slot. Whatever the failure, callers see NETFRONT_ERANGE.
static int netfront_grant(netfront_nic* nic, uint32_t ref, const void* addr) {
	xen_device* xendev = nic->xendev;
	int rc = xen_grant_permit_access(xendev->xen, ref, static_cast<uint16_t>(xendev->backend_id),
					 virt_to_bus(addr) / XEN_PAGE_SIZE);
	return rc == 0 ? 0 : NETFRONT_ERANGE;
}

// Runs at each open and starts ids and counters afresh. On failure the grant and the page are
// undone and sring is null again, so the caller has nothing to clean up for this ring.
static int netfront_create_ring(netfront_nic* nic, netfront_ring* ring) {
	xen_device* xendev = nic->xendev;
	for (unsigned i = 0; i < ring->count; i++)
		ring->ids[i] = static_cast<uint8_t>(i);
	ring->id_prod = ring->id_cons = 0;
	ring->req_prod = ring->rsp_cons = 0;
	ring->sring = static_cast<uint8_t*>(alloc_memblock(XEN_PAGE_SIZE, XEN_PAGE_SIZE, 0));
	if (!ring->sring)
		return NETFRONT_ENOMEM;
	// Cleared before the grant exposes the page. The event words then start at 1, which asks for a
	// wake-up at the first request or response.
	memset(ring->sring, 0, XEN_PAGE_SIZE);
	*netfront_index(ring, RING_REQ_EVENT) = 1;
	*netfront_index(ring, RING_RSP_EVENT) = 1;
	int rc = netfront_grant(nic, ring->ref, ring->sring);
	if (rc != 0)
		goto err_grant;
	rc = xen_store_write_num(xendev->xen, ring->ref, xendev->key, ring->ref_key, nullptr);
	if (rc != 0)
		goto err_key;
	return 0;
err_key:
	xen_grant_revoke(xendev->xen, ring->ref);
err_grant:
	free_memblock(ring->sring, XEN_PAGE_SIZE);
	ring->sring = nullptr;
	return rc;
}

// Unsigned subtraction stays right when the counters wrap: id_prod 2 and id_cons 0xfffffffe give
// 4.
static unsigned netfront_in_flight(netfront_ring* ring) { return ring->id_prod - ring->id_cons; }

// Takes an id, grants the page of the buffer's first byte through its reference.
static int netfront_push(netfront_nic* nic, netfront_ring* ring, io_buffer* iobuf, unsigned* id) {
	// The caller must have checked that an id is free; with all of them taken, this would read one
	// still in use.
	unsigned taken = ring->ids[ring->id_prod & (ring->count - 1)];
	int rc = netfront_grant(nic, ring->refs[taken], iobuf->data);
	if (rc != 0)
		return rc;
	// Counted as taken only after the grant succeeded, so a failure leaves the id in the queue and
	// the buffer with the caller.
	ring->id_prod++;
	ring->iobufs[taken] = iobuf;
	*id = taken;
	return 0;
}

// Reverses netfront_push for an id that must be in flight: the grant is revoked before the buffer
// is handed on, and the id is queued for reuse.
static io_buffer* netfront_pull(netfront_nic* nic, netfront_ring* ring, unsigned id) {
	xen_grant_revoke(nic->xendev->xen, ring->refs[id]);
	io_buffer* iobuf = ring->iobufs[id];
	// Clearing the entry makes a second response with the same id fail the check in
	// netfront_next_response.
	ring->iobufs[id] = nullptr;
	// Ids are reused in the order they come back. If id 2 returns first on the transmit ring, it
	// goes to position 0 and is taken again by the seventeenth push.
	ring->ids[ring->id_cons++ & (ring->count - 1)] = static_cast<uint8_t>(id);
	return iobuf;
}

// The iobufs entries tell which ids are still held, so a ring that carried no request is handled
// too. With free_buffers false, the buffers leave the ring but are not freed.
static void netfront_destroy_ring(netfront_nic* nic, netfront_ring* ring, bool free_buffers) {
	xen_device* xendev = nic->xendev;
	for (unsigned id = 0; id < ring->count; id++) {
		if (!ring->iobufs[id])
			continue;
		io_buffer* iobuf = netfront_pull(nic, ring, id);
		if (free_buffers)
			free_iob(iobuf);
	}
	xen_store_rm(xendev->xen, xendev->key, ring->ref_key, nullptr);
	xen_grant_revoke(xendev->xen, ring->ref);
	free_memblock(ring->sring, XEN_PAGE_SIZE);
	ring->sring = nullptr;
}

// Publishes the private producer and wakes the back end if it asked to be woken.
static void netfront_push_requests(netfront_nic* nic, netfront_ring* ring) {
	// The shared producer still holds the last published value, so now - old is the number of new
	// requests.
	uint32_t old = *netfront_index(ring, RING_REQ_PROD);
	uint32_t now = ring->req_prod;
	// The slots must be visible before the producer that announces them, or the back end could
	// read an unwritten request.
	mb();
	*netfront_index(ring, RING_REQ_PROD) = now;
	// The producer must be visible before the event word is read. Otherwise the back end could go
	// to sleep on the old producer while this side misses its new threshold.
	mb();
	// True when the threshold lies above old and not beyond now. Going from 5 to 7, a threshold of
	// 6 gives 1 < 2 and wakes; 5 gives 2 < 2 and does not; 9 wraps to a huge value and does not.
	if (now - *netfront_index(ring, RING_REQ_EVENT) < now - old) {
		xen_evtchn_port send = {.port = nic->port};
		xen_hypercall(nic->xendev->xen, XENHC_EVENT_CHANNEL_OP, EVTCHNOP_SEND, virt_to_bus(&send));
	}
}

// ---- receive refill ------------------------------------------------------------------------

static void netfront_refill_rx(net_device* netdev) {
	// Posts buffers up to the fill level of 18, which is below the 32 ids, so an id is free on
	// each pass. The batch is published once. If memory runs out the loop just ends, and a later
	// poll tries again.
	netfront_nic* nic = netdev_priv<netfront_nic>(netdev);
	netfront_ring* rx = &nic->rx;
	uint32_t start = rx->req_prod;
	while (netfront_in_flight(rx) < NETFRONT_RX_FILL) {
		// Page size with page alignment keeps the whole buffer inside the one page that is granted
		// for it.
		io_buffer* iobuf = alloc_iob_raw(NETFRONT_RX_BUF, XEN_PAGE_SIZE, 0);
		if (!iobuf)
			break;
		unsigned id;
		int rc = netfront_push(nic, rx, iobuf, &id);
		if (rc != 0) {
			netdev_rx_err(netdev, iobuf, rc);
			break;
		}
		uint8_t* slot = netfront_slot(rx, rx->req_prod++, RX_SLOT);
		// Request layout: id at 0, zero at 2, grant reference at 4.
		netfront_put<uint16_t>(slot, static_cast<uint16_t>(id));
		netfront_put<uint16_t>(slot + 2, 0);
		netfront_put<uint32_t>(slot + 4, rx->refs[id]);
	}
	if (rx->req_prod != start)
		netfront_push_requests(nic, rx);
}

// ---- open and close ------------------------------------------------------------------------

static void netfront_remove_features(netfront_nic* nic) {
	// Also runs after an open that failed partway through writing these keys, so some may be
	// absent; the results are not checked.
	xen_device* xendev = nic->xendev;
	xen_store_rm(xendev->xen, xendev->key, "feature-rx-notify", nullptr);
	xen_store_rm(xendev->xen, xendev->key, "feature-no-csum-offload", nullptr);
	xen_store_rm(xendev->xen, xendev->key, "request-rx-copy", nullptr);
}

static void netfront_close_port(netfront_nic* nic) {
	xen_evtchn_port close = {.port = nic->port};
	xen_hypercall(nic->xendev->xen, XENHC_EVENT_CHANNEL_OP, EVTCHNOP_CLOSE, virt_to_bus(&close));
}

// Builds up in a fixed order and unwinds through the labels in reverse. The keys must be in the
// store before the state becomes Connected, because the back end reads them to connect.
static int netfront_open(net_device* netdev) {
	netfront_nic* nic = netdev_priv<netfront_nic>(netdev);
	xen_device* xendev = nic->xendev;
	xen_hypervisor* xen = xendev->xen;
	xen_evtchn_alloc_unbound alloc = {
		.dom = DOMID_SELF, .remote_dom = static_cast<uint16_t>(xendev->backend_id), .port = 0};
	long hrc;
	int rc = netfront_reset(nic);
	if (rc != 0)
		return rc;
	rc = netfront_create_ring(nic, &nic->tx);
	if (rc != 0)
		return rc;
	rc = netfront_create_ring(nic, &nic->rx);
	if (rc != 0)
		goto err_rx;
	hrc = xen_hypercall(xen, XENHC_EVENT_CHANNEL_OP, EVTCHNOP_ALLOC_UNBOUND, virt_to_bus(&alloc));
	if (hrc != 0) {
		rc = xen_rc(hrc, NETFRONT_OBJECT);
		goto err_port;
	}
	nic->port = alloc.port;
	rc = xen_store_write_num(xen, nic->port, xendev->key, "event-channel", nullptr);
	if (rc != 0)
		goto err_event_key;
	rc = xen_store_write_num(xen, 1, xendev->key, "request-rx-copy", nullptr);
	if (rc == 0)
		rc = xen_store_write_num(xen, 1, xendev->key, "feature-no-csum-offload", nullptr);
	if (rc == 0)
		rc = xen_store_write_num(xen, 1, xendev->key, "feature-rx-notify", nullptr);
	if (rc != 0)
		goto err_features;
	rc = xen_device_set_state(xendev, XenbusStateConnected);
	if (rc == 0)
		rc = xen_backend_wait_state(xendev, XenbusStateConnected);
	if (rc != 0)
		goto err_connect;
	netfront_refill_rx(netdev);
	netdev_link_up(netdev);
	return 0;

// The back end may have begun to use the rings, so it is reset before its keys, port and pages are
// taken away.
err_connect:
	netfront_reset(nic);
err_features:
	netfront_remove_features(nic);
	xen_store_rm(xen, xendev->key, "event-channel", nullptr);
err_event_key:
	netfront_close_port(nic);
err_port:
	// No path to this label has posted a receive buffer, so this releases just the ring page, its
	// grant and its key.
	netfront_destroy_ring(nic, &nic->rx, true);
err_rx:
	netfront_destroy_ring(nic, &nic->tx, false);
	return rc;
}

// Resets the back end before the things it uses are removed. A failed reset is reported as a link
// error instead of a plain link down.
static void netfront_close(net_device* netdev) {
	netfront_nic* nic = netdev_priv<netfront_nic>(netdev);
	xen_device* xendev = nic->xendev;
	int rc = netfront_reset(nic);
	if (rc == 0)
		netdev_link_down(netdev);
	else
		netdev_link_err(netdev, rc);
	netfront_remove_features(nic);
	xen_store_rm(xendev->xen, xendev->key, "event-channel", nullptr);
	netfront_close_port(nic);
	netfront_destroy_ring(nic, &nic->rx, true);
	// Transmit buffers still held are the stack's: it completes them at close.
	netfront_destroy_ring(nic, &nic->tx, false);
}

// ---- transmit and poll ---------------------------------------------------------------------

static int netfront_transmit(net_device* netdev, io_buffer* iobuf) {
	netfront_nic* nic = netdev_priv<netfront_nic>(netdev);
	netfront_ring* tx = &nic->tx;
	// The 16 ids are the limit, not the 256 ring entries. A refused buffer stays with the caller.
	if (netfront_in_flight(tx) >= NETFRONT_NUM_TX)
		return NETFRONT_ENOBUFS;
	unsigned id;
	int rc = netfront_push(nic, tx, iobuf, &id);
	if (rc != 0)
		return rc;
	// Request layout: reference at 0, offset at 4, flags at 6, id at 8, length at 10. The response
	// reuses the slot, with the id at 0 and the status at 2.
	uint8_t* slot = netfront_slot(tx, tx->req_prod++, TX_SLOT);
	netfront_put<uint32_t>(slot, tx->refs[id]);
	// The back end is granted the page, so it needs to know where the data starts in it: a bus
	// address ending in 0x842 sends 0x842.
	netfront_put<uint16_t>(slot + 4, static_cast<uint16_t>(virt_to_bus(iobuf->data) & (XEN_PAGE_SIZE - 1)));
	netfront_put<uint16_t>(slot + 6, NETTXF_DATA_VALIDATED);
	netfront_put<uint16_t>(slot + 8, static_cast<uint16_t>(id));
	netfront_put<uint16_t>(slot + 10, static_cast<uint16_t>(iob_len(iobuf)));
	netfront_push_requests(nic, tx);
	return 0;
}

// The next response the back end produced, if any: only as many as requests are in
// flight, and only for an id that is in flight; a bad id is consumed and counted.
static bool netfront_next_response(netfront_nic* nic, netfront_ring* ring, size_t slot_len, uint8_t** slot,
				   io_buffer** iobuf, int* rc) {
	uint32_t prod = *netfront_index(ring, RING_RSP_PROD);
	if (prod == ring->rsp_cons || ring->rsp_cons == ring->req_prod)
		return false;
	// The producer must be read before the slot it announces, or stale contents could be taken for
	// a response.
	rmb();
	*slot = netfront_slot(ring, ring->rsp_cons++, slot_len);
	unsigned id = netfront_get<uint16_t>(*slot);
	*iobuf = nullptr;
	*rc = 0;
	// The id comes from the shared page, so its range is tested before it indexes iobufs.
	if (id >= ring->count || !ring->iobufs[id]) {
		*rc = NETFRONT_EINVAL_ID;
		return true;
	}
	*iobuf = netfront_pull(nic, ring, id);
	return true;
}

static void netfront_poll_tx(net_device* netdev) {
	netfront_nic* nic = netdev_priv<netfront_nic>(netdev);
	uint8_t* slot;
	io_buffer* iobuf;
	int rc;
	while (netfront_next_response(nic, &nic->tx, TX_SLOT, &slot, &iobuf, &rc)) {
		if (!iobuf) {
			netdev_tx_err(netdev, nullptr, rc);
			continue;
		}
		int16_t status = netfront_get<int16_t>(slot + 2);
		// Status 0 is success; -1 becomes EIO with disambiguator 1.
		netdev_tx_complete_err(netdev, iobuf, status == 0 ? 0 : netfront_eio(status));
	}
}

static void netfront_poll_rx(net_device* netdev) {
	netfront_nic* nic = netdev_priv<netfront_nic>(netdev);
	uint8_t* slot;
	io_buffer* iobuf;
	int rc;
	while (netfront_next_response(nic, &nic->rx, RX_SLOT, &slot, &iobuf, &rc)) {
		if (!iobuf) {
			netdev_rx_err(netdev, nullptr, rc);
			continue;
		}
		// Response layout: id at 0, data offset at 2, status at 6. A status that is not negative
		// is the frame length.
		unsigned offset = netfront_get<uint16_t>(slot + 2);
		int16_t status = netfront_get<int16_t>(slot + 6);
		if (status < 0) {
			netdev_rx_err(netdev, iobuf, netfront_eio(status));
			continue;
		}
		// The frame must lie within the page the back end was granted.
		if (offset + unsigned(status) > NETFRONT_RX_BUF) {
			// Offset 4000 with length 200 ends at 4200, past 4096, and is refused. Two 16-bit
			// values cannot overflow the unsigned sum.
			netdev_rx_err(netdev, iobuf, NETFRONT_EINVAL_LEN);
			continue;
		}
		iob_reserve(iobuf, offset);
		iob_put(iobuf, unsigned(status));
		netdev_rx(netdev, iobuf);
	}
}

// A null receive ring means the device is not open. One test covers both rings, since the transmit
// ring is created before the receive ring and destroyed after it.
static void netfront_poll(net_device* netdev) {
	if (!netdev_priv<netfront_nic>(netdev)->rx.sring)
		return;
	netfront_poll_tx(netdev);
	netfront_poll_rx(netdev);
	// Comes last so that ids released by the receive pass are posted again in the same poll.
	netfront_refill_rx(netdev);
}

static const net_device_operations netfront_operations = {
	.open = netfront_open,
	.close = netfront_close,
	.transmit = netfront_transmit,
	.poll = netfront_poll,
	.irq = nullptr,
};

// ---- probe and remove ----------------------------------------------------------------------

// "aa:bb:cc:dd:ee:ff": six hex bytes, nothing else.
static int netfront_parse_mac(const char* text, uint8_t* mac) {
	auto hex = [](char c) -> int {
		if (c >= '0' && c <= '9')
			return c - '0';
		if (c >= 'a' && c <= 'f')
			return c - 'a' + 10;
		if (c >= 'A' && c <= 'F')
			return c - 'A' + 10;
		return -1;
	};
	for (unsigned i = 0; i < ETH_ALEN; i++) {
		// Groups start 3 characters apart: for i = 1 the digits are at 3 and 4 and the separator
		// at 5.
		const char* p = text + 3 * i;
		int hi = hex(p[0]);
		// A character is read only if the one before it was good, so a short string stops the
		// parse at its terminator.
		int lo = hi < 0 ? -1 : hex(p[1]);
		char sep = lo < 0 ? 'x' : p[2];
		if (lo < 0 || sep != (i + 1 < ETH_ALEN ? ':' : '\0'))
			return NETFRONT_EINVAL_MAC;
		// The digits '5' and '2' give 5 << 4 | 2 = 0x52.
		mac[i] = static_cast<uint8_t>(hi << 4 | lo);
	}
	return 0;
}

// The grant references taken here last until remove; open and close just grant and revoke access
// through them. The ring pages do not exist until open.
static int netfront_probe(xen_device* xendev) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(netfront_nic));
	if (!netdev)
		return NETFRONT_ENOMEM;
	netdev->op = &netfront_operations;
	netdev->dev = &xendev->dev;
	xen_set_drvdata(xendev, netdev);
	netfront_nic* nic = netdev_priv<netfront_nic>(netdev);
	memset(nic, 0, sizeof(*nic));
	nic->xendev = xendev;
	char* mac;
	int rc = xen_grant_alloc(xendev->xen, nic->refs, NETFRONT_REF_COUNT);
	if (rc != 0)
		goto err_refs;
	netfront_init_ring(&nic->tx, "tx-ring-ref", nic->refs[NETFRONT_REF_TX_RING], NETFRONT_NUM_TX, nic->tx_iobufs,
			   &nic->refs[NETFRONT_REF_TX], nic->tx_ids);
	netfront_init_ring(&nic->rx, "rx-ring-ref", nic->refs[NETFRONT_REF_RX_RING], NETFRONT_NUM_RX, nic->rx_iobufs,
			   &nic->refs[NETFRONT_REF_RX], nic->rx_ids);
	rc = xen_store_read(xendev->xen, &mac, xendev->key, "mac", nullptr);
	if (rc != 0)
		goto err_mac;
	rc = netfront_parse_mac(mac, netdev->hw_addr);
	// Freed before the result is tested, so the string is released on both outcomes.
	free(mac);
	if (rc != 0)
		goto err_mac;
	// A back end that will not reset now may still come round at open.
	netfront_reset(nic);
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_mac;
	netdev_link_down(netdev);
	return 0;

err_mac:
	xen_grant_free(xendev->xen, nic->refs, NETFRONT_REF_COUNT);
err_refs:
	netdev_release(netdev, xendev, xen_set_drvdata);
	return rc;
}

static void netfront_remove(xen_device* xendev) {
	net_device* netdev = static_cast<net_device*>(xendev->priv);
	// Unregistering comes first, so the device is out of use before its references go. They are
	// stored in its private area and must be freed before it is released.
	unregister_netdev(netdev);
	xen_grant_free(xendev->xen, netdev_priv<netfront_nic>(netdev)->refs, NETFRONT_REF_COUNT);
	netdev_release(netdev, xendev, xen_set_drvdata);
}

XEN_DRIVER(XEN_ORDER_NETFRONT)
netfront_driver = {
	.name = "netfront",
	.type = "vif",
	.probe = netfront_probe,
	.remove = netfront_remove,
};

} // namespace tarn
