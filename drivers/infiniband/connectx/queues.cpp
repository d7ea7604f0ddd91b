// ConnectX queues: completion queues, queue pairs and their state walk, one send-WQE
// builder per queue-pair type, completion and event polling, IB port open and close,
// MADs through the firmware and the multicast group table.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/infiniband/connectx/hca.h"
#include "drivers/infiniband/mlx_queue.h"
#include "libc/string.h"
#include "net/infiniband/mad.h"
#include "net/infiniband/packet.h"
#include "support/endian.h"

namespace tarn {

namespace {

constexpr unsigned TO_RESET_OPMOD = 3;
constexpr size_t CQE_LEN = 32;
constexpr size_t EQE_LEN = 32;
// The ring behind hca->eq must hold this many entries, 256 bytes in all, because polling wraps on
// this count.
constexpr unsigned NUM_EQES = 8;
constexpr size_t SEND_WQE_LEN = 128;
// Room for two 16-byte segments: GRH and data where the queue pair has GRH buffers, otherwise data
// and one segment left invalid.
constexpr size_t RECV_WQE_LEN = 32;
constexpr size_t GRH_LEN = 40;
// Sits in byte 31 of completion and event entries alike. Its meaning alternates with each pass of
// the ring, so a fresh entry can be told from a stale one without clearing it.
constexpr uint8_t OWNER = 0x80;
constexpr uint8_t CQE_IS_SEND = 0x40;
constexpr uint8_t CQE_OPCODE_MASK = 0x1f;
constexpr uint8_t CQE_OPCODE_ERROR = 0x1e;
constexpr uint8_t CQE_OPCODE_RESIZE_ERROR = 0x1f;
constexpr uint32_t OPCODE_SEND = 0x0a;
constexpr uint32_t RECV_KEY_INVALID = 0x00000100;
// Bits 12 to 23 of a queue pair number are random and the low 12 bits carry qpn_base plus the
// slot. The mask in release_qpn is the complement of this one, and the two must change together.
constexpr uint32_t QPN_RANDOM_MASK = 0xfff000;
constexpr uint32_t EVENT_PORT_CHANGE = 9;
constexpr uint32_t EVENT_LINK_UP = 1u << 2;
constexpr uint32_t STATE_INIT = 1, STATE_RTR = 2, STATE_RTS = 3;
// The count fills the low 24 bits of its word; attach writes the upper 8 bits back as they were
// read.
constexpr uint32_t MCG_MEMBERS_MASK = 0xffffff;
// A group entry: member count at 0x04, the GID at 0x10, member QPNs in the 8 words from 0x20.
constexpr size_t MCG_ENTRY_LEN = 64, MCG_GID = 0x10, MCG_QPS = 0x20;
// (64 - 32) / 4 gives room for 8 queue pairs in a group.
constexpr uint32_t MCG_MAX_MEMBERS = (MCG_ENTRY_LEN - MCG_QPS) / 4;

struct mt25408_cq {
	uint8_t* entries;
	size_t len;
	mt25408_xlat xlat;
	// Lives in host memory: the context gives the adapter its bus address, and polling stores the
	// consumer count here.
	uint32_t* doorbell;
};

// The two rings and the GRH area are slices of the single allocation buf, so one translation
// covers them and only buf is freed.
struct mt25408_qp {
	uint8_t* buf;
	size_t buf_len;
	mt25408_xlat xlat;
	// A power of two larger than the caller's send.num_wqes; the owner bit is derived by using it
	// as a bit mask.
	uint32_t send_count;
	uint8_t* send_ring;
	size_t send_len;
	uint32_t send_doorbell;
	uint8_t* recv_ring;
	size_t recv_len;
	uint8_t* grh;
	size_t grh_len;
	uint32_t* recv_doorbell;
	// The last state the firmware accepted, which lets mt25408_modify_qp resume after a failed
	// step.
	uint32_t state;
};

mt25408* hca_of(ib_device* ibdev) { return ib_get_drvdata<mt25408>(ibdev); }

unsigned fls32(uint32_t x) { return mlx_fls(x); }

} // namespace

// ---- completion queues -----------------------------------------------------------------------

static int mt25408_create_cq(ib_device* ibdev, ib_completion_queue* cq) {
	// Claims a slot, allocates the doorbell and the ring, maps the ring and then hands it to the
	// adapter. The error labels undo these steps in reverse order, so a new step needs its label
	// at the matching place.
	mt25408* hca = hca_of(ibdev);
	int rc;
	int slot = mt25408_bitmap_alloc(hca->cq_inuse, MT25408_MAX_CQS, 1);
	if (slot < 0)
		return slot;
	cq->cqn = slot + hca->cap.reserved_cqs;
	auto* mcq = static_cast<mt25408_cq*>(zalloc(sizeof(mt25408_cq)));
	if (!mcq) {
		rc = ENOMEM_MT25408;
		goto err_record;
	}
	mcq->doorbell = static_cast<uint32_t*>(alloc_memblock(8, 8, 0));
	if (!mcq->doorbell) {
		rc = ENOMEM_MT25408;
		goto err_doorbell;
	}
	memset(mcq->doorbell, 0, 8);
	// num_cqes must be a power of two: the context takes its logarithm, and polling uses it as a
	// bit mask to find the ownership phase.
	mcq->len = size_t(cq->num_cqes) * CQE_LEN;
	mcq->entries = static_cast<uint8_t*>(alloc_memblock(mcq->len, CQE_LEN, 0));
	if (!mcq->entries) {
		rc = ENOMEM_MT25408;
		goto err_entries;
	}
	memset(mcq->entries, 0, mcq->len);
	// The first pass expects a clear owner bit, so entries start with it set; a ring left at zero
	// would read as full of completions.
	for (unsigned i = 0; i < cq->num_cqes; i++)
		mcq->entries[i * CQE_LEN + 31] = OWNER;
	rc = mt25408_alloc_xlat(hca, mcq->entries, mcq->len, &mcq->xlat);
	if (rc != 0)
		goto err_xlat;
	{
		uint8_t ctx[64] = {};
		uint64_t db = virt_to_bus(mcq->doorbell);
		put_be32(ctx + 0x00, 0x00000a00);
		// The masks here and on the doorbell lose nothing, because the ring is aligned to 32 bytes
		// and the doorbell to 8.
		put_be32(ctx + 0x08, mcq->xlat.page_offset & ~0x1fu);
		// For a power of two this is the base-2 logarithm: 64 entries give fls32(63) = 6.
		put_be32(ctx + 0x0c, fls32(cq->num_cqes - 1) << 24 | 0x80);
		put_be32(ctx + 0x14, hca->eq.eqn);
		put_be32(ctx + 0x1c, mcq->xlat.base & ~7u);
		put_be32(ctx + 0x38, static_cast<uint32_t>(db >> 32));
		put_be32(ctx + 0x3c, static_cast<uint32_t>(db) & ~7u);
		rc = mt25408_cmd(hca, &MT25408_SW2HW_CQ, 0, ctx, static_cast<uint32_t>(cq->cqn), nullptr);
	}
	if (rc != 0)
		goto err_sw2hw;
	cq->drv_priv = mcq;
	return 0;

err_sw2hw:
	mt25408_free_xlat(hca, &mcq->xlat);
err_xlat:
	free_memblock(mcq->entries, mcq->len);
err_entries:
	free_memblock(mcq->doorbell, 8);
err_doorbell:
	free(mcq);
err_record:
	mt25408_bitmap_free(hca->cq_inuse, slot, 1);
	return rc;
}

static void mt25408_destroy_cq(ib_device* ibdev, ib_completion_queue* cq) {
	mt25408* hca = hca_of(ibdev);
	auto* mcq = static_cast<mt25408_cq*>(cq->drv_priv);
	// Receives the 64 bytes that the command table lists as output; the content is not used.
	uint8_t out[64];
	// Memory the hardware did not give back stays allocated.
	if (mt25408_cmd(hca, &MT25408_HW2SW_CQ, 0, nullptr, static_cast<uint32_t>(cq->cqn), out) != 0)
		return;
	mt25408_free_xlat(hca, &mcq->xlat);
	free_memblock(mcq->entries, mcq->len);
	free_memblock(mcq->doorbell, 8);
	free(mcq);
	// Given back last, and not at all if the command failed, so a number the adapter may still use
	// is not handed out again.
	mt25408_bitmap_free(hca->cq_inuse, static_cast<unsigned>(cq->cqn - hca->cap.reserved_cqs), 1);
	cq->drv_priv = nullptr;
}

// ---- queue pairs -----------------------------------------------------------------------------

static uint32_t service_type(ib_queue_pair_type type) {
	// SMI, GSI and Ethernet queue pairs all take the default value.
	switch (type) {
	case IB_QPT_UD:
		return 3;
	case IB_QPT_RC:
		return 0;
	default:
		return 7;
	}
}

static void release_qpn(mt25408* hca, ib_queue_pair* qp) {
	// Undoes the numbering of mt25408_create_qp. With qpn_base 0x40, number 0xabc043 masks to
	// 0x043 and gives slot 3. This holds while qpn_base plus the slot stays below 0x1000. SMI and
	// GSI queue pairs have fixed numbers and hold no slot.
	if (qp->type != IB_QPT_SMI && qp->type != IB_QPT_GSI)
		mt25408_bitmap_free(hca->qp_inuse, static_cast<unsigned>((qp->qpn & 0xff000fff) - hca->qpn_base), 1);
}

static int mt25408_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
	// Numbers the queue pair, lays out one buffer for both rings and moves the pair from reset to
	// INIT. It cannot send until mt25408_modify_qp has taken it to RTS.
	mt25408* hca = hca_of(ibdev);
	int rc;
	mt25408_qp* mqp;
	switch (qp->type) {
	case IB_QPT_SMI:
		qp->qpn = hca->special_qpn_base + ibdev->port - 1;
		break;
	case IB_QPT_GSI:
		qp->qpn = hca->special_qpn_base + ibdev->port - 1 + 2;
		break;
	case IB_QPT_UD:
	case IB_QPT_RC:
	case IB_QPT_ETH: {
		int slot = mt25408_bitmap_alloc(hca->qp_inuse, MT25408_MAX_QPS, 1);
		if (slot < 0)
			return slot;
		// The random bits mean that a reused slot usually comes back under a different number, so
		// a number must be compared whole and not by its slot.
		qp->qpn = (uint32_t(random()) & QPN_RANDOM_MASK) | (hca->qpn_base + slot);
		break;
	}
	default:
		return ENOTSUP_MT25408;
	}

	mqp = static_cast<mt25408_qp*>(zalloc(sizeof(mt25408_qp)));
	if (!mqp) {
		rc = ENOMEM_MT25408;
		goto err_record;
	}
	mqp->recv_doorbell = static_cast<uint32_t*>(alloc_memblock(4, 4, 0));
	if (!mqp->recv_doorbell) {
		rc = ENOMEM_MT25408;
		goto err_doorbell;
	}
	*mqp->recv_doorbell = 0;
	// For 8 requested WQEs, fls32(24) = 5 gives a ring of 32. The result always exceeds num_wqes +
	// 16, so even with every slot outstanding more than 16 entries stay free.
	mqp->send_count = 1u << fls32(qp->send.num_wqes + 16);
	mqp->send_len = size_t(mqp->send_count) * SEND_WQE_LEN;
	mqp->recv_len = size_t(qp->recv.num_wqes) * RECV_WQE_LEN;
	// One 40-byte area for each receive WQE, found by the same slot number.
	mqp->grh_len = mlx_has_grh_buffer(qp->type) ? size_t(qp->recv.num_wqes) * GRH_LEN : 0;
	mqp->buf_len = mqp->send_len + mqp->recv_len + mqp->grh_len;
	// The alignment is that of the larger stride. The send ring's length is a multiple of 128, so
	// the receive ring behind it is aligned as well.
	mqp->buf = static_cast<uint8_t*>(alloc_memblock(mqp->buf_len, SEND_WQE_LEN, 0));
	if (!mqp->buf) {
		rc = ENOMEM_MT25408;
		goto err_buf;
	}
	mqp->send_ring = mqp->buf;
	mqp->recv_ring = mqp->buf + mqp->send_len;
	mqp->grh = mqp->grh_len ? mqp->recv_ring + mqp->recv_len : nullptr;
	mqp->send_doorbell = MT25408_SEND_DOORBELL;
	// All ones sets the owner bit in the first word of each entry. The first pass posts with owner
	// 0, so entries not yet posted do not look ready.
	memset(mqp->send_ring, 0xff, mqp->send_len);
	memset(mqp->recv_ring, 0, mqp->recv_len + mqp->grh_len);
	// Marks both segments of each receive WQE invalid. Posting overwrites the segments it uses, so
	// without GRH buffers the second one keeps this key.
	for (unsigned i = 0; i < 2 * qp->recv.num_wqes; i++)
		put_be32(mqp->recv_ring + i * 16 + 4, RECV_KEY_INVALID);
	rc = mt25408_alloc_xlat(hca, mqp->buf, mqp->buf_len, &mqp->xlat);
	if (rc != 0)
		goto err_xlat;
	{
		uint8_t ctx[512] = {};
		uint64_t db = virt_to_bus(mqp->recv_doorbell);
		put_be32(ctx + 0x08, service_type(qp->type) << 16 | 0x1800);
		put_be32(ctx + 0x0c, 0x00123456);
		// Both ring sizes go in as logarithms. send_count is a power of two by construction, but
		// recv.num_wqes has to be one already: 12 would be announced as 16 with only 12 entries
		// allocated.
		put_be32(ctx + 0x10,
			 fls32(qp->recv.num_wqes - 1) << 19 | 1u << 16 | fls32(mqp->send_count - 1) << 11 | 3u << 8);
		put_be32(ctx + 0x14, 0x00000080);
		put_be32(ctx + 0x84, static_cast<uint32_t>(qp->send.cq->cqn));
		put_be32(ctx + 0x98, (mqp->xlat.page_offset & ~0x3fu) | 0xe000);
		put_be32(ctx + 0xa4, static_cast<uint32_t>(qp->recv.cq->cqn));
		put_be32(ctx + 0xa8, static_cast<uint32_t>(db >> 32));
		put_be32(ctx + 0xac, static_cast<uint32_t>(db) & ~3u);
		put_be32(ctx + 0xd4, mqp->xlat.base & ~7u);
		rc = mt25408_cmd(hca, &MT25408_RST2INIT_QP, 0, ctx, static_cast<uint32_t>(qp->qpn), nullptr);
	}
	if (rc != 0)
		goto err_init;
	mqp->state = STATE_INIT;
	qp->drv_priv = mqp;
	return 0;

err_init:
	mt25408_free_xlat(hca, &mqp->xlat);
err_xlat:
	free_memblock(mqp->buf, mqp->buf_len);
err_buf:
	free_memblock(mqp->recv_doorbell, 4);
err_doorbell:
	free(mqp);
err_record:
	// Correct for SMI and GSI queue pairs too, since release_qpn skips them.
	release_qpn(hca, qp);
	return rc;
}

static int mt25408_modify_qp(ib_device* ibdev, ib_queue_pair* qp) {
	// Walks the queue pair to RTS with one command for each transition, and records a state only
	// after the firmware accepted it. On a pair already at RTS only the last command runs, which
	// sets the queue key again. The peer address and both sequence numbers are read during the
	// walk alone, so changing them later has no effect here.
	mt25408* hca = hca_of(ibdev);
	auto* mqp = static_cast<mt25408_qp*>(qp->drv_priv);
	uint8_t ctx[512];
	int rc;
	uint32_t qpn = static_cast<uint32_t>(qp->qpn);
	if (mqp->state < STATE_RTR) {
		memset(ctx, 0, sizeof(ctx));
		put_be32(ctx + 0x10, qp->type == IB_QPT_ETH ? 0xff000000 : 0x9f000000);
		put_be32(ctx + 0x1c, static_cast<uint32_t>(qp->av.qpn));
		put_be32(ctx + 0x24, qp->av.lid);
		put_be32(ctx + 0x28, mlx_static_rate(&qp->av) << 8);
		memcpy(ctx + 0x30, &qp->av.gid, 16);
		uint32_t path = qp->type == IB_QPT_SMI ? ((ibdev->port - 1) << 6 | 0x3f) : 0x83;
		put_be32(ctx + 0x40, path << 24);
		put_be32(ctx + 0x9c, qp->recv.psn);
		rc = mt25408_cmd(hca, &MT25408_INIT2RTR_QP, 0, ctx, qpn, nullptr);
		if (rc != 0)
			return rc;
		mqp->state = STATE_RTR;
	}
	if (mqp->state < STATE_RTS) {
		// Cleared again so that no field of the previous transition is carried into this one.
		memset(ctx, 0, sizeof(ctx));
		put_be32(ctx + 0x28, 0x70000000);
		put_be32(ctx + 0x78, 0x0007e000);
		put_be32(ctx + 0x80, qp->send.psn);
		rc = mt25408_cmd(hca, &MT25408_RTR2RTS_QP, 0, ctx, qpn, nullptr);
		if (rc != 0)
			return rc;
		mqp->state = STATE_RTS;
	}
	memset(ctx, 0, sizeof(ctx));
	put_be32(ctx + 0x00, 0x00000020);
	put_be32(ctx + 0xb0, static_cast<uint32_t>(qp->qkey));
	return mt25408_cmd(hca, &MT25408_RTS2RTS_QP, 0, ctx, qpn, nullptr);
}

static void mt25408_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
	mt25408* hca = hca_of(ibdev);
	auto* mqp = static_cast<mt25408_qp*>(qp->drv_priv);
	// Until the reset succeeds the adapter may still use the rings, so on failure the memory, the
	// translation and the number all stay taken.
	if (mt25408_cmd(hca, &MT25408_2RST_QP, TO_RESET_OPMOD, nullptr, static_cast<uint32_t>(qp->qpn), nullptr) != 0)
		return;
	mt25408_free_xlat(hca, &mqp->xlat);
	free_memblock(mqp->buf, mqp->buf_len);
	free_memblock(mqp->recv_doorbell, 4);
	free(mqp);
	release_qpn(hca, qp);
	qp->drv_priv = nullptr;
}

// ---- work requests ---------------------------------------------------------------------------

// Each builder fills a cleared WQE past its first word and returns the opcode, or an error.
static int build_data(uint32_t flags, mt25408* hca, uint8_t* wqe, io_buffer* iobuf) {
	// The size counts 16-byte units: 16 bytes of control and a data segment ending at 0x20 make 2.
	put_be32(wqe + 0x04, 2);
	put_be32(wqe + 0x08, flags);
	mlx_put_seg(wqe + 0x10, static_cast<uint32_t>(iob_len(iobuf)), hca->lkey, virt_to_bus(iobuf->data));
	return OPCODE_SEND;
}

static int build_ud(mt25408* hca, ib_device* ibdev, ib_queue_pair*, const ib_address_vector* av, uint8_t* wqe,
		    io_buffer* iobuf) {
	// The data segment at 0x40 ends at 0x50, which is 80 bytes or 5 units; the address fields fill
	// the space from 0x10 to 0x40.
	put_be32(wqe + 0x04, 5);
	put_be32(wqe + 0x08, 0x0000000c);
	put_be32(wqe + 0x10, ibdev->port << 24 | 0x123456);
	put_be32(wqe + 0x14, (av->gid_present ? 1u : 0u) << 23 | av->lid);
	put_be32(wqe + 0x18, mlx_static_rate(av) << 8);
	put_be32(wqe + 0x1c, av->sl << 28);
	// Copied whether or not the address has a GID; bit 23 of the word at 0x14 carries gid_present.
	memcpy(wqe + 0x20, &av->gid, 16);
	put_be32(wqe + 0x30, static_cast<uint32_t>(av->qpn));
	put_be32(wqe + 0x34, static_cast<uint32_t>(av->qkey));
	mlx_put_seg(wqe + 0x40, static_cast<uint32_t>(iob_len(iobuf)), hca->lkey, virt_to_bus(iobuf->data));
	return OPCODE_SEND;
}

static int build_mgmt(mt25408* hca, ib_device* ibdev, ib_queue_pair* qp, const ib_address_vector* av, uint8_t* wqe,
		      io_buffer* iobuf) {
	// An error here ends mt25408_post_send before the slot or the index changes.
	int rc = mlx_build_mgmt(ibdev, qp, av, wqe, iobuf, hca->lkey, 0x0c);
	if (rc != 0)
		return rc;
	put_be32(wqe + 0x04, 3);
	return OPCODE_SEND;
}

static int mt25408_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* av, io_buffer* iobuf) {
	mt25408* hca = hca_of(ibdev);
	auto* mqp = static_cast<mt25408_qp*>(qp->drv_priv);
	ib_work_queue* wq = &qp->send;
	// A slot that still holds a buffer has not been completed yet, so the queue is full. The new
	// buffer is not stored and stays with the caller.
	unsigned long slot = wq->next_idx % wq->num_wqes;
	if (wq->iobufs[slot])
		return ENOBUFS_MT25408;
	// One running count feeds two rings of different size. With 8 slots and 32 WQEs, next_idx 42
	// gives slot 2, WQE 10 and owner 1, because 42 has the bit for 32 set.
	unsigned long index = wq->next_idx % mqp->send_count;
	uint32_t owner = (wq->next_idx & mqp->send_count) ? 1 : 0;
	uint8_t* wqe = mqp->send_ring + index * SEND_WQE_LEN;
	// Leaves the first word alone, since it still holds the old owner bit and a WQE that fails to
	// build must not appear posted.
	memset(wqe + 4, 0, SEND_WQE_LEN - 4);
	int opcode;
	switch (qp->type) {
	case IB_QPT_SMI:
	case IB_QPT_GSI:
		opcode = build_mgmt(hca, ibdev, qp, av, wqe, iobuf);
		break;
	case IB_QPT_UD:
		opcode = build_ud(hca, ibdev, qp, av, wqe, iobuf);
		break;
	case IB_QPT_RC:
		opcode = build_data(0x0000000c, hca, wqe, iobuf);
		break;
	default:
		opcode = build_data(0x0000000e, hca, wqe, iobuf);
		break;
	}
	// A WQE that could not be built is never handed over; the slot stays free.
	if (opcode < 0)
		return opcode;
	wq->iobufs[slot] = iobuf;
	put_be32(wqe, static_cast<uint32_t>(opcode) | owner << 31);
	// The number goes in the upper 24 bits, byte-swapped: 0x000043 becomes 0x00004300 and is
	// written as 0x00430000.
	hca->doorbells.write32(mqp->send_doorbell, bswap_32(static_cast<uint32_t>(qp->qpn) << 8));
	wq->next_idx++;
	return 0;
}

static int mt25408_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
	mt25408* hca = hca_of(ibdev);
	auto* mqp = static_cast<mt25408_qp*>(qp->drv_priv);
	ib_work_queue* wq = &qp->recv;
	// Unlike the send ring, this ring has exactly num_wqes entries, so one slot number serves the
	// buffer, the WQE and the GRH area.
	unsigned long slot = wq->next_idx % wq->num_wqes;
	if (wq->iobufs[slot])
		return ENOBUFS_MT25408;
	uint8_t* wqe = mqp->recv_ring + slot * RECV_WQE_LEN;
	wq->iobufs[slot] = iobuf;
	uint8_t* data = wqe;
	// The first 40 bytes of a message go to the slot's own GRH area, so the packet itself starts
	// at the buffer's tail.
	if (mqp->grh) {
		mlx_put_seg(wqe, GRH_LEN, hca->lkey, virt_to_bus(mqp->grh + slot * GRH_LEN));
		data = wqe + 16;
	}
	// Offers all the room behind the tail; complete_one checks the received count against the same
	// room.
	mlx_put_seg(data, static_cast<uint32_t>(iob_tailroom(iobuf)), hca->lkey, virt_to_bus(iobuf->tail));
	wq->next_idx++;
	// The doorbell takes the running count of posted WQEs, not a slot, and it wraps from 65535 to
	// 0.
	put_be32(mqp->recv_doorbell, static_cast<uint32_t>(wq->next_idx & 0xffff));
	return 0;
}

// ---- completions -----------------------------------------------------------------------------

static void complete_one(ib_device* ibdev, ib_completion_queue* cq, const uint8_t* cqe) {
	// Turns one completion entry into a send or receive callback. Once the buffer is taken from
	// its slot, each path below hands it on exactly once, with an error or with 0; a new path must
	// do the same or the buffer is lost.
	unsigned long qpn = get_be32(cqe) & 0xffffff;
	int is_send = (cqe[31] & CQE_IS_SEND) ? 1 : 0;
	// Number and direction are both needed, as the two work queues of a pair can share one
	// completion queue.
	ib_work_queue* wq = ib_find_wq(cq, qpn, is_send);
	if (!wq) {
		ibdev->stray_completions++;
		return;
	}
	ib_queue_pair* qp = wq->qp;
	auto* mqp = static_cast<mt25408_qp*>(qp->drv_priv);
	// The entry carries a 16-bit count of posted WQEs, so the remainder gives the slot used when
	// posting: 42 with 8 slots is slot 2. This survives the wrap at 65536 only if num_wqes divides
	// it.
	unsigned long slot = get_be16(cqe + 0x18) % wq->num_wqes;
	// Emptying the slot is what lets it be posted again. If the slot held no buffer there is
	// nothing to complete.
	io_buffer* iobuf = ib_take_iob(ibdev, wq, slot);
	if (!iobuf)
		return;
	uint8_t opcode = cqe[31] & CQE_OPCODE_MASK;
	bool failed = opcode == CQE_OPCODE_ERROR || opcode == CQE_OPCODE_RESIZE_ERROR;
	if (is_send) {
		ib_complete_send(ibdev, qp, iobuf, failed ? EIO_MT25408 : 0);
		return;
	}
	ib_address_vector dest = {}, source = {};
	dest.qpn = qpn;
	if (failed) {
		ib_complete_recv(ibdev, qp, &dest, &source, iobuf, EIO_MT25408);
		return;
	}
	size_t len = get_be32(cqe + 0x14);
	switch (qp->type) {
	case IB_QPT_RC:
		// The peer of a connected queue pair is fixed, so its address comes from the pair and not
		// from the entry.
		source = qp->av;
		break;
	case IB_QPT_SMI:
	case IB_QPT_GSI:
	case IB_QPT_UD: {
		// The count includes the 40-byte GRH scatter entry.
		if (len < GRH_LEN) {
			ib_complete_recv(ibdev, qp, &dest, &source, iobuf, EIO_MT25408);
			return;
		}
		// A count of 296 therefore means 256 bytes in the buffer.
		len -= GRH_LEN;
		const uint8_t* grh = mqp->grh + slot * GRH_LEN;
		uint32_t w8 = get_be32(cqe + 0x08), w12 = get_be32(cqe + 0x0c);
		source.qpn = w8 & 0xffffff;
		source.lid = w12 & 0xffff;
		source.sl = w12 >> 28;
		dest.gid_present = source.gid_present = w8 >> 31;
		// A GRH holds the source GID at byte 8 and the destination GID at byte 24. Both are copied
		// even when no GRH arrived, so readers must look at gid_present first.
		memcpy(&dest.gid, grh + 24, 16);
		memcpy(&source.gid, grh + 8, 16);
		break;
	}
	case IB_QPT_ETH:
		source.vlan_present = (get_be32(cqe) >> 29) & 3;
		source.vlan = (get_be32(cqe + 0x0c) >> 16) & 0xfff;
		break;
	default:
		ib_complete_recv(ibdev, qp, &dest, &source, iobuf, EIO_MT25408);
		return;
	}
	// A count beyond the posted room would run the buffer past its end.
	if (len > iob_tailroom(iobuf)) {
		ib_complete_recv(ibdev, qp, &dest, &source, iobuf, EIO_MT25408);
		return;
	}
	iob_put(iobuf, len);
	ib_complete_recv(ibdev, qp, &dest, &source, iobuf, 0);
}

static void mt25408_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
	auto* mcq = static_cast<mt25408_cq*>(cq->drv_priv);
	// At most one pass of the ring: an adapter that keeps handing entries cannot hold
	// the poll, and what it hands meanwhile waits for the next one.
	for (unsigned n = 0; n < cq->num_cqes; n++) {
		const uint8_t* cqe = mcq->entries + (cq->next_idx % cq->num_cqes) * CQE_LEN;
		// With 64 entries, counts 0 to 63 expect a clear owner bit and 64 to 127 a set one. Any
		// other value means the adapter has not written the entry in this pass.
		uint8_t expect = (cq->next_idx & cq->num_cqes) ? OWNER : 0;
		if ((cqe[31] & OWNER) != expect)
			return;
		complete_one(ibdev, cq, cqe);
		cq->next_idx++;
		// The adapter may reuse an entry once it is counted here, so the update has to follow
		// complete_one, which still reads the entry.
		put_be32(mcq->doorbell, static_cast<uint32_t>(cq->next_idx & 0xffffff));
	}
}

static void mt25408_poll_eq(ib_device* ibdev) {
	// Both ports share the one event ring, so a poll through either device can consume and
	// dispatch events of the other port.
	mt25408* hca = hca_of(ibdev);
	mt25408_eq* eq = &hca->eq;
	// While the link is down, every poll re-reads the port through the firmware.
	if (ibdev->open_count && ibdev->port_state == IB_PORT_STATE_DOWN)
		ib_smc_update(ibdev, mt25408_mad);
	if (!eq->entries)
		return;
	for (unsigned n = 0; n < NUM_EQES; n++) { // one pass, as for completions
		const uint8_t* eqe = eq->entries + (eq->cons % NUM_EQES) * EQE_LEN;
		// Count 13 is slot 5 of the second pass, 13 / 8 = 1, and so expects the owner bit set.
		uint8_t expect = ((eq->cons / NUM_EQES) & 1) ? OWNER : 0;
		if ((eqe[31] & OWNER) != expect)
			return;
		uint32_t w0 = get_be32(eqe);
		// The field is two bits wide and can read 0 or 3, hence the range check before it indexes
		// hca->port.
		unsigned port = (get_be32(eqe + 0x0c) >> 28) & 3;
		if (((w0 >> 16) & 0xff) == EVENT_PORT_CHANGE && port >= 1 && port <= hca->num_ports)
			hca->port[port - 1].type->state_change(hca, port, (w0 & EVENT_LINK_UP) ? 1 : 0);
		// Events of other kinds are consumed too, without action; leaving one in place would stall
		// the ring.
		eq->cons++;
		hca->doorbells.write32(eq->doorbell, bswap_32(static_cast<uint32_t>(eq->cons & 0xffffff)));
	}
}

// ---- ports, MADs and multicast ---------------------------------------------------------------

int mt25408_mad(ib_device* ibdev, union ib_mad* mad) {
	return mlx_mad_ifc(&hca_of(ibdev)->hcr, &MT25408_MAD_IFC, ibdev->port, mad, sizeof(*mad));
}

static int mt25408_ib_open(ib_device* ibdev) {
	// The shared adapter is opened first, as the port commands need it. If either of them fails,
	// mt25408_close balances that open.
	mt25408* hca = hca_of(ibdev);
	int rc = mt25408_open(hca);
	if (rc != 0)
		return rc;
	uint8_t set[1024] = {};
	put_be32(set + 0x00, 0x10784012);
	put_be32(set + 0x28, 0x00010001);
	put_be32(set + 0x70, 0x00000010);
	rc = mt25408_cmd(hca, &MT25408_SET_PORT, 0, set, ibdev->port, nullptr);
	if (rc == 0)
		rc = mt25408_cmd(hca, &MT25408_INIT_PORT, 0, nullptr, ibdev->port, nullptr);
	if (rc != 0) {
		mt25408_close(hca);
		return rc;
	}
	// The result is not passed on: opening succeeds even without a link, and mt25408_poll_eq
	// repeats the query while the port reads as down.
	ib_smc_update(ibdev, mt25408_mad);
	return 0;
}

static void mt25408_ib_close(ib_device* ibdev) {
	mt25408* hca = hca_of(ibdev);
	// Sent while the adapter is still open. A failure is ignored so that the open is balanced in
	// any case.
	mt25408_cmd(hca, &MT25408_CLOSE_PORT, 0, nullptr, ibdev->port, nullptr);
	mt25408_close(hca);
}

// One group per hash index; its entry lists every queue pair of the adapter in it, so
// both ports of an adapter can join the same group.
static int mt25408_mcast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
	mt25408* hca = hca_of(ibdev);
	uint32_t index;
	uint8_t entry[MCG_ENTRY_LEN];
	int rc = mlx_mcg_read(&hca->hcr, &MT25408_MGID_HASH, &MT25408_READ_MCG, gid, &index, entry);
	if (rc != 0)
		return rc;
	uint32_t members = get_be32(entry + 4) & MCG_MEMBERS_MASK;
	// A larger count would carry the loop below past the end of the 64-byte entry.
	if (members > MCG_MAX_MEMBERS)
		return EIO_MT25408;
	// Members under a different GID mean that two groups hash to the same index. Entries are not
	// chained here, so the second group is refused. An entry without members is free, whatever GID
	// it holds.
	if (members && memcmp(entry + MCG_GID, gid, sizeof(*gid)) != 0)
		return EBUSY_MT25408;
	// Joining twice succeeds and adds nothing, so a single detach undoes both.
	for (uint32_t i = 0; i < members; i++) {
		if ((get_be32(entry + MCG_QPS + 4 * i) & 0xffffff) == qp->qpn)
			return 0;
	}
	if (members == MCG_MAX_MEMBERS)
		return ENOBUFS_MT25408;
	put_be32(entry + 4, (get_be32(entry + 4) & ~MCG_MEMBERS_MASK) | (members + 1));
	memcpy(entry + MCG_GID, gid, sizeof(*gid));
	// With 3 members present, the new number goes to 0x20 + 12 = 0x2c.
	put_be32(entry + MCG_QPS + 4 * members, static_cast<uint32_t>(qp->qpn));
	return mt25408_cmd(hca, &MT25408_WRITE_MCG, 0, entry, index, nullptr);
}

// Takes the queue pair out of its group's entry; the last one out empties the entry.
static void mt25408_mcast_detach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
	mt25408* hca = hca_of(ibdev);
	uint32_t index;
	uint8_t entry[MCG_ENTRY_LEN];
	// Nothing can be reported to the caller, so a failed read or another group's entry simply
	// leaves the table as it is.
	if (mlx_mcg_read(&hca->hcr, &MT25408_MGID_HASH, &MT25408_READ_MCG, gid, &index, entry) != 0 ||
	    memcmp(entry + MCG_GID, gid, sizeof(*gid)) != 0)
		return;
	uint32_t members = get_be32(entry + 4) & MCG_MEMBERS_MASK;
	// Clamped where attach gives up, so a queue pair can still be taken out of an entry with a bad
	// count.
	if (members > MCG_MAX_MEMBERS)
		members = MCG_MAX_MEMBERS;
	uint32_t kept = 0;
	// Packs the remaining members to the front. kept never passes i, so each word is read before
	// it can be overwritten. If the second of three leaves, the third moves to 0x24 and the words
	// from 0x28 on are cleared.
	for (uint32_t i = 0; i < members; i++) {
		uint32_t qpn = get_be32(entry + MCG_QPS + 4 * i);
		if ((qpn & 0xffffff) != qp->qpn)
			put_be32(entry + MCG_QPS + 4 * kept++, qpn);
	}
	memset(entry + MCG_QPS + 4 * kept, 0, 4 * (MCG_MAX_MEMBERS - kept));
	if (kept == 0)
		memset(entry, 0, sizeof(entry));
	else
		put_be32(entry + 4, (get_be32(entry + 4) & ~MCG_MEMBERS_MASK) | kept);
	mt25408_cmd(hca, &MT25408_WRITE_MCG, 0, entry, index, nullptr);
}

static int mt25408_inform_sma(ib_device* ibdev, union ib_mad* mad) {
	// Serves port information and partition key changes alike: the firmware applies the MAD, then
	// the device's state is read back so that it matches.
	int rc = mt25408_mad(ibdev, mad);
	if (rc != 0)
		return rc;
	return ib_smc_update(ibdev, mt25408_mad);
}

const ib_device_operations mt25408_ib_operations = {
	.create_cq = mt25408_create_cq,
	.destroy_cq = mt25408_destroy_cq,
	.create_qp = mt25408_create_qp,
	.modify_qp = mt25408_modify_qp,
	.destroy_qp = mt25408_destroy_qp,
	.post_send = mt25408_post_send,
	.post_recv = mt25408_post_recv,
	.poll_cq = mt25408_poll_cq,
	.poll_eq = mt25408_poll_eq,
	.open = mt25408_ib_open,
	.close = mt25408_ib_close,
	.mcast_attach = mt25408_mcast_attach,
	.mcast_detach = mt25408_mcast_detach,
	.set_port_info = mt25408_inform_sma,
	.set_pkey_table = mt25408_inform_sma,
};

static int mt25408_ib_register(mt25408* hca, unsigned port) {
	ib_device* ibdev = hca->port[port - 1].ibdev;
	// Runs before registration, so a device whose port cannot be queried is never registered. The
	// firmware must already be answering MADs at this point.
	int rc = ib_smc_init(ibdev, mt25408_mad);
	if (rc != 0)
		return rc;
	return register_ibdev(ibdev);
}

static void mt25408_ib_state_change(mt25408* hca, unsigned port, int) {
	// Queries the port again instead of relying on the event's up or down flag, so the state comes
	// from the same source as in open and polling.
	ib_smc_update(hca->port[port - 1].ibdev, mt25408_mad);
}

static void mt25408_ib_unregister(mt25408* hca, unsigned port) { unregister_ibdev(hca->port[port - 1].ibdev); }

const mt25408_port_type mt25408_ib_port_type = {
	.register_port = mt25408_ib_register,
	.state_change = mt25408_ib_state_change,
	.unregister_port = mt25408_ib_unregister,
};

} // namespace tarn
