// The Hyper-V synthetic network adapter: the RNDIS transport over a VMBus channel. It
// speaks the network service protocol, lends the host a receive buffer, sends RNDIS
// messages as direct page ranges and takes frames from transfer-page packets.
#include "core/malloc.h"
#include "core/platform.h"
#include "core/timer.h"
#include "core/version.h"
#include "drivers/bus/hyperv/hyperv.h"
#include "drivers/bus/hyperv/rndis.h"
#include "drivers/io.h"
#include "libc/string.h"

namespace tarn {

// Carries RNDIS messages between the RNDIS layer and a Hyper-V host. Open creates the receive
// buffer, opens the channel, agrees on versions and announces the buffer; netvsc_control sends
// each of these requests and polls until netvsc_recv_completion records the answer. A transmit
// takes an id from a circular queue and puts it in the transaction number, by which the completion
// finds the buffer again. Received packets reach the RNDIS layer through the channel callbacks.
// The receive buffer's place on the channel's page set list doubles as the mark that the device is
// open.
constexpr unsigned NETVSC_OBJECT = error_object(driver_object::netvsc);
constexpr int NETVSC_ENOMEM = make_error(ENOMEM, NETVSC_OBJECT);
constexpr int NETVSC_EINVAL_SHORT = make_error(EINVAL, NETVSC_OBJECT);
constexpr int NETVSC_EINVAL_DATA = make_error(EINVAL, NETVSC_OBJECT, 1);
constexpr int NETVSC_EPROTO = make_error(EPROTO, NETVSC_OBJECT);
constexpr int NETVSC_ENOTSUP = make_error(ENOTSUP, NETVSC_OBJECT);
constexpr int NETVSC_ERANGE = make_error(ERANGE, NETVSC_OBJECT);
constexpr int NETVSC_EPIPE_OBSOLETE = make_error(EPIPE, NETVSC_OBJECT);
constexpr int NETVSC_EPIPE_UNEXPECTED = make_error(EPIPE, NETVSC_OBJECT, 1);
constexpr int NETVSC_ECANCELED = make_error(ECANCELED, NETVSC_OBJECT);
constexpr int NETVSC_ETIMEDOUT = make_error(ETIMEDOUT, NETVSC_OBJECT);

// Network service messages: u32 fields, always 32 bytes on the wire.
constexpr size_t NVSP_LEN = 32;
constexpr uint32_t NVSP_INIT = 1;
constexpr uint32_t NVSP_INIT_CMPLT = 2;
constexpr uint32_t NVSP_NDIS_VERSION = 100;
constexpr uint32_t NVSP_SEND_RX_BUF = 101;
constexpr uint32_t NVSP_SEND_RX_BUF_CMPLT = 102;
constexpr uint32_t NVSP_REVOKE_RX_BUF = 103;
constexpr uint32_t NVSP_RNDIS_PKT = 107;
constexpr uint32_t NVSP_VERSION = 2;
constexpr uint32_t NVSP_NDIS_MAJOR = 6;
constexpr uint32_t NVSP_NDIS_MINOR = 1;
constexpr uint32_t NVSP_STATUS_SUCCESS = 1;
constexpr uint32_t NVSP_CHANNEL_DATA = 0;
constexpr uint32_t NVSP_CHANNEL_CONTROL = 1;
constexpr uint32_t NVSP_NO_SECTION = 0xffffffff;
// Shortest answers accepted; they cover the status fields that netvsc_recv_completion reads.
constexpr size_t NVSP_INIT_CMPLT_LEN = 32;
constexpr size_t NVSP_RX_BUF_CMPLT_LEN = 28;

// Transaction numbers below the program tag.
constexpr unsigned NETVSC_TX_NUM_DESC = 32;
// Control ids start at the transmit count, so 0 to 31 are transmits and 32 to 35 control
// exchanges. None of the control ids is 0, which in wait.id means that nothing is awaited.
constexpr uint32_t NETVSC_INIT_XRID = 32;
constexpr uint32_t NETVSC_NDIS_VERSION_XRID = 33;
constexpr uint32_t NETVSC_RX_ESTABLISH_XRID = 34;
constexpr uint32_t NETVSC_RX_REVOKE_XRID = 35;
// Leaves the low 16 bits for the id; the receiving side subtracts this base to get it back.
constexpr uint64_t NETVSC_BASE_XID = uint64_t(program_tag) << 16;

constexpr uint16_t NETVSC_RX_BUF_PAGESET = 0xbead;
constexpr size_t NETVSC_RX_BUF_LEN = 65536;
constexpr uint32_t NETVSC_RING_LEN = 4096;
constexpr size_t NETVSC_MTU = 512;
constexpr unsigned NETVSC_WAIT_ROUNDS = 1000;

// Memory lent to the host, with the message types and ids that announce and revoke it. pages is
// embedded so that the copy callback can get from it to this structure.
struct netvsc_rx_buffer {
	vmbus_xfer_pages pages;
	uint8_t establish_type;
	uint8_t establish_xrid;
	uint8_t revoke_type;
	uint8_t revoke_xrid;
	size_t len;
	uint8_t* data;
	uint32_t gpadl;
};

// Private data of the RNDIS device; channel callbacks reach it through vmdev->priv and then
// rndis->priv. The tx pointers refer to the arrays at its end.
struct netvsc_device {
	vmbus_device* vmdev;
	rndis_device* rndis;
	device* dev;
	struct {
		unsigned count;
		io_buffer** iobufs;
		uint8_t* ids;
		// Free-running counts of ids taken and given back, whose difference is the number in
		// flight. They are masked with count - 1, so count must be a power of two.
		uint32_t id_prod, id_cons;
	} tx;
	netvsc_rx_buffer rx;
	// The one control exchange being awaited: id is its number and becomes 0 when the answer
	// arrives, with the outcome in rc.
	struct {
		uint32_t id;
		int rc;
	} wait;
	io_buffer* tx_iobufs[NETVSC_TX_NUM_DESC];
	uint8_t tx_ids[NETVSC_TX_NUM_DESC];
};

static void nvsp_put(uint8_t* msg, size_t at, uint32_t v) { memcpy(msg + at, &v, sizeof(v)); }
static uint32_t nvsp_get(const void* msg, size_t at) {
	uint32_t v;
	memcpy(&v, static_cast<const uint8_t*>(msg) + at, sizeof(v));
	return v;
}

// ---- control exchanges --------------------------------------------------------------------

static int netvsc_control(netvsc_device* netvsc, uint32_t xrid, const uint8_t* msg) {
	// Sends one control message and polls for its completion, for up to 1000 rounds of 1 ms delay.
	// Success means that the answer passed the checks in netvsc_recv_completion, not just that the
	// message went out.
	int rc = vmbus_send_control(netvsc->vmdev, NETVSC_BASE_XID + xrid, msg, NVSP_LEN);
	if (rc != 0)
		return rc;
	// Set after the send succeeded, so a refused send leaves no wait behind.
	netvsc->wait.id = xrid;
	for (unsigned round = 0; round < NETVSC_WAIT_ROUNDS; round++) {
		if (netvsc->wait.id == 0)
			return netvsc->wait.rc;
		vmbus_poll(netvsc->vmdev);
		mdelay(1);
	}
	// Ends the wait, so an answer that comes late is not recorded as the result of a later
	// exchange.
	netvsc->wait.id = 0;
	vmbus_dump_channel(netvsc->vmdev);
	return NETVSC_ETIMEDOUT;
}

static int netvsc_initialise(netvsc_device* netvsc) {
	uint8_t msg[NVSP_LEN] = {};
	nvsp_put(msg, 0, NVSP_INIT);
	nvsp_put(msg, 4, NVSP_VERSION);
	// The lowest and highest version offered are the same, so the host can take this version or
	// refuse.
	nvsp_put(msg, 8, NVSP_VERSION);
	return netvsc_control(netvsc, NETVSC_INIT_XRID, msg);
}

// The host's answer has no contents to check: a completion with this id is enough for success.
static int netvsc_ndis_version(netvsc_device* netvsc) {
	uint8_t msg[NVSP_LEN] = {};
	nvsp_put(msg, 0, NVSP_NDIS_VERSION);
	nvsp_put(msg, 4, NVSP_NDIS_MAJOR);
	nvsp_put(msg, 8, NVSP_NDIS_MINOR);
	return netvsc_control(netvsc, NETVSC_NDIS_VERSION_XRID, msg);
}

static int netvsc_establish_buffer(netvsc_device* netvsc, netvsc_rx_buffer* buffer) {
	uint8_t msg[NVSP_LEN] = {};
	nvsp_put(msg, 0, buffer->establish_type);
	nvsp_put(msg, 4, buffer->gpadl);
	// The host knows the buffer by this page set id, and the revoke message names it by the same
	// id.
	nvsp_put(msg, 8, buffer->pages.id);
	return netvsc_control(netvsc, buffer->establish_xrid, msg);
}

static int netvsc_revoke_buffer(netvsc_device* netvsc, netvsc_rx_buffer* buffer) {
	uint8_t msg[NVSP_LEN] = {};
	nvsp_put(msg, 0, buffer->revoke_type);
	nvsp_put(msg, 4, buffer->pages.id);
	return netvsc_control(netvsc, buffer->revoke_xrid, msg);
}

// ---- the receive buffer -------------------------------------------------------------------

static int netvsc_buffer_copy(vmbus_xfer_pages* pages, void* data, size_t offset, size_t len) {
	auto* buffer = container_of(pages, netvsc_rx_buffer, pages);
	// Tested without adding the two, as the sum could wrap. In the 65536-byte buffer, offset 65000
	// leaves 536 bytes, so a length of 1000 is refused.
	if (offset > buffer->len || len > buffer->len - offset)
		return NETVSC_ERANGE;
	memcpy(data, buffer->data + offset, len);
	return 0;
}

static const vmbus_xfer_pages_operations netvsc_xfer_pages_operations = {.copy = netvsc_buffer_copy};

static int netvsc_create_buffer(netvsc_device* netvsc, netvsc_rx_buffer* buffer) {
	buffer->data = static_cast<uint8_t*>(umalloc(buffer->len));
	if (!buffer->data)
		return NETVSC_ENOMEM;
	int gpadl = vmbus_establish_gpadl(netvsc->vmdev, buffer->data, buffer->len);
	// The call returns either a negative error or the handle, so the sign must be tested before
	// the value is stored as unsigned.
	if (gpadl < 0) {
		ufree(buffer->data);
		buffer->data = nullptr;
		return gpadl;
	}
	buffer->gpadl = uint32_t(gpadl);
	// Done before the channel opens, so the page set is in place when the first packet arrives.
	list_add(&buffer->pages.list, &netvsc->vmdev->pages);
	return 0;
}

static void netvsc_destroy_buffer(netvsc_device* netvsc, netvsc_rx_buffer* buffer) {
	// Leaves the link pointing to itself, so list_empty holds and a further netvsc_close returns
	// at once.
	list_del_init(&buffer->pages.list);
	// Memory the host may still write is never given back.
	if (vmbus_gpadl_teardown(netvsc->vmdev, buffer->gpadl) != 0)
		return;
	ufree(buffer->data);
	buffer->data = nullptr;
}

// ---- transmit ids -------------------------------------------------------------------------

static void netvsc_reset_tx(netvsc_device* netvsc) {
	// Puts ids 0 to 31 back in order. No transmit may be in flight, since both counters restart at
	// zero.
	for (unsigned i = 0; i < netvsc->tx.count; i++)
		netvsc->tx.ids[i] = static_cast<uint8_t>(i);
	netvsc->tx.id_prod = netvsc->tx.id_cons = 0;
}

static void netvsc_free_id(netvsc_device* netvsc, unsigned id) {
	// Ids are reused in the order they return: the first goes to position 0, which is read again
	// by the thirty-third transmit.
	netvsc->tx.ids[netvsc->tx.id_cons++ & (netvsc->tx.count - 1)] = static_cast<uint8_t>(id);
}

// The id must hold a buffer. Its entry is cleared first, so a late completion is not matched with
// a buffer that has been handed back.
static void netvsc_cancel_transmit(netvsc_device* netvsc, unsigned id) {
	io_buffer* iobuf = netvsc->tx.iobufs[id];
	netvsc->tx.iobufs[id] = nullptr;
	netvsc_free_id(netvsc, id);
	vmbus_send_cancellation(netvsc->vmdev, NETVSC_BASE_XID + id);
	rndis_tx_complete_err(netvsc->rndis, iobuf, NETVSC_ECANCELED);
}

static void netvsc_cancel_all(netvsc_device* netvsc) {
	for (unsigned id = 0; id < netvsc->tx.count; id++) {
		if (netvsc->tx.iobufs[id])
			netvsc_cancel_transmit(netvsc, id);
	}
}

// ---- the RNDIS transport ------------------------------------------------------------------

static int netvsc_recv_control(vmbus_device*, uint64_t, const void*, size_t) { return NETVSC_ENOTSUP; }
// The host's cancellations are refused, as are its control packets above.
static int netvsc_recv_cancellation(vmbus_device*, uint64_t) { return NETVSC_ENOTSUP; }

// data is the service message and list holds the received buffers. The list is used up on both
// paths: its buffers go to the RNDIS layer, or are freed when the message or the completion fails.
static int netvsc_recv_data(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len, list_head* list) {
	auto* rndis = static_cast<rndis_device*>(vmdev->priv);
	// The completion gives the host its sections back, so it goes whatever the message
	// holds: one refused message must not cost a section for good.
	int rc = vmbus_send_completion(vmdev, xid, nullptr, 0);
	// The length is tested first because the next check reads the type from the data.
	if (len < NVSP_LEN)
		rc = NETVSC_EINVAL_SHORT;
	else if (nvsp_get(data, 0) != NVSP_RNDIS_PKT)
		rc = NETVSC_EINVAL_DATA;
	if (rc != 0) {
		vmbus_free_buffers(list);
		return rc;
	}
	// The safe iterator is needed because each buffer leaves the list and is handed on inside the
	// loop.
	list_for_each_entry_safe(iobuf, list, io_buffer, list) {
		list_del(&iobuf->list);
		rndis_rx(rndis, iobuf);
	}
	return 0;
}

// Sorts a completion by its id: a transmit in flight, a control answer with a status to check, or
// another awaited control answer.
static int netvsc_recv_completion(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len) {
	auto* rndis = static_cast<rndis_device*>(vmdev->priv);
	auto* netvsc = static_cast<netvsc_device*>(rndis->priv);
	// A transaction number below the base wraps to a huge value and matches none of the ids.
	uint64_t n = xid - NETVSC_BASE_XID;
	if (n < netvsc->tx.count && netvsc->tx.iobufs[n]) {
		io_buffer* iobuf = netvsc->tx.iobufs[n];
		netvsc->tx.iobufs[n] = nullptr;
		// The entry and the id are released before the RNDIS layer is told, so a transmit started
		// from that call finds a free id.
		netvsc_free_id(netvsc, unsigned(n));
		rndis_tx_complete(rndis, iobuf);
		return 0;
	}
	int rc;
	if (n == NETVSC_INIT_XRID) {
		// The initialise answer has its status at byte 12, the receive buffer answer at byte 4. In
		// both, the length is checked before a field is read.
		rc = len < NVSP_INIT_CMPLT_LEN ? NETVSC_EINVAL_SHORT
		     : (nvsp_get(data, 0) != NVSP_INIT_CMPLT || nvsp_get(data, 12) != NVSP_STATUS_SUCCESS)
			     ? NETVSC_EPROTO
			     : 0;
	} else if (n == NETVSC_RX_ESTABLISH_XRID) {
		rc = len < NVSP_RX_BUF_CMPLT_LEN ? NETVSC_EINVAL_SHORT
		     : (nvsp_get(data, 0) != NVSP_SEND_RX_BUF_CMPLT || nvsp_get(data, 4) != NVSP_STATUS_SUCCESS)
			     ? NETVSC_EPROTO
			     : 0;
	} else if (netvsc->wait.id != 0 && n == netvsc->wait.id) {
		// Reached for the NDIS version and the revoke, where the arrival itself is the answer.
		rc = 0;
	} else {
		return NETVSC_EPIPE_UNEXPECTED;
	}
	// Ends the wait in netvsc_control on a refusal as well as on success. An initialise or buffer
	// answer that is not awaited is checked but leaves the wait as it is.
	if (netvsc->wait.id != 0 && n == netvsc->wait.id) {
		netvsc->wait.rc = rc;
		netvsc->wait.id = 0;
	}
	return rc;
}

static const vmbus_channel_operations netvsc_channel_operations = {
	.recv_control = netvsc_recv_control,
	.recv_data = netvsc_recv_data,
	.recv_completion = netvsc_recv_completion,
	.recv_cancellation = netvsc_recv_cancellation,
};

// Runs at first open and again after a channel reset. A failure unwinds in reverse order and
// leaves the buffer off the list, which netvsc_close takes as not open.
static int netvsc_open(rndis_device* rndis) {
	auto* netvsc = static_cast<netvsc_device*>(rndis->priv);
	vmbus_device* vmdev = netvsc->vmdev;
	int rc = netvsc_create_buffer(netvsc, &netvsc->rx);
	if (rc != 0)
		return rc;
	rc = vmbus_open(vmdev, &netvsc_channel_operations, NETVSC_RING_LEN, NETVSC_RING_LEN, NETVSC_MTU);
	if (rc != 0)
		goto err_open;
	rc = netvsc_initialise(netvsc);
	if (rc == 0)
		rc = netvsc_ndis_version(netvsc);
	if (rc != 0)
		goto err_protocol;
	netvsc_reset_tx(netvsc);
	// Announced last: from here on the host may deliver into the buffer, so versions and transmit
	// ids are settled first.
	rc = netvsc_establish_buffer(netvsc, &netvsc->rx);
	if (rc != 0)
		goto err_protocol;
	return 0;

err_protocol:
	netvsc_cancel_all(netvsc);
	// The channel closes before the buffer is torn down, because the host may write to the buffer
	// while the channel is open.
	vmbus_close(vmdev);
err_open:
	netvsc_destroy_buffer(netvsc, &netvsc->rx);
	return rc;
}

static void netvsc_close(rndis_device* rndis) {
	auto* netvsc = static_cast<netvsc_device*>(rndis->priv);
	// Nothing is open after a reopen that failed.
	if (list_empty(&netvsc->rx.pages.list))
		return;
	// After a VMBus reset the host has forgotten the buffer already.
	if (!vmbus_gpadl_is_obsolete(netvsc->rx.gpadl))
		netvsc_revoke_buffer(netvsc, &netvsc->rx);
	// Transmits are cancelled while the channel is still open, because each one sends a
	// cancellation over it.
	netvsc_cancel_all(netvsc);
	vmbus_close(netvsc->vmdev);
	netvsc_destroy_buffer(netvsc, &netvsc->rx);
}

static int netvsc_transmit(rndis_device* rndis, io_buffer* iobuf) {
	auto* netvsc = static_cast<netvsc_device*>(rndis->priv);
	// The receive buffer's handle shows whether VMBus was reset since open; sending then has to
	// wait for netvsc_reset to open the channel again.
	if (vmbus_gpadl_is_obsolete(netvsc->rx.gpadl))
		return NETVSC_EPIPE_OBSOLETE;
	// With all 32 ids in flight the message is deferred through the RNDIS layer instead of being
	// refused here.
	if (netvsc->tx.id_prod - netvsc->tx.id_cons >= netvsc->tx.count)
		return rndis_tx_defer(rndis, iobuf);
	unsigned id = netvsc->tx.ids[netvsc->tx.id_prod & (netvsc->tx.count - 1)];
	uint8_t msg[NVSP_LEN] = {};
	nvsp_put(msg, 0, NVSP_RNDIS_PKT);
	// An RNDIS message starts with its type, which decides between the data and the control
	// channel.
	nvsp_put(msg, 4, nvsp_get(iobuf->data, 0) == RNDIS_PACKET_MSG ? NVSP_CHANNEL_DATA : NVSP_CHANNEL_CONTROL);
	// States that the message is not in a shared send section; it travels as the iobuf given to
	// vmbus_send_data.
	nvsp_put(msg, 8, NVSP_NO_SECTION);
	int rc = vmbus_send_data(netvsc->vmdev, NETVSC_BASE_XID + id, msg, sizeof(msg), iobuf);
	if (rc != 0)
		return rc;
	// The id is taken only once the send succeeded, so after a failure the next transmit gets the
	// same id.
	netvsc->tx.id_prod++;
	netvsc->tx.iobufs[id] = iobuf;
	return 0;
}

// Stops at the first bad packet: it has been consumed and is counted here.
static void netvsc_poll(rndis_device* rndis) {
	auto* netvsc = static_cast<netvsc_device*>(rndis->priv);
	while (vmbus_has_data(netvsc->vmdev)) {
		int rc = vmbus_poll(netvsc->vmdev);
		if (rc != 0) {
			netdev_rx_err(rndis->netdev, nullptr, rc);
			break;
		}
	}
}

static const rndis_operations netvsc_operations = {
	.open = netvsc_open,
	.close = netvsc_close,
	.transmit = netvsc_transmit,
	.poll = netvsc_poll,
};

// ---- the VMBus driver ---------------------------------------------------------------------

static int netvsc_probe(vmbus_device* vmdev) {
	rndis_device* rndis = alloc_rndis(sizeof(netvsc_device));
	if (!rndis)
		return NETVSC_ENOMEM;
	rndis->op = &netvsc_operations;
	rndis->netdev->dev = &vmdev->dev;
	auto* netvsc = static_cast<netvsc_device*>(rndis->priv);
	netvsc->vmdev = vmdev;
	netvsc->rndis = rndis;
	netvsc->dev = &vmdev->dev;
	netvsc->tx.count = NETVSC_TX_NUM_DESC;
	netvsc->tx.iobufs = netvsc->tx_iobufs;
	netvsc->tx.ids = netvsc->tx_ids;
	netvsc->rx = {
		.pages = {.list = {}, .id = NETVSC_RX_BUF_PAGESET, .op = &netvsc_xfer_pages_operations},
		.establish_type = NVSP_SEND_RX_BUF,
		.establish_xrid = NETVSC_RX_ESTABLISH_XRID,
		.revoke_type = NVSP_REVOKE_RX_BUF,
		.revoke_xrid = NETVSC_RX_REVOKE_XRID,
		.len = NETVSC_RX_BUF_LEN,
		.data = nullptr,
		.gpadl = 0,
	};
	// The initialiser above leaves the link null. list_empty needs it to point to itself, or
	// netvsc_close would take a device that was never opened for an open one.
	INIT_LIST_HEAD(&netvsc->rx.pages.list);
	// Set before registering, because the channel callbacks and netvsc_reset find the RNDIS device
	// through vmdev->priv.
	vmbus_set_drvdata(vmdev, rndis);
	int rc = register_rndis(rndis);
	if (rc != 0) {
		vmbus_set_drvdata(vmdev, nullptr);
		free_rndis(rndis);
	}
	return rc;
}

static int netvsc_reset(vmbus_device* vmdev) {
	// A closed device has no channel or buffer to restore. An open one goes through the net
	// device's own close and open rather than netvsc_close and netvsc_open, so the layers above
	// start afresh too.
	auto* rndis = static_cast<rndis_device*>(vmdev->priv);
	net_device* netdev = rndis->netdev;
	if (!netdev_is_open(netdev))
		return 0;
	netdev->op->close(netdev);
	return netdev->op->open(netdev);
}

static void netvsc_remove(vmbus_device* vmdev) {
	auto* rndis = static_cast<rndis_device*>(vmdev->priv);
	// Unregistering must come before the free, which also releases the netvsc_device in the
	// private area.
	unregister_rndis(rndis);
	free_rndis(rndis);
	vmbus_set_drvdata(vmdev, nullptr);
}

VMBUS_DRIVER(VMBUS_ORDER_NETVSC)
netvsc_driver = {
	.name = "netvsc",
	.type = {0x63, 0x51, 0x61, 0xf8, 0x3e, 0xdf, 0xc5, 0x46, 0x91, 0x3f, 0xf2, 0xd2, 0xf9, 0x65, 0xed, 0x0e},
	.probe = netvsc_probe,
	.reset = netvsc_reset,
	.remove = netvsc_remove,
};

} // namespace tarn
