// Connect-IB native mode: completion queues, the management and datagram queue pairs
// with their state walk, send and receive work requests, completion and event polling,
// and multicast attachment.
#include "core/malloc.h"
#include "drivers/infiniband/connectx4/connectib.h"
#include "libc/string.h"
#include "support/endian.h"

namespace tarn {

namespace {

enum : uint16_t {
	CIB_CREATE_CQ = 0x400,
	CIB_DESTROY_CQ = 0x401,
	CIB_CREATE_QP = 0x500,
	CIB_DESTROY_QP = 0x501,
	CIB_RST2INIT_QP = 0x502,
	CIB_INIT2RTR_QP = 0x503,
	CIB_RTR2RTS_QP = 0x504,
	CIB_RTS2RTS_QP = 0x505,
	CIB_2RST_QP = 0x50a,
	CIB_ATTACH_MCG = 0x806,
	CIB_DETACH_MCG = 0x807,
};
constexpr uint32_t CMD_HDR = 16;
// A send entry spans two 64-byte basic blocks (128 / 64), which is why the send counter moves by 2
// per request while the receive counter moves by 1.
constexpr size_t CQE_LEN = 64, SEND_WQE_LEN = 128, RECV_WQE_LEN = 32, GRH_LEN = 40, EQE_LEN = 64;
// Must stay a power of two: connectib_poll_eq masks with it and takes the owner phase from bit 3
// of the consumer count, the log2 of 8.
constexpr unsigned EQ_ENTRIES = 8;
// Opcode nibble 15 with the owner bit set, so an entry stamped with it fails both tests in
// connectib_poll_cq on the first pass.
constexpr uint8_t CQE_INVALID = 0xf1;
constexpr unsigned OP_SEND = 0, OP_SEND_ERROR = 13, OP_RECV_ERROR = 14, OP_INVALID = 15;
constexpr uint32_t RECV_KEY_INVALID = 0x00000100;
// The five 16-byte segments are control at 0x00, three for the address at 0x10 to 0x3f, and one
// data pointer at 0x40.
constexpr uint32_t WQE_SEND = 0x0a, WQE_SEGMENTS = 5;
constexpr uint32_t UAR_SEND_EVEN = 0x900, UAR_SEND_ODD = 0x800;
constexpr uint8_t EVENT_PORT_CHANGE = 9;
constexpr uint8_t PORT_DOWN = 1, PORT_ACTIVE = 4, PORT_REREGISTER = 9;
constexpr uint32_t OPT_QKEY = 0x20;
// The values index the walk table in connectib_modify_qp, so their order and their start at 0
// matter.
enum : uint8_t { QP_RESET = 0, QP_INIT = 1, QP_RTR = 2, QP_RTS = 3 };

struct connectib_cq {
	uint8_t* buf;
	size_t size;
	uint8_t* doorbell;
};

// recv, send and grh point into the single page at buf, so only buf and doorbell are freed.
struct connectib_qp {
	uint8_t* buf;
	uint8_t* recv;
	uint8_t* send;
	uint8_t* grh;
	size_t recv_size, send_size, grh_size;
	uint8_t* doorbell;
	// Counts 64-byte blocks rather than requests, and wraps at 16 bits.
	uint16_t wqe_counter;
	uint32_t ctrl1;
	// The last state the adapter accepted; it advances only after a transition command succeeds.
	uint8_t state;
	uint32_t qkey; // as the adapter holds it
};

connectib* cib_of(ib_device* ibdev) { return ib_get_drvdata<connectib>(ibdev); }

// Gives the exponent for a power of two, such as 6 for 64 and 0 for 1; other values round up to
// the next power.
unsigned log2_exact(uint32_t n) {
	unsigned l = 0;
	while ((1u << l) < n)
		l++;
	return l;
}
bool is_pow2(uint32_t n) { return n && !(n & (n - 1)); }

// Commands with the input in a mailbox on slot 1, and the entry for their arguments.
uint8_t* mbox_cmd(connectib* cib, uint16_t opcode, uint32_t in_len) {
	return connectib_cmd_prepare(cib, CONNECTIB_SLOT_CMD, opcode, 0, CONNECTIB_MBOX_CMD, CONNECTIB_NO_MBOX, in_len,
				     CMD_HDR);
}
// Runs the command that mbox_cmd prepared. The entry and mailbox must be filled in between the two
// calls, and outputs are read from the entry after this one returns 0.
int mbox_post(connectib* cib) {
	return connectib_cmd_post(cib, CONNECTIB_SLOT_CMD, CONNECTIB_MBOX_CMD, CONNECTIB_NO_MBOX);
}
uint8_t* mbox_data(connectib* cib) { return connectib_mbox_in(cib, CONNECTIB_MBOX_CMD); }

} // namespace

// ---- completion queues -----------------------------------------------------------------------

static void free_cq(connectib_cq* ccq) {
	// Also the way out of a half-finished create, where one of the two blocks may not have been
	// allocated. The lengths match the ones given to alloc_memblock.
	free_memblock(ccq->buf, CONNECTIB_PAGE);
	free_memblock(ccq->doorbell, 8);
	free(ccq);
}

static int connectib_create_cq(ib_device* ibdev, ib_completion_queue* cq) {
	connectib* cib = cib_of(ibdev);
	// One page holds the queue, and entries are found by masking.
	if (!is_pow2(cq->num_cqes) || size_t(cq->num_cqes) * CQE_LEN > CONNECTIB_PAGE)
		return EINVAL_CONNECTIB;
	auto* ccq = static_cast<connectib_cq*>(zalloc(sizeof(connectib_cq)));
	if (!ccq)
		return ENOMEM_CONNECTIB;
	ccq->size = size_t(cq->num_cqes) * CQE_LEN;
	// Both blocks are requested before either is tested, so one failure branch covers every
	// combination.
	ccq->doorbell = static_cast<uint8_t*>(alloc_memblock(8, 8, 0));
	ccq->buf = static_cast<uint8_t*>(alloc_memblock(CONNECTIB_PAGE, CONNECTIB_PAGE, 0));
	if (!ccq->doorbell || !ccq->buf) {
		free_cq(ccq);
		return ENOMEM_CONNECTIB;
	}
	memset(ccq->doorbell, 0, 8);
	memset(ccq->buf, 0, CONNECTIB_PAGE);
	// Without this stamp a zeroed entry would read as opcode 0, a finished send, with owner bit 0,
	// which is just what the first pass expects. It has to be in place before the adapter learns
	// of the queue.
	for (uint32_t i = 0; i < cq->num_cqes; i++)
		ccq->buf[i * CQE_LEN + 0x3f] = CQE_INVALID;
	uint8_t* e = mbox_cmd(cib, CIB_CREATE_CQ, 0x118);
	uint8_t* m = mbox_data(cib);
	put_be64(m + 0x100, virt_to_bus(ccq->buf));
	// The log2 of the entry count shares a word with the UAR index: 64 entries put 6 in the top
	// byte.
	put_be32(m + 0x0c, log2_exact(cq->num_cqes) << 24 | cib->uar_index);
	put_be16(m + 0x16, cib->eq.eqn);
	put_be64(m + 0x38, virt_to_bus(ccq->doorbell));
	int rc = mbox_post(cib);
	// On failure the caller's cq has not been written, so there is nothing in it to undo.
	if (rc != 0) {
		free_cq(ccq);
		return rc;
	}
	cq->cqn = get_be32(e + 0x28) & 0xffffff;
	cq->drv_priv = ccq;
	return 0;
}

static void connectib_destroy_cq(ib_device* ibdev, ib_completion_queue* cq) {
	connectib_cmd_simple(cib_of(ibdev), CIB_DESTROY_CQ, 0, uint32_t(cq->cqn), nullptr);
	free_cq(static_cast<connectib_cq*>(cq->drv_priv));
	cq->cqn = 0;
	cq->drv_priv = nullptr;
}

// ---- queue pairs -----------------------------------------------------------------------------

static void free_qp(connectib_qp* cqp) {
	free_memblock(cqp->buf, CONNECTIB_PAGE);
	free_memblock(cqp->doorbell, 8);
	free(cqp);
}

// Lays the three areas out in one page, hands that page to the adapter and leaves the pair in
// reset; connectib_modify_qp brings it up. Both completion queues must exist already, because
// their numbers go into the context.
static int connectib_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
	connectib* cib = cib_of(ibdev);
	uint32_t service;
	switch (qp->type) {
	case IB_QPT_SMI:
		service = 7;
		break;
	case IB_QPT_GSI:
		service = 8;
		break;
	case IB_QPT_UD:
		service = 2;
		break;
	default:
		return EINVAL_CONNECTIB;
	}
	uint32_t nsend = qp->send.num_wqes, nrecv = qp->recv.num_wqes;
	unsigned log_max_send = cib->cap[CAP_LOG_MAX_SEND_WQES];
	// With 8 sends and 16 receives this gives 512 bytes of receive entries, 1024 of send entries
	// and 640 of GRH space, 2176 in all.
	size_t recv_size = size_t(nrecv) * RECV_WQE_LEN, grh_size = size_t(nrecv) * GRH_LEN,
	       send_size = size_t(nsend) * SEND_WQE_LEN;
	// The adapter must take entries of the fixed sizes used here. The test for a log below 16 also
	// keeps the shift within 32 bits.
	if (get_be16(cib->cap + CAP_RECV_LIMIT) < RECV_WQE_LEN || get_be16(cib->cap + CAP_SEND_LIMIT) < SEND_WQE_LEN ||
	    (log_max_send < 16 && nsend > (1u << log_max_send)))
		return EINVAL_CONNECTIB;
	// All three areas share one page; slots are found by masking.
	if (!is_pow2(nsend) || !is_pow2(nrecv) || recv_size + send_size + grh_size > CONNECTIB_PAGE)
		return EINVAL_CONNECTIB;
	auto* cqp = static_cast<connectib_qp*>(zalloc(sizeof(connectib_qp)));
	if (!cqp)
		return ENOMEM_CONNECTIB;
	cqp->buf = static_cast<uint8_t*>(alloc_memblock(CONNECTIB_PAGE, CONNECTIB_PAGE, 0));
	cqp->doorbell = static_cast<uint8_t*>(alloc_memblock(8, 8, 0));
	if (!cqp->buf || !cqp->doorbell) {
		free_qp(cqp);
		return ENOMEM_CONNECTIB;
	}
	memset(cqp->buf, 0, CONNECTIB_PAGE);
	memset(cqp->doorbell, 0, 8);
	cqp->recv_size = recv_size, cqp->send_size = send_size, cqp->grh_size = grh_size;
	// The receive entries start the page and the send entries follow directly; the adapter is
	// given just the page address. The GRH space comes last and is reached through the pointers in
	// the receive entries.
	cqp->recv = cqp->buf;
	cqp->send = cqp->recv + recv_size;
	cqp->grh = cqp->send + send_size;
	// Each 32-byte receive entry holds two 16-byte segments with the key at offset 4. Marking
	// every key invalid keeps unposted entries from naming usable memory.
	for (size_t off = 0; off < recv_size; off += 16)
		put_be32(cqp->recv + off + 4, RECV_KEY_INVALID);

	uint8_t* e = mbox_cmd(cib, CIB_CREATE_QP, 0x118);
	uint8_t* m = mbox_data(cib);
	put_be64(m + 0x100, virt_to_bus(cqp->buf));
	put_be32(m + 0x14, cib->uar_index);
	put_be32(m + 0x0c, cib->pd);
	put_be32(m + 0x08, service << 16 | 0x1800);
	// For 16 receive entries this is 4 << 3 | 1, or 0x21.
	m[0x11] = uint8_t(log2_exact(nrecv) << 3 | 1);
	// The send size is given in 64-byte blocks: 8 sends take 1024 bytes, 16 blocks, so the log2 is
	// 4 and the field 0x2000.
	put_be16(m + 0x12, uint16_t(log2_exact(uint32_t(send_size / 64)) << 11));
	put_be32(m + 0x84, uint32_t(qp->send.cq->cqn));
	put_be32(m + 0xa4, uint32_t(qp->recv.cq->cqn));
	put_be64(m + 0xa8, virt_to_bus(cqp->doorbell));
	int rc = mbox_post(cib);
	if (rc != 0) {
		free_qp(cqp);
		return rc;
	}
	qp->qpn = get_be32(e + 0x28) & 0xffffff;
	// The queue pair number sits above the low byte, leaving room for the segment count that
	// connectib_post_send ORs in.
	cqp->ctrl1 = uint32_t(qp->qpn) << 8;
	cqp->state = QP_RESET;
	qp->drv_priv = cqp;
	return 0;
}

// Issues one state command and leaves the recorded state and key to the caller. The two middle
// steps of the walk send no fields beyond the queue pair number.
static int qp_transition(connectib* cib, ib_device* ibdev, ib_queue_pair* qp, uint16_t opcode) {
	uint8_t* e = mbox_cmd(cib, opcode, 0x100);
	put_be32(e + 0x18, uint32_t(qp->qpn));
	uint8_t* m = mbox_data(cib);
	if (opcode == CIB_RST2INIT_QP) {
		put_be32(m + 0xb0, uint32_t(qp->qkey));
		m[0x0a] |= 0x18;
		m[0x23] = 0;
		m[0x45] = uint8_t(ibdev->port);
	} else if (opcode == CIB_RTS2RTS_QP) {
		// A running pair changes only what this mask names, so the key is sent together with its
		// flag.
		put_be32(m + 0x00, OPT_QKEY);
		put_be32(m + 0xb0, uint32_t(qp->qkey));
	}
	return mbox_post(cib);
}

// Takes the pair from wherever it stands up to RTS, or updates the key of one already there.
static int connectib_modify_qp(ib_device* ibdev, ib_queue_pair* qp) {
	connectib* cib = cib_of(ibdev);
	auto* cqp = static_cast<connectib_qp*>(qp->drv_priv);
	static const uint16_t walk[] = {CIB_RST2INIT_QP, CIB_INIT2RTR_QP, CIB_RTR2RTS_QP};
	// A running queue pair still takes a new Q_Key (IPoIB learns its key late).
	if (cqp->state == QP_RTS) {
		if (uint32_t(qp->qkey) == cqp->qkey)
			return 0;
		int rc = qp_transition(cib, ibdev, qp, CIB_RTS2RTS_QP);
		// The key is recorded only once the adapter has taken it, so after a failure the next call
		// sees a difference and tries again.
		if (rc == 0)
			cqp->qkey = uint32_t(qp->qkey);
		return rc;
	}
	// Reset, INIT and RTR each pick the command that leaves them. A failing step returns with the
	// state at the last success, and a later call resumes from there.
	while (cqp->state < QP_RTS) {
		int rc = qp_transition(cib, ibdev, qp, walk[cqp->state]);
		if (rc != 0)
			return rc;
		// The key travels only with the first step. If qp->qkey changes before an interrupted walk
		// resumes, this copy still shows what the adapter holds, and a call made once the pair is
		// running sends the new one.
		if (cqp->state == QP_RESET)
			cqp->qkey = uint32_t(qp->qkey);
		cqp->state++;
	}
	return 0;
}

// The order is reset, reap, destroy, free. Polling needs the pair whole, since complete_one goes
// through its drv_priv and GRH space.
static void connectib_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
	connectib* cib = cib_of(ibdev);
	auto* cqp = static_cast<connectib_qp*>(qp->drv_priv);
	// A pair that never left reset needs no command.
	if (cqp->state != QP_RESET && connectib_cmd_simple(cib, CIB_2RST_QP, 0, uint32_t(qp->qpn), nullptr) == 0)
		cqp->state = QP_RESET;
	// What finished before the reset is reaped before the queue goes.
	ib_poll_cq(ibdev, qp->recv.cq);
	// A queue shared by both directions has just been polled.
	if (qp->send.cq != qp->recv.cq)
		ib_poll_cq(ibdev, qp->send.cq);
	connectib_cmd_simple(cib, CIB_DESTROY_QP, 0, uint32_t(qp->qpn), nullptr);
	qp->qpn = 0;
	qp->drv_priv = nullptr;
	free_qp(cqp);
}

// ---- work requests ---------------------------------------------------------------------------

static int connectib_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* av, io_buffer* iobuf) {
	connectib* cib = cib_of(ibdev);
	auto* cqp = static_cast<connectib_qp*>(qp->drv_priv);
	ib_work_queue* wq = &qp->send;
	// next_idx runs on without wrapping to the queue size: with 8 entries, index 10 uses slot 2.
	unsigned long slot = wq->next_idx & (wq->num_wqes - 1);
	// A buffer still in the slot means the queue is full. Nothing has been changed yet, so the
	// caller keeps its buffer.
	if (wq->iobufs[slot])
		return ENOMEM_CONNECTIB;
	wq->iobufs[slot] = iobuf;
	uint8_t* w = cqp->send + slot * SEND_WQE_LEN;
	// The GID fields are written only when the address has one, so leftovers from the slot's last
	// use must be cleared.
	memset(w, 0, SEND_WQE_LEN);
	put_be32(w + 0x00, uint32_t(cqp->wqe_counter) << 8 | WQE_SEND);
	put_be32(w + 0x04, cqp->ctrl1 | WQE_SEGMENTS);
	w[0x0b] = 0x08; // a completion for every send
	put_be32(w + 0x10, uint32_t(av->qkey));
	put_be32(w + 0x18, uint32_t(av->qpn) | 0x80000000);
	// Rates 2 to 10 become 7 to 15 and everything else 0. Rate 3 with service level 1 gives 8 << 4
	// | 1, or 0x81.
	uint32_t rate = av->rate >= 2 && av->rate <= 10 ? av->rate + 5 : 0;
	w[0x1c] = uint8_t(rate << 4 | (av->sl & 0xf));
	w[0x1d] = uint8_t(ibdev->lid & 0x7f);
	put_be16(w + 0x1e, uint16_t(av->lid));
	if (av->gid_present) {
		put_be32(w + 0x2c, 1u << 30);
		memcpy(w + 0x30, &av->gid, 16);
	}
	put_be32(w + 0x40, uint32_t(iob_len(iobuf)));
	put_be32(w + 0x44, cib->mkey);
	put_be64(w + 0x48, virt_to_bus(iobuf->data));
	// The entry carries the count before this step: the third send is marked 4 and leaves the
	// counter at 6. complete_one expects the same 4 for index 2.
	cqp->wqe_counter = uint16_t(cqp->wqe_counter + 2);
	put_be16(cqp->doorbell + 6, cqp->wqe_counter);
	wq->next_idx++;
	// The entry and the doorbell record must be in memory before the register write tells the
	// adapter to fetch them.
	mb();
	uint64_t first;
	// The first eight bytes of the entry are already big-endian, so they are copied as they lie
	// and not converted.
	memcpy(&first, w, sizeof(first));
	cib->uar.write64((cqp->wqe_counter & 1) ? UAR_SEND_ODD : UAR_SEND_EVEN, first);
	return 0;
}

static int connectib_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
	connectib* cib = cib_of(ibdev);
	auto* cqp = static_cast<connectib_qp*>(qp->drv_priv);
	ib_work_queue* wq = &qp->recv;
	unsigned long slot = wq->next_idx & (wq->num_wqes - 1);
	if (wq->iobufs[slot])
		return ENOMEM_CONNECTIB;
	wq->iobufs[slot] = iobuf;
	uint8_t* w = cqp->recv + slot * RECV_WQE_LEN;
	memset(w, 0, RECV_WQE_LEN);
	// Each receive scatters into two places: 40 bytes of GRH into the slot's own space in the
	// page, then the packet into the caller's buffer.
	put_be32(w + 0x00, GRH_LEN);
	put_be32(w + 0x04, cib->mkey);
	put_be64(w + 0x08, virt_to_bus(cqp->grh + slot * GRH_LEN));
	// The data lands at the tail, where the completion extends the buffer from.
	put_be32(w + 0x10, uint32_t(iob_tailroom(iobuf)));
	put_be32(w + 0x14, cib->mkey);
	put_be64(w + 0x18, virt_to_bus(iobuf->tail));
	wq->next_idx++;
	// The doorbell record alone announces a receive, so the entry must be complete in memory
	// before the record changes.
	mb();
	put_be16(cqp->doorbell + 2, uint16_t(wq->next_idx));
	return 0;
}

// ---- completions and events ------------------------------------------------------------------

static void complete_one(ib_device* ibdev, ib_completion_queue* cq, const uint8_t* cqe, unsigned opcode) {
	unsigned long qpn = get_be32(cqe + 0x38) & 0xffffff;
	int is_send = opcode == OP_SEND || opcode == OP_SEND_ERROR;
	ib_work_queue* wq = ib_find_wq(cq, qpn, is_send);
	if (!wq) {
		// Completions that match no queue are counted and dropped; connectib_poll_cq still
		// consumes the entry.
		ibdev->stray_completions++;
		return;
	}
	ib_queue_pair* qp = wq->qp;
	auto* cqp = static_cast<connectib_qp*>(qp->drv_priv);
	// A queue completes in the order it was posted (sends count two basic blocks each).
	// A counter naming any other WQE is stale or wrong: the buffer it names may still be
	// the adapter's to write, or already completed and posted again.
	unsigned long oldest = wq->next_idx - wq->fill;
	// With next_idx 5 and fill 2 the oldest request is 3, so a receive must report 3 and a send 6.
	// Cutting the expected value to 16 bits keeps the match through wrap: send 32768 expects 0.
	uint16_t counter = get_be16(cqe + 0x3c);
	if (counter != uint16_t(is_send ? 2 * oldest : oldest)) {
		ibdev->stray_completions++;
		return;
	}
	unsigned long slot = oldest & (wq->num_wqes - 1);
	io_buffer* iobuf = ib_take_iob(ibdev, wq, slot);
	if (!iobuf)
		return;
	if (is_send) {
		ib_complete_send(ibdev, qp, iobuf, opcode == OP_SEND_ERROR ? EIO_CONNECTIB : 0);
		return;
	}
	ib_address_vector dest = {}, source = {};
	dest.qpn = qpn;
	// One word holds three fields: 0x12000011 means source queue pair 0x11, service level 2 and a
	// GRH present.
	uint32_t w18 = get_be32(cqe + 0x18);
	source.qpn = w18 & 0xffffff;
	source.lid = get_be16(cqe + 0x16);
	source.sl = (w18 >> 24) & 0xf;
	if ((w18 >> 28) & 3) {
		// The GRH space is indexed by the same slot as the receive entry, and is read here before
		// the slot can be posted again.
		const uint8_t* grh = cqp->grh + slot * GRH_LEN;
		dest.gid_present = source.gid_present = 1;
		memcpy(&source.gid, grh + 8, 16);
		memcpy(&dest.gid, grh + 24, 16);
	}
	// The count includes the 40-byte GRH entry; one that cannot be the posted buffer's is
	// an error, never a length.
	uint32_t count = get_be32(cqe + 0x2c);
	// The lower bound is tested first so the unsigned subtraction cannot wrap. A count of 296
	// means 256 bytes of data, which must fit the tailroom offered when the buffer was posted.
	if (opcode == OP_RECV_ERROR || count < GRH_LEN || count - GRH_LEN > iob_tailroom(iobuf)) {
		ib_complete_recv(ibdev, qp, &dest, &source, iobuf, EIO_CONNECTIB);
		return;
	}
	iob_put(iobuf, count - GRH_LEN);
	ib_complete_recv(ibdev, qp, &dest, &source, iobuf, 0);
}

static void connectib_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
	auto* ccq = static_cast<connectib_cq*>(cq->drv_priv);
	unsigned log_n = log2_exact(cq->num_cqes);
	// At most one trip round the queue per call, so a busy adapter cannot hold the caller here.
	for (uint32_t i = 0; i < cq->num_cqes; i++) {
		const uint8_t* cqe = ccq->buf + (cq->next_idx & (cq->num_cqes - 1)) * CQE_LEN;
		uint8_t last = cqe[0x3f];
		unsigned opcode = last >> 4;
		// The owner bit flips on each pass. With 8 entries, indexes 0 to 7 expect 0 and 8 to 15
		// expect 1, so an entry left from the previous pass is not taken again.
		if ((last & 1) != ((cq->next_idx >> log_n) & 1) || opcode == OP_INVALID)
			return;
		// The rest of the entry may be read only after its owner byte has shown it to be new.
		mb();
		complete_one(ibdev, cq, cqe, opcode);
		cq->next_idx++;
		// Written after the entry has been used, since it gives the slot back. The shift puts the
		// 24-bit index in the first four bytes of the big-endian record and zero in the other
		// four.
		put_be64(ccq->doorbell, uint64_t(cq->next_idx & 0xffffff) << 32);
	}
}

static void connectib_poll_eq(ib_device* ibdev) {
	connectib* cib = cib_of(ibdev);
	if (!cib->eq.buf)
		return;
	for (unsigned i = 0; i < EQ_ENTRIES; i++) {
		const uint8_t* eqe = cib->eq.buf + (cib->eq.cons & (EQ_ENTRIES - 1)) * EQE_LEN;
		// Same phase rule as the completion queue: events 0 to 7 carry owner bit 0, and 8 to 15
		// carry 1.
		if ((eqe[0x3f] & 1) != ((cib->eq.cons >> 3) & 1))
			return;
		mb();
		unsigned port = eqe[0x28] >> 4;
		uint8_t sub = eqe[0x03];
		if (eqe[0x01] == EVENT_PORT_CHANGE && port >= 1 && port <= cib->num_ports) {
			// Ports count from 1 in the event. The stack is told only for an open port, and only
			// after its state has been read afresh.
			ib_device* pdev = cib->port[port - 1];
			// A port that went down is news to the stack as much as one that came up.
			if (pdev && pdev->open_count &&
			    (sub == PORT_DOWN || sub == PORT_ACTIVE || sub == PORT_REREGISTER) &&
			    connectib_query_port(cib, pdev) == 0)
				ib_link_state_changed(pdev);
		}
		// Unrecognised events are consumed as well, so they cannot block the ones behind them.
		cib->eq.cons++;
		connectib_eq_doorbell(cib);
	}
}

// ---- open, close and multicast ---------------------------------------------------------------

static int connectib_ib_open(ib_device* ibdev) {
	connectib* cib = cib_of(ibdev);
	int rc = connectib_start(cib);
	if (rc != 0)
		return rc;
	// Counted only after the start succeeded, so a failed open needs no matching close.
	cib->open_count++;
	// A failed query does not fail the open; the link state is simply not announced.
	if (connectib_query_port(cib, ibdev) == 0)
		ib_link_state_changed(ibdev);
	return 0;
}

// The adapter serves both ports: it stops only when the last one closes.
static void connectib_ib_close(ib_device* ibdev) {
	connectib* cib = cib_of(ibdev);
	// The first test keeps a surplus close from wrapping the count below zero.
	if (cib->open_count && --cib->open_count == 0)
		connectib_stop(cib);
}

// Attach and detach differ only in opcode: the queue pair number goes in the command entry and the
// 16-byte GID in the mailbox.
static int mcast_cmd(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid, uint16_t opcode) {
	connectib* cib = cib_of(ibdev);
	uint8_t* e = mbox_cmd(cib, opcode, 0x20);
	put_be32(e + 0x18, uint32_t(qp->qpn));
	memcpy(mbox_data(cib), gid, 16);
	return mbox_post(cib);
}

static int connectib_mcast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
	if (!gid)
		return EFAULT_CONNECTIB;
	return mcast_cmd(ibdev, qp, gid, CIB_ATTACH_MCG);
}

static void connectib_mcast_detach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
	if (gid)
		mcast_cmd(ibdev, qp, gid, CIB_DETACH_MCG);
}

// The subnet manager's settings are the adapter's own business here.
static int connectib_set_port(ib_device* ibdev, ib_mad* mad) { return ibdev && mad ? 0 : EINVAL_CONNECTIB; }

const ib_device_operations connectib_ib_operations = {
	.create_cq = connectib_create_cq,
	.destroy_cq = connectib_destroy_cq,
	.create_qp = connectib_create_qp,
	.modify_qp = connectib_modify_qp,
	.destroy_qp = connectib_destroy_qp,
	.post_send = connectib_post_send,
	.post_recv = connectib_post_recv,
	.poll_cq = connectib_poll_cq,
	.poll_eq = connectib_poll_eq,
	.open = connectib_ib_open,
	.close = connectib_ib_close,
	.mcast_attach = connectib_mcast_attach,
	.mcast_detach = connectib_mcast_detach,
	.set_port_info = connectib_set_port,
	.set_pkey_table = connectib_set_port,
};

} // namespace tarn
