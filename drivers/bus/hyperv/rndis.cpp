// RNDIS messages over a transport: the initialise, query, set and halt exchanges run
// by polling the transport, frames wrapped in packet messages, and received messages
// turned into frames, link changes and request results.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/hyperv/rndis.h"
#include "libc/string.h"
#include "net/ethernet.h"

namespace tarn {

// Runs an RNDIS network device over a transport that supplies open, close, transmit and poll. A
// request is sent, then rndis_wait polls and relies on received messages reaching rndis_rx, where
// the completion whose id equals wait_id stores wait_rc and clears wait_id; so one request is
// waited for at a time. Query results are not returned to the caller but written straight into the
// net device as addresses or link state. Registering starts the device just long enough to read
// these, and opening the net device starts it afresh.
constexpr unsigned RNDIS_OBJECT = error_object(driver_object::rndis);
constexpr int RNDIS_ENOMEM = make_error(ENOMEM, RNDIS_OBJECT);
// The last argument of make_error tells apart failures that share an error number.
constexpr int RNDIS_EINVAL_SHORT = make_error(EINVAL, RNDIS_OBJECT);
constexpr int RNDIS_EINVAL_PACKET = make_error(EINVAL, RNDIS_OBJECT, 1);
constexpr int RNDIS_EINVAL_INFO = make_error(EINVAL, RNDIS_OBJECT, 2);
constexpr int RNDIS_EINVAL_STATUS = make_error(EINVAL, RNDIS_OBJECT, 3);
constexpr int RNDIS_EIO = make_error(EIO, RNDIS_OBJECT);
constexpr int RNDIS_EPROTO_OID = make_error(EPROTO, RNDIS_OBJECT);
constexpr int RNDIS_EPROTO_TYPE = make_error(EPROTO, RNDIS_OBJECT, 1);
constexpr int RNDIS_ENOTSUP_STATUS = make_error(ENOTSUP, RNDIS_OBJECT);
constexpr int RNDIS_ENOTSUP_DEFER = make_error(ENOTSUP, RNDIS_OBJECT, 1);
constexpr int RNDIS_ETIMEDOUT = make_error(ETIMEDOUT, RNDIS_OBJECT);
constexpr int RNDIS_ENOBUFS = make_error(ENOBUFS, RNDIS_OBJECT);

constexpr uint32_t RNDIS_INITIALISE_MSG = 2;
constexpr uint32_t RNDIS_HALT_MSG = 3;
constexpr uint32_t RNDIS_QUERY_MSG = 4;
constexpr uint32_t RNDIS_SET_MSG = 5;
constexpr uint32_t RNDIS_INDICATE_STATUS_MSG = 7;
constexpr uint32_t RNDIS_INITIALISE_CMPLT = 0x80000002;
constexpr uint32_t RNDIS_QUERY_CMPLT = 0x80000004;
constexpr uint32_t RNDIS_SET_CMPLT = 0x80000005;

constexpr uint32_t RNDIS_INIT_ID = 0xe110e110;
constexpr uint32_t RNDIS_VERSION_MAJOR = 1;
constexpr uint32_t RNDIS_VERSION_MINOR = 0;
constexpr uint32_t RNDIS_MAX_TRANSFER = 2048;
// The information follows the five 32-bit fields of a query or set, 5 x 4 = 20 bytes from the
// start of the body, not of the header.
constexpr uint32_t RNDIS_QUERY_INFO_OFFSET = 20;

constexpr uint32_t RNDIS_OID_PERMANENT_ADDRESS = 0x1010101;
constexpr uint32_t RNDIS_OID_CURRENT_ADDRESS = 0x1010102;
constexpr uint32_t RNDIS_OID_MEDIA_CONNECT_STATUS = 0x10114;
constexpr uint32_t RNDIS_OID_PACKET_FILTER = 0x1010e;
// Directed, multicast, all multicast, broadcast and promiscuous.
constexpr uint32_t RNDIS_FILTER_ALL = 0x01 | 0x02 | 0x04 | 0x08 | 0x20;

constexpr uint32_t RNDIS_STATUS_MEDIA_CONNECT = 0x4001000b;
constexpr uint32_t RNDIS_STATUS_MEDIA_DISCONNECT = 0x4001000c;
constexpr uint32_t RNDIS_STATUS_LINK_SPEED = 0x40020006;

// Least body lengths of the completions this layer reads.
constexpr size_t RNDIS_INIT_CMPLT_LEN = 40;
constexpr size_t RNDIS_QUERY_CMPLT_LEN = 16;
constexpr size_t RNDIS_SET_CMPLT_LEN = 8;
constexpr size_t RNDIS_STATUS_LEN = 12;

constexpr unsigned RNDIS_WAIT_ROUNDS = 1000;

// Copies through memcpy because fields may lie at any alignment in a received buffer.
template <typename T> static T rndis_get(const uint8_t* at) {
	T v;
	memcpy(&v, at, sizeof(v));
	return v;
}
template <typename T> static void rndis_put(uint8_t* at, T v) { memcpy(at, &v, sizeof(v)); }

static void rndis_push_header(io_buffer* iobuf, uint32_t type) {
	// The length field covers the header as well, so it is taken before the push and the header
	// size added.
	uint32_t len = static_cast<uint32_t>(iob_len(iobuf) + RNDIS_HEADER_LEN);
	auto* header = static_cast<uint8_t*>(iob_push(iobuf, RNDIS_HEADER_LEN));
	rndis_put<uint32_t>(header, type);
	rndis_put<uint32_t>(header + 4, len);
}

// A control message: its body as u32 fields, then `data`.
static int rndis_tx_message(rndis_device* rndis, uint32_t type, const uint32_t* fields, size_t count, const void* data,
			    size_t len) {
	size_t body = 4 * count + len;
	io_buffer* iobuf = alloc_iob(RNDIS_HEADER_LEN + body);
	if (!iobuf)
		return RNDIS_ENOMEM;
	// Leaves room in front so that the header can be pushed once the body is in place.
	iob_reserve(iobuf, RNDIS_HEADER_LEN);
	auto* p = static_cast<uint8_t*>(iob_put(iobuf, body));
	for (size_t i = 0; i < count; i++)
		rndis_put<uint32_t>(p + 4 * i, fields[i]);
	memcpy(p + 4 * count, data, len);
	rndis_push_header(iobuf, type);
	int rc = rndis->op->transmit(rndis, iobuf);
	// A transport that fails leaves the buffer with its caller, so it is freed here; after success
	// it belongs to the transport.
	if (rc != 0)
		free_iob(iobuf);
	return rc;
}

// Polls about once a millisecond for up to RNDIS_WAIT_ROUNDS rounds. Zero in wait_id means that
// nothing is awaited, so a request id must not be zero.
static int rndis_wait(rndis_device* rndis, uint32_t id) {
	rndis->wait_id = id;
	for (unsigned round = 0; round < RNDIS_WAIT_ROUNDS; round++) {
		if (rndis->wait_id == 0)
			return rndis->wait_rc;
		rndis->op->poll(rndis);
		mdelay(1);
	}
	// Stops a late completion from being taken as the answer to a wait that has been given up.
	rndis->wait_id = 0;
	return RNDIS_ETIMEDOUT;
}

static int rndis_initialise(rndis_device* rndis) {
	const uint32_t fields[] = {RNDIS_INIT_ID, RNDIS_VERSION_MAJOR, RNDIS_VERSION_MINOR, RNDIS_MAX_TRANSFER};
	int rc = rndis_tx_message(rndis, RNDIS_INITIALISE_MSG, fields, 4, nullptr, 0);
	return rc != 0 ? rc : rndis_wait(rndis, RNDIS_INIT_ID);
}

// Sent with request id 0 and not waited for; the result is dropped because the transport is closed
// next in any case.
static void rndis_halt(rndis_device* rndis) {
	const uint32_t fields[] = {0};
	rndis_tx_message(rndis, RNDIS_HALT_MSG, fields, 1, nullptr, 0);
}

static int rndis_oid(rndis_device* rndis, uint32_t type, uint32_t oid, const void* data, size_t len) {
	// The OID doubles as the request id. This is how a completion, which carries only the id,
	// tells rndis_apply what its information is.
	const uint32_t fields[] = {oid, oid, static_cast<uint32_t>(len), RNDIS_QUERY_INFO_OFFSET, 0};
	int rc = rndis_tx_message(rndis, type, fields, 5, data, len);
	return rc != 0 ? rc : rndis_wait(rndis, oid);
}
static int rndis_query(rndis_device* rndis, uint32_t oid) { return rndis_oid(rndis, RNDIS_QUERY_MSG, oid, nullptr, 0); }
static int rndis_set_filter(rndis_device* rndis, uint32_t filter) {
	return rndis_oid(rndis, RNDIS_SET_MSG, RNDIS_OID_PACKET_FILTER, &filter, sizeof(filter));
}

// ---- the net device -----------------------------------------------------------------------

// The transport opened and the device initialised, or neither.
static int rndis_start(rndis_device* rndis) {
	int rc = rndis->op->open(rndis);
	if (rc != 0)
		return rc;
	rc = rndis_initialise(rndis);
	if (rc != 0)
		rndis->op->close(rndis);
	return rc;
}

// The halt has to go out while the transport is still open.
static void rndis_stop(rndis_device* rndis) {
	rndis_halt(rndis);
	rndis->op->close(rndis);
}

static int rndis_open(net_device* netdev) {
	auto* rndis = netdev_priv<rndis_device>(netdev);
	int rc = rndis_start(rndis);
	if (rc != 0)
		return rc;
	// The filter is set on each open because rndis_start initialises the device anew and
	// registration leaves no filter behind. The link query then brings the net device's link state
	// up to date.
	rc = rndis_set_filter(rndis, RNDIS_FILTER_ALL);
	if (rc == 0)
		rc = rndis_query(rndis, RNDIS_OID_MEDIA_CONNECT_STATUS);
	if (rc != 0)
		rndis_stop(rndis);
	return rc;
}

static void rndis_close(net_device* netdev) {
	auto* rndis = netdev_priv<rndis_device>(netdev);
	// Filter 0 asks for no more frames before the halt. A failure is ignored, as closing goes
	// ahead regardless.
	rndis_set_filter(rndis, 0);
	rndis_stop(rndis);
}

static int rndis_transmit(net_device* netdev, io_buffer* iobuf) {
	auto* rndis = netdev_priv<rndis_device>(netdev);
	// Room for both headers is made at once, so neither of the pushes below can run out of space.
	int rc = iob_ensure_headroom(iobuf, RNDIS_HEADER_LEN + RNDIS_PACKET_BODY_LEN);
	if (rc != 0)
		return RNDIS_ENOBUFS;
	// Taken before the push, so that it counts the frame alone.
	uint32_t len = static_cast<uint32_t>(iob_len(iobuf));
	auto* body = static_cast<uint8_t*>(iob_push(iobuf, RNDIS_PACKET_BODY_LEN));
	memset(body, 0, RNDIS_PACKET_BODY_LEN);
	// The data offset is counted from the start of this body, so it equals the body's own length:
	// the frame follows directly.
	rndis_put<uint32_t>(body, RNDIS_PACKET_BODY_LEN);
	rndis_put<uint32_t>(body + 4, len);
	rndis_push_header(iobuf, RNDIS_PACKET_MSG);
	// On failure the buffer is not freed here, unlike in rndis_tx_message, and stays with the
	// caller.
	return rndis->op->transmit(rndis, iobuf);
}

static void rndis_poll(net_device* netdev) {
	auto* rndis = netdev_priv<rndis_device>(netdev);
	rndis->op->poll(rndis);
}

static const net_device_operations rndis_operations = {
	.open = rndis_open,
	.close = rndis_close,
	.transmit = rndis_transmit,
	.poll = rndis_poll,
	.irq = nullptr,
};

// ---- received messages --------------------------------------------------------------------

static void rndis_rx_packet(rndis_device* rndis, io_buffer* iobuf) {
	net_device* netdev = rndis->netdev;
	size_t body = iob_len(iobuf);
	const auto* p = static_cast<const uint8_t*>(iobuf->data);
	if (body < RNDIS_PACKET_BODY_LEN) {
		netdev_rx_err(netdev, iobuf, RNDIS_EINVAL_PACKET);
		return;
	}
	uint32_t offset = rndis_get<uint32_t>(p);
	uint32_t len = rndis_get<uint32_t>(p + 4);
	// Testing the offset first keeps body - offset from wrapping, and comparing by subtraction
	// avoids an overflow in offset + len.
	if (offset > body || len > body - offset) {
		netdev_rx_err(netdev, iobuf, RNDIS_EINVAL_PACKET);
		return;
	}
	// Trims the buffer to the frame alone. With a body of 1540, offset 36 and length 1500, the
	// pull leaves 1504 bytes and the unput drops the last 4.
	iob_pull(iobuf, offset);
	iob_unput(iobuf, iob_len(iobuf) - len);
	netdev_rx(netdev, iobuf);
}

// A query's information, applied by its request id.
static int rndis_apply(rndis_device* rndis, uint32_t id, const uint8_t* info, size_t len) {
	net_device* netdev = rndis->netdev;
	switch (id) {
	case RNDIS_OID_PERMANENT_ADDRESS:
		// The length comes from the other side, so the copy is capped at the size of the address
		// field; a shorter answer fills only its first bytes.
		memcpy(netdev->hw_addr, info, len < MAX_HW_ADDR_LEN ? len : MAX_HW_ADDR_LEN);
		return 0;
	case RNDIS_OID_CURRENT_ADDRESS:
		memcpy(netdev->ll_addr, info, len < MAX_LL_ADDR_LEN ? len : MAX_LL_ADDR_LEN);
		return 0;
	case RNDIS_OID_MEDIA_CONNECT_STATUS:
		if (len != sizeof(uint32_t))
			return RNDIS_EPROTO_OID;
		// Zero means connected.
		if (rndis_get<uint32_t>(info) == 0)
			netdev_link_up(netdev);
		else
			netdev_link_down(netdev);
		return 0;
	default:
		return RNDIS_EPROTO_OID;
	}
}

static void rndis_rx_completion(rndis_device* rndis, uint32_t type, const uint8_t* p, size_t body) {
	size_t least = type == RNDIS_INITIALISE_CMPLT ? RNDIS_INIT_CMPLT_LEN
		       : type == RNDIS_QUERY_CMPLT    ? RNDIS_QUERY_CMPLT_LEN
						      : RNDIS_SET_CMPLT_LEN;
	// Too short to trust even its id, so it is dropped without ending the wait, which then goes on
	// until another completion or the timeout.
	if (body < least)
		return;
	uint32_t id = rndis_get<uint32_t>(p);
	// Any non-zero status becomes the same error; the status value itself is not kept.
	int rc = rndis_get<uint32_t>(p + 4) != 0 ? RNDIS_EIO : 0;
	if (rc == 0 && type == RNDIS_QUERY_CMPLT) {
		uint32_t len = rndis_get<uint32_t>(p + 8);
		uint32_t offset = rndis_get<uint32_t>(p + 12);
		// The offset counts from the request id at the start of the body, the same base that
		// requests use. The order of the tests avoids wrapping, as for packets.
		if (offset > body || len > body - offset)
			rc = RNDIS_EINVAL_INFO;
		else
			rc = rndis_apply(rndis, id, p + offset, len);
	}
	// A completion for another id leaves the current wait alone. The result is stored before
	// rndis_wait sees wait_id cleared on its next round.
	if (rndis->wait_id != 0 && id == rndis->wait_id) {
		rndis->wait_rc = rc;
		rndis->wait_id = 0;
	}
}

// Takes ownership of the buffer: on each path it is passed to the net device, as a frame or an
// error, or freed.
void rndis_rx(rndis_device* rndis, io_buffer* iobuf) {
	net_device* netdev = rndis->netdev;
	if (iob_len(iobuf) < RNDIS_HEADER_LEN) {
		netdev_rx_err(netdev, iobuf, RNDIS_EINVAL_SHORT);
		return;
	}
	uint32_t type = rndis_get<uint32_t>(static_cast<const uint8_t*>(iobuf->data));
	// From here on the data starts at the body, which is what all offsets in the messages count
	// from.
	iob_pull(iobuf, RNDIS_HEADER_LEN);
	const auto* p = static_cast<const uint8_t*>(iobuf->data);
	size_t body = iob_len(iobuf);
	switch (type) {
	case RNDIS_PACKET_MSG:
		rndis_rx_packet(rndis, iobuf);
		return;
	case RNDIS_INITIALISE_CMPLT:
	case RNDIS_QUERY_CMPLT:
	case RNDIS_SET_CMPLT:
		rndis_rx_completion(rndis, type, p, body);
		free_iob(iobuf);
		return;
	case RNDIS_INDICATE_STATUS_MSG: {
		if (body < RNDIS_STATUS_LEN) {
			netdev_rx_err(netdev, iobuf, RNDIS_EINVAL_STATUS);
			return;
		}
		uint32_t status = rndis_get<uint32_t>(p);
		if (status == RNDIS_STATUS_MEDIA_CONNECT)
			netdev_link_up(netdev);
		else if (status == RNDIS_STATUS_MEDIA_DISCONNECT)
			netdev_link_down(netdev);
		else if (status != RNDIS_STATUS_LINK_SPEED) {
			netdev_rx_err(netdev, iobuf, RNDIS_ENOTSUP_STATUS);
			return;
		}
		free_iob(iobuf);
		return;
	}
	default:
		netdev_rx_err(netdev, iobuf, RNDIS_EPROTO_TYPE);
		return;
	}
}

// ---- transmit completions and deferral ----------------------------------------------------

static bool rndis_is_packet(const io_buffer* iobuf) {
	return iob_len(iobuf) >= RNDIS_HEADER_LEN &&
	       rndis_get<uint32_t>(static_cast<const uint8_t*>(iobuf->data)) == RNDIS_PACKET_MSG;
}

// Only frames came from the net device, so only they are completed there; control messages were
// allocated in rndis_tx_message and are simply freed.
void rndis_tx_complete_err(rndis_device* rndis, io_buffer* iobuf, int rc) {
	if (iob_len(iobuf) < RNDIS_HEADER_LEN)
		netdev_tx_err(rndis->netdev, iobuf, RNDIS_EINVAL_SHORT);
	else if (rndis_is_packet(iobuf))
		netdev_tx_complete_err(rndis->netdev, iobuf, rc);
	else
		free_iob(iobuf);
}

int rndis_tx_defer(rndis_device* rndis, io_buffer* iobuf) {
	// Control messages cannot be deferred, as the net device would send them again as frames. On
	// this error the buffer stays with the caller.
	if (!rndis_is_packet(iobuf))
		return RNDIS_ENOTSUP_DEFER;
	// Sent again later through the net device, which adds fresh headers.
	iob_pull(iobuf, RNDIS_HEADER_LEN + RNDIS_PACKET_BODY_LEN);
	netdev_tx_defer(rndis->netdev, iobuf);
	return 0;
}

// ---- the device ---------------------------------------------------------------------------

rndis_device* alloc_rndis(size_t priv_len) {
	// One allocation holds the net device, the rndis_device in its private area and, right behind
	// that, priv_len bytes for the transport.
	net_device* netdev = alloc_ethernet_netdev(sizeof(rndis_device) + priv_len);
	if (!netdev)
		return nullptr;
	netdev->op = &rndis_operations;
	auto* rndis = netdev_priv<rndis_device>(netdev);
	memset(rndis, 0, sizeof(*rndis) + priv_len);
	rndis->netdev = netdev;
	rndis->priv = rndis + 1;
	return rndis;
}

int register_rndis(rndis_device* rndis) {
	net_device* netdev = rndis->netdev;
	rndis->dev = netdev->dev;
	int rc = rndis_start(rndis);
	if (rc != 0)
		return rc;
	// The addresses are read before the net device is registered, so it has them from the start.
	rc = rndis_query(rndis, RNDIS_OID_PERMANENT_ADDRESS);
	if (rc == 0)
		rc = rndis_query(rndis, RNDIS_OID_CURRENT_ADDRESS);
	if (rc == 0)
		rc = rndis_query(rndis, RNDIS_OID_MEDIA_CONNECT_STATUS);
	// Stopped whether or not the queries worked; a registered device stays closed until rndis_open
	// starts it again.
	rndis_stop(rndis);
	return rc != 0 ? rc : register_netdev(netdev);
}

void unregister_rndis(rndis_device* rndis) { unregister_netdev(rndis->netdev); }

void free_rndis(rndis_device* rndis) {
	// The rndis_device lives inside the net device's allocation, so dropping that reference is
	// enough and `rndis` must not be used afterwards.
	net_device* netdev = rndis->netdev;
	netdev_nullify(netdev);
	netdev_put(netdev);
}

} // namespace tarn
