// Elastic Network Adapter virtual function: a two-entry admin queue in host memory
// creates one transmit and one receive queue pair, which then run by polling the phase
// bits of their completion queues. No interrupts and no link events: up from probe.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"
#include "support/endian.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t ENA_AQ_BASE_LO = 0x10;
constexpr uint32_t ENA_AQ_BASE_HI = 0x14;
constexpr uint32_t ENA_AQ_CAPS = 0x18;
constexpr uint32_t ENA_ACQ_BASE_LO = 0x20;
constexpr uint32_t ENA_ACQ_BASE_HI = 0x24;
constexpr uint32_t ENA_ACQ_CAPS = 0x28;
constexpr uint32_t ENA_AQ_DB = 0x2c;
constexpr uint32_t ENA_CTRL = 0x54;
constexpr uint32_t ENA_CTRL_RESET = 1u << 0;
constexpr uint32_t ENA_STAT = 0x58;
constexpr uint32_t ENA_STAT_READY = 1u << 0;
// The last register used, at 0x58, is four bytes wide, so a BAR shorter than 0x5c cannot hold them
// all.
constexpr uint32_t ENA_REGS_MIN = 0x5c;

constexpr unsigned ENA_RESET_POLLS = 1000;
constexpr unsigned ENA_ADMIN_POLLS = 5000;

// ---- admin queue -----------------------------------------------------------------------------

constexpr unsigned ENA_AQ_COUNT = 2;
constexpr size_t ENA_AQ_ENTRY = 64;
constexpr size_t ENA_AQ_LEN = ENA_AQ_COUNT * ENA_AQ_ENTRY;
// Entry size goes in the upper half and entry count in the lower: 64 << 16 | 2 gives 0x400002.
// Both admin rings have the same shape, so one value serves both caps registers.
constexpr uint32_t ENA_AQ_CAPS_VALUE = uint32_t(ENA_AQ_ENTRY) << 16 | ENA_AQ_COUNT;
static_assert(ENA_AQ_CAPS_VALUE == 0x400002);

// Byte offsets within an admin request or response.
constexpr unsigned ENA_AQ_ID = 0;
constexpr unsigned ENA_AQ_OPCODE = 2;
// Shares offset 2 with the opcode: that byte is the opcode in a request and the status in a
// response.
constexpr unsigned ENA_ACQ_STATUS = 2;
constexpr unsigned ENA_AQ_FLAGS = 3;
constexpr uint8_t ENA_PHASE = 1u << 0;

enum ena_opcode : uint8_t {
	ENA_CREATE_SQ = 1,
	ENA_DESTROY_SQ = 2,
	ENA_CREATE_CQ = 3,
	ENA_DESTROY_CQ = 4,
	ENA_GET_FEATURE = 8,
};
constexpr uint8_t ENA_SQ_TX = 0x20;
constexpr uint8_t ENA_SQ_RX = 0x40;
constexpr uint16_t ENA_SQ_HOST_CONTIGUOUS = 0x0101;
constexpr uint8_t ENA_FEATURE_DEVICE_ATTRIBUTES = 1;

// ---- I/O queues ------------------------------------------------------------------------------

constexpr unsigned ENA_QUEUE_COUNT = 16;
constexpr size_t ENA_SQE_LEN = 16;
constexpr size_t ENA_TX_CQE_LEN = 8;
constexpr size_t ENA_RX_CQE_LEN = 16;
constexpr size_t ENA_RING_ALIGN = 4096;
constexpr uint8_t ENA_SQE_FIRST = 0x04;
constexpr uint8_t ENA_SQE_LAST = 0x08;
constexpr uint8_t ENA_SQE_COMP_REQ = 0x10;
constexpr uint32_t ENA_MAX_FRAME = 0xffff; // an entry's length field
constexpr uint8_t ENA_SQE_FLAGS = ENA_SQE_FIRST | ENA_SQE_LAST | ENA_SQE_COMP_REQ;

// prod counts every entry posted since the queue was created and is reduced to a ring index only
// on use. phase is the bit the next entry will carry, and doorbell is an offset into the register
// window, supplied by the device.
struct ena_sq {
	uint8_t* entries;
	uint32_t doorbell;
	size_t len;
	uint32_t prod;
	uint8_t phase;
	uint16_t id;
	uint8_t direction;
	uint16_t count;
};

// cons counts completions consumed, and phase is the bit a fresh entry must show at that position.
// The ring is allocated for the requested count, but the walk follows mask, which may cover fewer
// entries on transmit.
struct ena_cq {
	uint8_t* entries;
	size_t len;
	uint32_t cons;
	uint8_t phase;
	uint16_t id;
	uint8_t size; // entry size in 4-byte words
	uint16_t requested;
	uint16_t mask; // the device's actual count, less one
};

struct ena_qp {
	ena_sq sq;
	ena_cq cq;
};

// The admin rings live from probe to remove, the I/O rings from open to close. rx_iobuf[i] holds
// the buffer posted in receive entry i, and is null while that entry has none.
struct ena_nic {
	io_window regs;
	uint8_t* aq;
	uint32_t aq_prod;
	uint8_t* acq;
	uint32_t acq_cons;
	uint8_t acq_phase;
	ena_qp tx;
	ena_qp rx;
	io_buffer* rx_iobuf[ENA_QUEUE_COUNT];
};

constexpr unsigned ENA_OBJECT = error_object(driver_object::ena);
constexpr int ENA_ENOMEM = make_error(ENOMEM, ENA_OBJECT);
constexpr int ENA_ENODEV = make_error(ENODEV, ENA_OBJECT);
constexpr int ENA_ETIMEDOUT = make_error(ETIMEDOUT, ENA_OBJECT);
constexpr int ENA_EILSEQ = make_error(EILSEQ, ENA_OBJECT);
constexpr int ENA_EIO = make_error(EIO, ENA_OBJECT);
constexpr int ENA_ENOBUFS = make_error(ENOBUFS, ENA_OBJECT);
constexpr int ENA_ENOTSUP_QUEUE = make_error(ENOTSUP, ENA_OBJECT);    // a queue the driver cannot walk
constexpr int ENA_EINVAL_DOORBELL = make_error(EINVAL, ENA_OBJECT);   // a doorbell outside the BAR
constexpr int ENA_EINVAL_RX = make_error(EINVAL, ENA_OBJECT, 1);      // bad received length
constexpr int ENA_EINVAL_FEATURE = make_error(EINVAL, ENA_OBJECT, 2); // unusable device attributes

// Counters run freely; the phase flips each time one wraps its ring.
static void ena_advance(uint32_t* counter, uint8_t* phase, uint32_t ring) {
	if (++*counter % ring == 0)
		*phase ^= ENA_PHASE;
}

// ---- reset and admin commands ----------------------------------------------------------------

static int ena_reset(ena_nic* ena) {
	// The wait is bounded at 1000 polls of 1 ms, about a second, before the caller gets a timeout.
	ena->regs.write32(ENA_CTRL, ENA_CTRL_RESET);
	for (unsigned i = 0; i < ENA_RESET_POLLS; i++) {
		if (ena->regs.read32(ENA_STAT) & ENA_STAT_READY)
			return 0;
		mdelay(1);
	}
	return ENA_ETIMEDOUT;
}

// Claims the next request slot and gives it the low byte of the producer count as its id. The
// count moves on here, so each request taken must be passed to ena_admin before another is taken.
static uint8_t* ena_admin_req(ena_nic* ena) {
	uint8_t* req = &ena->aq[(ena->aq_prod % ENA_AQ_COUNT) * ENA_AQ_ENTRY];
	// The first four bytes are left alone because byte 3 still holds the phase from this slot's
	// last use, which ena_admin toggles. Clearing it would send the same phase on every lap.
	memset(req + 4, 0, ENA_AQ_ENTRY - 4);
	req[ENA_AQ_ID] = static_cast<uint8_t>(ena->aq_prod);
	ena->aq_prod++;
	return req;
}

// Submits one request and waits for its completion, so commands run strictly one at a time. On
// success *rsp points into the completion ring itself, so the caller must read what it needs
// before later commands reuse that slot.
static int ena_admin(ena_nic* ena, uint8_t* req, const uint8_t** rsp) {
	const volatile uint8_t* slot = &ena->acq[(ena->acq_cons % ENA_AQ_COUNT) * ENA_AQ_ENTRY];
	*rsp = const_cast<const uint8_t*>(slot);
	// A zeroed slot goes out with phase 1 on its first use, 0 on its second, and so on. This comes
	// after the caller has filled in the body, since the phase marks the entry as new.
	req[ENA_AQ_FLAGS] ^= ENA_PHASE;
	// The finished request has to be in memory before the doorbell tells the device to fetch it.
	wmb();
	// ena_admin_req has already advanced the count, so the first command rings the doorbell with
	// 1.
	ena->regs.write32(ENA_AQ_DB, ena->aq_prod);
	unsigned i = 0;
	for (; i < ENA_ADMIN_POLLS; i++) {
		if ((slot[ENA_AQ_FLAGS] & ENA_PHASE) == ena->acq_phase)
			break;
		mdelay(1);
	}
	if (i == ENA_ADMIN_POLLS)
		return ENA_ETIMEDOUT;
	// Keeps the id, status and payload from being read ahead of the phase bit that says they are
	// valid.
	rmb();
	// The completion is consumed before it is judged, so a command that the device refuses still
	// leaves the next one looking at the right slot.
	ena_advance(&ena->acq_cons, &ena->acq_phase, ENA_AQ_COUNT);
	if (slot[ENA_AQ_ID] != req[ENA_AQ_ID])
		return ENA_EILSEQ;
	if (slot[ENA_ACQ_STATUS] != 0)
		return ENA_EIO;
	return 0;
}

static int ena_create_admin(ena_nic* ena) {
	// Both allocations are attempted before either is tested, so the failure path frees whichever
	// one succeeded.
	ena->acq = static_cast<uint8_t*>(alloc_memblock(ENA_AQ_LEN, ENA_AQ_LEN, 0));
	ena->aq = static_cast<uint8_t*>(alloc_memblock(ENA_AQ_LEN, ENA_AQ_LEN, 0));
	if (!ena->acq || !ena->aq) {
		if (ena->acq)
			free_memblock(ena->acq, ENA_AQ_LEN);
		if (ena->aq)
			free_memblock(ena->aq, ENA_AQ_LEN);
		ena->acq = ena->aq = nullptr;
		return ENA_ENOMEM;
	}
	// Zeroed completions carry phase 0 while the driver first waits for phase 1, so an untouched
	// entry cannot look finished. The request ring needs zeroes too, as its phases are toggled in
	// place.
	memset(ena->acq, 0, ENA_AQ_LEN);
	memset(ena->aq, 0, ENA_AQ_LEN);
	ena->aq_prod = ena->acq_cons = 0;
	ena->acq_phase = ENA_PHASE;
	uint64_t acq = virt_to_bus(ena->acq), aq = virt_to_bus(ena->aq);
	ena->regs.write32(ENA_ACQ_BASE_LO, static_cast<uint32_t>(acq));
	ena->regs.write32(ENA_ACQ_BASE_HI, static_cast<uint32_t>(acq >> 32));
	ena->regs.write32(ENA_ACQ_CAPS, ENA_AQ_CAPS_VALUE);
	ena->regs.write32(ENA_AQ_BASE_LO, static_cast<uint32_t>(aq));
	ena->regs.write32(ENA_AQ_BASE_HI, static_cast<uint32_t>(aq >> 32));
	ena->regs.write32(ENA_AQ_CAPS, ENA_AQ_CAPS_VALUE);
	return 0;
}

static void ena_destroy_admin(ena_nic* ena) {
	// The device holds the bus addresses of both rings, so their caps are cleared before the
	// memory goes back to the allocator.
	ena->regs.write32(ENA_AQ_CAPS, 0);
	ena->regs.write32(ENA_ACQ_CAPS, 0);
	wmb();
	free_memblock(ena->aq, ENA_AQ_LEN);
	free_memblock(ena->acq, ENA_AQ_LEN);
	ena->aq = ena->acq = nullptr;
}

// Fills in the MAC address and frame limits that the network device needs before it is registered.
// The reported maximum includes the Ethernet header: 1514 would give an MTU of 1500.
static int ena_get_device_attributes(net_device* netdev) {
	ena_nic* ena = netdev_priv<ena_nic>(netdev);
	uint8_t* req = ena_admin_req(ena);
	req[ENA_AQ_OPCODE] = ENA_GET_FEATURE;
	req[17] = ENA_FEATURE_DEVICE_ATTRIBUTES;
	const uint8_t* rsp;
	int rc = ena_admin(ena, req, &rsp);
	if (rc != 0)
		return rc;
	memcpy(netdev->hw_addr, rsp + 32, ETH_ALEN);
	uint32_t max = get_le32(rsp + 40);
	// The receive buffers are this long: a frame must at least hold its header.
	if (max < ETH_HLEN || max > ENA_MAX_FRAME)
		return ENA_EINVAL_FEATURE;
	netdev->max_pkt_len = max;
	netdev->mtu = max - ETH_HLEN;
	return 0;
}

// ---- queue pairs -----------------------------------------------------------------------------

static int ena_destroy_sq(ena_nic* ena, ena_sq* sq) {
	uint8_t* req = ena_admin_req(ena);
	req[ENA_AQ_OPCODE] = ENA_DESTROY_SQ;
	put_le16(req + 4, sq->id);
	req[6] = sq->direction;
	const uint8_t* rsp;
	int rc = ena_admin(ena, req, &rsp);
	if (rc != 0)
		return rc;
	free_memblock(sq->entries, sq->len);
	sq->entries = nullptr;
	return 0;
}

static int ena_destroy_cq(ena_nic* ena, ena_cq* cq) {
	uint8_t* req = ena_admin_req(ena);
	req[ENA_AQ_OPCODE] = ENA_DESTROY_CQ;
	put_le16(req + 4, cq->id);
	const uint8_t* rsp;
	int rc = ena_admin(ena, req, &rsp);
	if (rc != 0)
		return rc;
	free_memblock(cq->entries, cq->len);
	cq->entries = nullptr;
	return 0;
}

static uint8_t* ena_alloc_ring(size_t len) {
	auto* ring = static_cast<uint8_t*>(alloc_memblock(len, ENA_RING_ALIGN, 0));
	if (ring)
		memset(ring, 0, len);
	return ring;
}

// Creates a completion queue and checks the size the device chose. need_full is set for receive,
// where the completion index also selects the buffer in rx_iobuf, so both rings must wrap
// together.
static int ena_create_cq(ena_nic* ena, ena_cq* cq, bool need_full) {
	cq->entries = ena_alloc_ring(cq->len);
	if (!cq->entries)
		return ENA_ENOMEM;
	uint8_t* req = ena_admin_req(ena);
	req[ENA_AQ_OPCODE] = ENA_CREATE_CQ;
	req[5] = cq->size;
	put_le16(req + 6, cq->requested);
	put_le64(req + 12, virt_to_bus(cq->entries));
	const uint8_t* rsp;
	int rc = ena_admin(ena, req, &rsp);
	if (rc != 0) {
		free_memblock(cq->entries, cq->len);
		cq->entries = nullptr;
		return rc;
	}
	cq->id = get_le16(rsp + 8);
	uint16_t actual = get_le16(rsp + 10);
	// The ring holds what was asked for, and the walk masks its counter: anything else
	// (or, on receive, fewer entries than the fixed-index buffers) cannot be followed.
	bool usable = actual && !(actual & (actual - 1)) && actual <= cq->requested &&
		      (!need_full || actual == cq->requested);
	if (!usable) {
		ena_destroy_cq(ena, cq);
		return ENA_ENOTSUP_QUEUE;
	}
	// An actual count of 8 gives mask 7, so the walk wraps and the phase flips every eight
	// completions.
	cq->mask = actual - 1;
	cq->cons = 0;
	cq->phase = ENA_PHASE;
	return 0;
}

// The completion queue comes first because the submission queue's create request names it by id.
// Teardown runs the other way round, submission queue first.
static int ena_create_qp(ena_nic* ena, ena_qp* qp) {
	ena_sq* sq = &qp->sq;
	ena_cq* cq = &qp->cq;
	int rc = ena_create_cq(ena, cq, sq->direction == ENA_SQ_RX);
	if (rc != 0)
		return rc;
	sq->entries = ena_alloc_ring(sq->len);
	if (!sq->entries) {
		rc = ENA_ENOMEM;
		goto err_cq;
	}
	{
		// The enclosing braces keep req and rsp in their own scope; without them the earlier goto
		// err_cq would jump past their initialisation, which C++ forbids.
		uint8_t* req = ena_admin_req(ena);
		req[ENA_AQ_OPCODE] = ENA_CREATE_SQ;
		req[4] = sq->direction;
		put_le16(req + 6, ENA_SQ_HOST_CONTIGUOUS);
		put_le16(req + 8, cq->id);
		put_le16(req + 10, sq->count);
		put_le64(req + 12, virt_to_bus(sq->entries));
		const uint8_t* rsp;
		rc = ena_admin(ena, req, &rsp);
		if (rc != 0)
			goto err_create_sq;
		sq->id = get_le16(rsp + 8);
		sq->doorbell = get_le32(rsp + 12);
	}
	// The doorbell is a register of the BAR the device named: it must lie inside it.
	if (sq->doorbell % 4 || sq->doorbell >= ena->regs.len()) {
		rc = ENA_EINVAL_DOORBELL;
		ena_destroy_sq(ena, sq); // keeps the ring if the device may still use it
		goto err_cq;
	}
	sq->prod = 0;
	sq->phase = ENA_PHASE;
	return 0;

// Reached when the create command failed, so there is no submission queue to destroy, only its
// ring to free; control then falls through to remove the completion queue.
err_create_sq:
	free_memblock(sq->entries, sq->len);
	sq->entries = nullptr;
err_cq:
	ena_destroy_cq(ena, cq);
	return rc;
}

static void ena_destroy_qp(ena_nic* ena, ena_qp* qp) {
	ena_destroy_sq(ena, &qp->sq);
	ena_destroy_cq(ena, &qp->cq);
}

// Sets the shape of a queue pair once, at probe. Direction, lengths and counts then survive every
// close and reopen, while the create functions renew the ring pointers, ids, counters and phases.
static void ena_init_qp(ena_qp* qp, uint8_t direction, size_t cqe_len) {
	qp->sq = {.entries = nullptr,
		  .doorbell = 0,
		  .len = ENA_QUEUE_COUNT * ENA_SQE_LEN,
		  .prod = 0,
		  .phase = ENA_PHASE,
		  .id = 0,
		  .direction = direction,
		  .count = ENA_QUEUE_COUNT};
	qp->cq = {.entries = nullptr,
		  .len = ENA_QUEUE_COUNT * cqe_len,
		  .cons = 0,
		  .phase = ENA_PHASE,
		  .id = 0,
		  .size = static_cast<uint8_t>(cqe_len / 4),
		  .requested = ENA_QUEUE_COUNT,
		  .mask = ENA_QUEUE_COUNT - 1};
}

// An entry's contents, then (after a barrier) its flags with the producer's phase.
static void ena_post(ena_sq* sq, uint8_t* sqe, uint16_t len, uint64_t addr) {
	put_le16(sqe, len);
	put_le64(sqe + 8, addr);
	// If the phase became visible first, the device could use the length and address left from the
	// previous lap.
	wmb();
	sqe[3] = ENA_SQE_FLAGS | sq->phase;
	wmb();
	ena_advance(&sq->prod, &sq->phase, sq->count);
}

// ---- open and close --------------------------------------------------------------------------

static void ena_refill_rx(net_device* netdev) {
	ena_nic* ena = netdev_priv<ena_nic>(netdev);
	ena_sq* sq = &ena->rx.sq;
	bool posted = false;
	// The unsigned difference is the number of entries outstanding and stays right when the
	// counters wrap. With prod 18 and cons 5 there are 13, so three more fit.
	while (sq->prod - ena->rx.cq.cons < ENA_QUEUE_COUNT) {
		io_buffer* iobuf = alloc_iob(netdev->max_pkt_len);
		if (!iobuf)
			break;
		unsigned index = sq->prod % ENA_QUEUE_COUNT;
		uint8_t* sqe = &sq->entries[index * ENA_SQE_LEN];
		put_le16(sqe + 4, static_cast<uint16_t>(sq->prod));
		ena->rx_iobuf[index] = iobuf;
		ena_post(sq, sqe, static_cast<uint16_t>(netdev->max_pkt_len), virt_to_bus(iobuf->data));
		posted = true;
	}
	// One doorbell write covers the whole batch, and none is made when nothing was added.
	if (posted) {
		wmb();
		ena->regs.write32(sq->doorbell, sq->prod);
	}
}

static void ena_empty_rx(ena_nic* ena) {
	for (auto& iobuf : ena->rx_iobuf) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
}

static int ena_open(net_device* netdev) {
	ena_nic* ena = netdev_priv<ena_nic>(netdev);
	int rc = ena_create_qp(ena, &ena->tx);
	if (rc != 0)
		return rc;
	rc = ena_create_qp(ena, &ena->rx);
	if (rc != 0) {
		ena_destroy_qp(ena, &ena->tx);
		return rc;
	}
	// A shortage of buffers does not fail the open, as ena_poll refills the ring later.
	ena_refill_rx(netdev);
	return 0;
}

static void ena_close(net_device* netdev) {
	ena_nic* ena = netdev_priv<ena_nic>(netdev);
	// The receive queue is destroyed before its buffers are freed, because the device writes into
	// them while the queue exists.
	ena_destroy_qp(ena, &ena->rx);
	ena_empty_rx(ena);
	ena_destroy_qp(ena, &ena->tx);
}

// ---- transmit and poll -----------------------------------------------------------------------

static int ena_transmit(net_device* netdev, io_buffer* iobuf) {
	ena_nic* ena = netdev_priv<ena_nic>(netdev);
	ena_sq* sq = &ena->tx.sq;
	if (sq->prod - ena->tx.cq.cons >= ENA_QUEUE_COUNT)
		return ENA_ENOBUFS;
	uint8_t* sqe = &sq->entries[(sq->prod % ENA_QUEUE_COUNT) * ENA_SQE_LEN];
	sqe[7] = static_cast<uint8_t>(sq->prod);
	// The length field has 16 bits, so a frame must not exceed ENA_MAX_FRAME or the cast would cut
	// its length.
	ena_post(sq, sqe, static_cast<uint16_t>(iob_len(iobuf)), virt_to_bus(iobuf->data));
	ena->regs.write32(sq->doorbell, sq->prod);
	return 0;
}

// The next completion the device has written, or null; the caller advances.
static const volatile uint8_t* ena_cqe(ena_cq* cq, unsigned index, size_t entry_len) {
	const volatile uint8_t* cqe = &cq->entries[index * entry_len];
	// Both completion formats keep the phase in byte 3. Once the expected phase has flipped to 0,
	// entries from the first lap still show 1 and read as not yet written.
	if ((cqe[3] & ENA_PHASE) != cq->phase)
		return nullptr;
	rmb();
	return cqe;
}

// Uses the mask rather than ENA_QUEUE_COUNT because the device may have granted a shorter transmit
// completion ring.
static void ena_cq_advance(ena_cq* cq) {
	if ((++cq->cons & cq->mask) == 0)
		cq->phase ^= ENA_PHASE;
}

static void ena_poll_tx(net_device* netdev) {
	ena_nic* ena = netdev_priv<ena_nic>(netdev);
	ena_cq* cq = &ena->tx.cq;
	// Stopping at prod means a completion is never counted without a matching posted frame. Entry
	// contents are not examined: completions are matched to frames by order alone, and each is
	// reported as a success.
	while (cq->cons != ena->tx.sq.prod && ena_cqe(cq, cq->cons & cq->mask, ENA_TX_CQE_LEN)) {
		ena_cq_advance(cq);
		netdev_tx_complete_next_err(netdev, 0);
	}
}

static void ena_poll_rx(net_device* netdev) {
	ena_nic* ena = netdev_priv<ena_nic>(netdev);
	ena_cq* cq = &ena->rx.cq;
	while (cq->cons != ena->rx.sq.prod) {
		// Equal to masking with cq->mask, since receive insists on the full 16 entries. Buffers
		// are likewise matched by position, not by any id in the completion.
		unsigned index = cq->cons % ENA_QUEUE_COUNT;
		const volatile uint8_t* cqe = ena_cqe(cq, index, ENA_RX_CQE_LEN);
		if (!cqe)
			break;
		// The length is little-endian: bytes 0xea and 0x05 make 0x05ea, or 1514. It is read before
		// the advance gives up the entry.
		size_t len = cqe[4] | cqe[5] << 8;
		ena_cq_advance(cq);
		io_buffer* iobuf = ena->rx_iobuf[index];
		// The buffer is about to be handed to the network layer, so the slot drops it here;
		// otherwise ena_empty_rx would free it a second time at close.
		ena->rx_iobuf[index] = nullptr;
		if (!iobuf)
			continue;
		// A length that leaves no Ethernet header or runs past the posted buffer is the
		// device's fault, not a frame.
		if (len < ETH_HLEN || len > netdev->max_pkt_len) {
			netdev_rx_err(netdev, iobuf, ENA_EINVAL_RX);
			continue;
		}
		iob_put(iobuf, len);
		netdev_rx(netdev, iobuf);
	}
}

static void ena_poll(net_device* netdev) {
	ena_poll_tx(netdev);
	ena_poll_rx(netdev);
	// Runs last so that entries emptied by this pass get new buffers at once.
	ena_refill_rx(netdev);
}

static const net_device_operations ena_operations = {
	.open = ena_open,
	.close = ena_close,
	.transmit = ena_transmit,
	.poll = ena_poll,
	.irq = nullptr, // polled only
};

// ---- probe and remove ------------------------------------------------------------------------

static int ena_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(ena_nic));
	if (!netdev)
		return ENA_ENOMEM;
	netdev->op = &ena_operations;
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	ena_nic* ena = netdev_priv<ena_nic>(netdev);
	ena_init_qp(&ena->tx, ENA_SQ_TX, ENA_TX_CQE_LEN);
	ena_init_qp(&ena->rx, ENA_SQ_RX, ENA_RX_CQE_LEN);

	adjust_pci_device(pci);
	int rc = ENA_ENODEV;
	ena->regs = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	// Checked before the first register access, as every fixed register offset used later relies
	// on this minimum length.
	if (!ena->regs.is_mmio() || ena->regs.len() < ENA_REGS_MIN)
		goto err_bar;
	rc = ena_reset(ena);
	if (rc != 0)
		goto err_bar;
	rc = ena_create_admin(ena);
	if (rc != 0)
		goto err_admin;
	// Must precede registration, which exposes the address and MTU to the rest of the stack.
	rc = ena_get_device_attributes(netdev);
	if (rc != 0)
		goto err_register;
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_register;
	netdev_link_up(netdev);
	return 0;

err_register:
	ena_destroy_admin(ena);
err_admin:
	ena_reset(ena);
err_bar:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void ena_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	ena_nic* ena = netdev_priv<ena_nic>(netdev);
	// Comes first because ena_close sends its destroy commands through the admin queue, which is
	// freed next.
	unregister_netdev(netdev);
	ena_destroy_admin(ena);
	ena_reset(ena);
	netdev_release(netdev, pci, pci_set_drvdata);
}

static const pci_device_id ena_nics[] = {
	{.name = "ena-vf", .vendor = 0x1d0f, .device = 0xec20, .driver_data = 0},
	{.name = "ena-vf-llq", .vendor = 0x1d0f, .device = 0xec21, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_ENA)
ena_driver = {
	.ids = ena_nics,
	.id_count = TARN_ARRAY_SIZE(ena_nics),
	.probe = ena_probe,
	.remove = ena_remove,
};

} // namespace tarn
