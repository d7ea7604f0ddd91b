// InfiniHost III queues: completion queues, queue pairs and their state walk, send and
// receive rings linked through next-WQE words, doorbell records, completion and event
// polling, port open and close, MADs through the firmware and the multicast table.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/infiniband/infinihost/hca.h"
#include "drivers/infiniband/mlx_queue.h"
#include "libc/string.h"
#include "net/infiniband/mad.h"
#include "net/infiniband/packet.h"
#include "support/endian.h"

namespace tarn {

namespace {

// Doorbell records are shared out from both ends of one 512-entry table: CQ arm records take 0 to
// 7, send records grow up from 8, receive records grow down from 503, and CQ consumer records fill
// 504 to 511. Raising the CQ or QP limits moves these ranges towards each other, so the
// first-index constants must change with them.
constexpr unsigned TO_RESET_OPMOD = 3;
constexpr size_t CQE_LEN = 32;
constexpr size_t EQE_LEN = 32;
constexpr unsigned NUM_EQES = 4;
constexpr size_t SEND_WQE_LEN = 128;
constexpr size_t RECV_WQE_LEN = 64;
constexpr size_t GRH_LEN = 40;
constexpr uint8_t HW_OWNED = 0x80;
// Written big-endian at offset 0x1c of a 32-byte entry, this puts 0x80 in byte 31, the same byte
// and bit that the pollers test with HW_OWNED.
constexpr uint32_t GIVE_TO_HW = 0x00000080;
constexpr uint8_t CQE_RECV_ERROR = 0xfe;
constexpr uint8_t CQE_SEND_ERROR = 0xff;
constexpr uint32_t CQE_IS_SEND = 1u << 23;
constexpr uint32_t OPCODE_SEND = 0x0a;
constexpr uint32_t NEXT_VALID = 0x80;
constexpr uint32_t RECV_NEXT_WORD1 = 0x00000002;
constexpr uint32_t RECV_KEY_INVALID = 0x00000100;
// Ring entries are at least 64 bytes long and aligned to their size, so the low six address bits
// are zero. The next-WQE word reuses them: post_send puts the opcode in the low five.
constexpr uint32_t WQE_ADDR_MASK = ~0x3fu;
constexpr uint32_t QPN_RANDOM_MASK = 0xfff000;
constexpr uint32_t SEND_DOORBELL = 0x10;
constexpr uint32_t SEND_DOORBELL_QPN = 0x14;
constexpr uint32_t EVENT_PORT_CHANGE = 9;
constexpr uint32_t STATE_INIT = 1, STATE_RTR = 2, STATE_RTS = 3;
constexpr uint32_t MCG_VALID = 0x80000000u;
constexpr size_t MCG_ENTRY_LEN = 64, MCG_GID = 0x10, MCG_QPS = 0x20;
// (64 - 32) / 4 leaves room for eight member words after the group's GID.
constexpr unsigned MCG_MAX_MEMBERS = (MCG_ENTRY_LEN - MCG_QPS) / 4;
constexpr unsigned DBREC_SEND_FIRST = 8;
constexpr unsigned DBREC_RECV_FIRST = 503;
constexpr unsigned DBREC_CQ_CI_FIRST = 511;

// Driver state behind cq->drv_priv. The two record fields are indexes into the doorbell record
// table, not addresses; len is kept because free_memblock needs the size back.
struct mt25218_cq {
	uint32_t ci_record;
	uint32_t arm_record;
	uint8_t* entries;
	size_t len;
};

// Driver state behind qp->drv_priv, with both rings, their doorbell record indexes and the point
// reached in the state walk.
struct mt25218_qp {
	uint32_t send_record;
	uint8_t* send_ring;
	size_t send_len;
	uint32_t recv_record;
	uint8_t* recv_ring;
	size_t recv_len;
	// One 40-byte slot per receive WQE for the global route header. It is null with grh_len 0 on
	// queue pair types that take no such buffer, and post_recv picks the scatter layout by that
	// null.
	uint8_t* grh;
	size_t grh_len;
	// Zero until RST2INIT succeeds, then STATE_INIT, STATE_RTR and STATE_RTS in turn. The values
	// must stay ascending because modify_qp compares them with less-than.
	uint32_t state;
};

mt25218* hca_of(ib_device* ibdev) { return ib_get_drvdata<mt25218>(ibdev); }
uint32_t lo32(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t hi32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

} // namespace

// ---- completion queues -----------------------------------------------------------------------

static int mt25218_create_cq(ib_device* ibdev, ib_completion_queue* cq) {
	mt25218* hca = hca_of(ibdev);
	int rc;
	int slot = mt25218_slot_alloc(&hca->cq_inuse);
	if (slot < 0)
		return slot;
	// Numbers below reserved_cqs are not handed out, so the bitmap slot is an offset from there;
	// destroy_cq subtracts the same base to get the slot back.
	uint32_t cqn = static_cast<uint32_t>(slot) + hca->cap.reserved_cqs;
	cq->cqn = cqn;
	auto* mcq = static_cast<mt25218_cq*>(zalloc(sizeof(mt25218_cq)));
	if (!mcq) {
		rc = ENOMEM_MT25218;
		goto err_record;
	}
	// The slot fixes both records without further bookkeeping: slot 2 gets consumer record 509 and
	// arm record 2.
	mcq->ci_record = DBREC_CQ_CI_FIRST - static_cast<uint32_t>(slot);
	mcq->arm_record = static_cast<uint32_t>(slot);
	mcq->len = size_t(cq->num_cqes) * CQE_LEN;
	mcq->entries = static_cast<uint8_t*>(alloc_memblock(mcq->len, CQE_LEN, 0));
	if (!mcq->entries) {
		rc = ENOMEM_MT25218;
		goto err_entries;
	}
	memset(mcq->entries, 0, mcq->len);
	// Every entry starts out owned by the hardware. Without this the first poll would take the
	// zeroed entries for completions.
	for (unsigned i = 0; i < cq->num_cqes; i++)
		mcq->entries[i * CQE_LEN + 31] = HW_OWNED;
	// A record's name holds the queue number above bit 8 and the type in the low byte, so CQ 0x82
	// is named 0x8220 here and 0x8240 for arming. Both records are set before the command hands
	// the queue to the adapter.
	mt25218_dbrec_set(hca, mcq->ci_record, 0, cqn << 8 | MT25218_DBREC_CQ_CI);
	mt25218_dbrec_set(hca, mcq->arm_record, 0, cqn << 8 | MT25218_DBREC_CQ_ARM);
	{
		// The enclosing braces matter: the error gotos above jump forward past this point, and C++
		// forbids jumping into the scope of an initialised variable.
		uint8_t ctx[64] = {};
		uint64_t bus = virt_to_bus(mcq->entries);
		put_be32(ctx + 0x00, 0x00000a00);
		put_be32(ctx + 0x04, hi32(bus));
		put_be32(ctx + 0x08, lo32(bus));
		put_be32(ctx + 0x0c, mlx_fls(cq->num_cqes - 1) << 24 | hca->cap.uar);
		put_be32(ctx + 0x14, hca->eq.eqn);
		put_be32(ctx + 0x18, MT25218_PD);
		put_be32(ctx + 0x1c, hca->lkey);
		put_be32(ctx + 0x30, cqn);
		put_be32(ctx + 0x34, mcq->ci_record);
		put_be32(ctx + 0x38, mcq->arm_record);
		rc = mt25218_cmd(hca, &MT25218_SW2HW_CQ, 0, ctx, cqn, nullptr);
	}
	if (rc != 0)
		goto err_sw2hw;
	cq->drv_priv = mcq;
	return 0;

// The labels undo the steps in reverse order, each falling through to the next, so a failure
// enters at the label for the last step that succeeded. A new step needs its undo at the matching
// place.
err_sw2hw:
	mt25218_dbrec_set(hca, mcq->ci_record, 0, 0);
	mt25218_dbrec_set(hca, mcq->arm_record, 0, 0);
	free_memblock(mcq->entries, mcq->len);
err_entries:
	free(mcq);
err_record:
	mt25218_slot_free(&hca->cq_inuse, static_cast<unsigned>(slot));
	return rc;
}

static void mt25218_destroy_cq(ib_device* ibdev, ib_completion_queue* cq) {
	mt25218* hca = hca_of(ibdev);
	auto* mcq = static_cast<mt25218_cq*>(cq->drv_priv);
	uint8_t out[64];
	// Memory the hardware did not give back stays allocated.
	if (mt25218_cmd(hca, &MT25218_HW2SW_CQ, 0, nullptr, static_cast<uint32_t>(cq->cqn), out) != 0)
		return;
	// The command has succeeded, so the adapter has let go of the queue and the records can be
	// marked free. The slot is released last, when nothing of this CQ remains under its number.
	mt25218_dbrec_set(hca, mcq->ci_record, 0, 0);
	mt25218_dbrec_set(hca, mcq->arm_record, 0, 0);
	free_memblock(mcq->entries, mcq->len);
	free(mcq);
	mt25218_slot_free(&hca->cq_inuse, static_cast<unsigned>(cq->cqn - hca->cap.reserved_cqs));
	cq->drv_priv = nullptr;
}

// ---- queue pairs -----------------------------------------------------------------------------

static uint32_t service_type(ib_queue_pair_type type) {
	// The default covers SMI and GSI; create_qp turns away other types before it gets here.
	switch (type) {
	case IB_QPT_UD:
		return 3;
	case IB_QPT_RC:
		return 0;
	default:
		return 7;
	}
}

static bool is_special(ib_queue_pair_type type) { return type == IB_QPT_SMI || type == IB_QPT_GSI; }

static uint32_t qpn_index(mt25218* hca, unsigned long qpn) {
	// Strips the random bits 12 to 23 and counts from the special QPs: 0 to 3 are SMI and GSI for
	// the two ports, ordinary QPs follow. With a special base of 0x40, QPN 0x5a304a gives index
	// 0x0a. This relies on the bases and slots fitting in the low 12 bits.
	return static_cast<uint32_t>(qpn & ~QPN_RANDOM_MASK) - hca->special_qpn_base;
}

static void release_qpn(mt25218* hca, ib_queue_pair* qp) {
	// Special QPNs are fixed per port and take no bitmap slot. For the others the distance between
	// the two bases is removed from the index, which leaves the slot number.
	if (!is_special(qp->type))
		mt25218_slot_free(&hca->qp_inuse, qpn_index(hca, qp->qpn) - (hca->qpn_base - hca->special_qpn_base));
}

static void free_rings(mt25218_qp* mqp) {
	// Also runs when create_qp failed part-way, so any of these pointers may be null, and grh is
	// null in normal use for types without a header buffer.
	free_memblock(mqp->grh, mqp->grh_len);
	free_memblock(mqp->recv_ring, mqp->recv_len);
	free_memblock(mqp->send_ring, mqp->send_len);
	free(mqp);
}

static void clear_qp_records(mt25218* hca, const mt25218_qp* mqp) {
	mt25218_dbrec_set(hca, mqp->send_record, 0, 0);
	mt25218_dbrec_set(hca, mqp->recv_record, 0, 0);
}

static void link_rings(ib_queue_pair* qp, mt25218_qp* mqp) {
	unsigned sends = qp->send.num_wqes, recvs = qp->recv.num_wqes;
	// Links each WQE to the next by the low half of its bus address, and the modulo sends the last
	// one back to the first. The links are built once; post_send later changes just the low bits
	// of the address word and the word after it.
	for (unsigned i = 0; i < sends; i++) {
		uint8_t* wqe = mqp->send_ring + i * SEND_WQE_LEN;
		put_be32(wqe, lo32(virt_to_bus(mqp->send_ring + ((i + 1) % sends) * SEND_WQE_LEN)) & WQE_ADDR_MASK);
		put_be32(wqe + 4, NEXT_VALID);
	}
	for (unsigned i = 0; i < recvs; i++) {
		uint8_t* wqe = mqp->recv_ring + i * RECV_WQE_LEN;
		put_be32(wqe, lo32(virt_to_bus(mqp->recv_ring + ((i + 1) % recvs) * RECV_WQE_LEN)) & WQE_ADDR_MASK);
		put_be32(wqe + 4, RECV_NEXT_WORD1);
		// Both scatter entries, at 0x10 and 0x20, start with an invalid key and, from the cleared
		// ring, a zero length. Queue pairs without a GRH buffer fill just the first, so the second
		// keeps this marking.
		put_be32(wqe + 0x14, RECV_KEY_INVALID);
		put_be32(wqe + 0x24, RECV_KEY_INVALID);
	}
}

static int mt25218_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
	mt25218* hca = hca_of(ibdev);
	int rc;
	mt25218_qp* mqp;
	uint32_t index;
	switch (qp->type) {
	case IB_QPT_SMI:
		// Ports count from 1. From the special base, ports 1 and 2 get SMI at +0 and +1, and GSI
		// at +2 and +3.
		qp->qpn = hca->special_qpn_base + ibdev->port - 1;
		break;
	case IB_QPT_GSI:
		qp->qpn = hca->special_qpn_base + 2 + ibdev->port - 1;
		break;
	case IB_QPT_UD:
	case IB_QPT_RC: {
		int slot = mt25218_slot_alloc(&hca->qp_inuse);
		if (slot < 0)
			return slot;
		// The random part changes bits 12 to 23, so a reused slot usually comes back under a
		// different number, while the low 12 bits still lead qpn_index to the slot.
		qp->qpn = (uint32_t(random()) & QPN_RANDOM_MASK) | (hca->qpn_base + static_cast<uint32_t>(slot));
		break;
	}
	default:
		return ENOTSUP_MT25218;
	}
	index = qpn_index(hca, qp->qpn);

	mqp = static_cast<mt25218_qp*>(zalloc(sizeof(mt25218_qp)));
	if (!mqp) {
		rc = ENOMEM_MT25218;
		goto err_record;
	}
	// Send records count up and receive records count down from the same index: index 10 gets
	// records 18 and 493.
	mqp->send_record = DBREC_SEND_FIRST + index;
	mqp->recv_record = DBREC_RECV_FIRST - index;
	mqp->send_len = size_t(qp->send.num_wqes) * SEND_WQE_LEN;
	mqp->recv_len = size_t(qp->recv.num_wqes) * RECV_WQE_LEN;
	mqp->grh_len = mlx_has_grh_buffer(qp->type) ? size_t(qp->recv.num_wqes) * GRH_LEN : 0;
	mqp->send_ring = static_cast<uint8_t*>(alloc_memblock(mqp->send_len, SEND_WQE_LEN, 0));
	mqp->recv_ring = static_cast<uint8_t*>(alloc_memblock(mqp->recv_len, RECV_WQE_LEN, 0));
	mqp->grh = mqp->grh_len ? static_cast<uint8_t*>(alloc_memblock(mqp->grh_len, 8, 0)) : nullptr;
	// The three allocations are checked together; err_rings then frees whichever of them
	// succeeded. A null grh is a failure only when a length was asked for.
	if (!mqp->send_ring || !mqp->recv_ring || (mqp->grh_len && !mqp->grh)) {
		rc = ENOMEM_MT25218;
		goto err_rings;
	}
	memset(mqp->send_ring, 0, mqp->send_len);
	memset(mqp->recv_ring, 0, mqp->recv_len);
	if (mqp->grh)
		memset(mqp->grh, 0, mqp->grh_len);
	link_rings(qp, mqp);
	// One context word holds the high half of both rings' addresses.
	if (hi32(virt_to_bus(mqp->send_ring)) != hi32(virt_to_bus(mqp->recv_ring))) {
		rc = ENOTSUP_MT25218;
		goto err_rings;
	}
	// The records are named after the address check above, so err_rings has no records to clear,
	// and before the command that makes the adapter use the queue pair.
	mt25218_dbrec_set(hca, mqp->send_record, 0, static_cast<uint32_t>(qp->qpn) << 8 | MT25218_DBREC_SEND);
	mt25218_dbrec_set(hca, mqp->recv_record, 0, static_cast<uint32_t>(qp->qpn) << 8 | MT25218_DBREC_RECV);
	{
		uint8_t ctx[512] = {};
		uint64_t send = virt_to_bus(mqp->send_ring), recv = virt_to_bus(mqp->recv_ring);
		put_be32(ctx + 0x08, service_type(qp->type) << 16 | 0x1900);
		put_be32(ctx + 0x10, mlx_fls(qp->recv.num_wqes - 1) << 19 | 2u << 16 |
					     mlx_fls(qp->send.num_wqes - 1) << 11 | 3u << 8);
		put_be32(ctx + 0x14, hca->cap.uar);
		put_be32(ctx + 0x28, ibdev->port << 24);
		put_be32(ctx + 0x6c, MT25218_PD);
		// The high half is taken from the send ring but serves both, which the check above made
		// certain; 0x88 and 0xa8 below carry the two low halves.
		put_be32(ctx + 0x70, hi32(send));
		put_be32(ctx + 0x74, hca->lkey);
		put_be32(ctx + 0x78, 0x00000008);
		put_be32(ctx + 0x84, static_cast<uint32_t>(qp->send.cq->cqn));
		put_be32(ctx + 0x88, lo32(send) & WQE_ADDR_MASK);
		put_be32(ctx + 0x8c, mqp->send_record);
		put_be32(ctx + 0x98, 0x00008e00);
		put_be32(ctx + 0xa4, static_cast<uint32_t>(qp->recv.cq->cqn));
		put_be32(ctx + 0xa8, lo32(recv) & WQE_ADDR_MASK);
		put_be32(ctx + 0xac, mqp->recv_record);
		rc = mt25218_cmd(hca, &MT25218_RST2INIT_QP, 0, ctx, static_cast<uint32_t>(qp->qpn), nullptr);
	}
	if (rc != 0)
		goto err_init;
	mqp->state = STATE_INIT;
	// drv_priv is set once the adapter has accepted the queue pair, so a failed create leaves no
	// pointer to freed memory here.
	qp->drv_priv = mqp;
	return 0;

err_init:
	clear_qp_records(hca, mqp);
err_rings:
	free_rings(mqp);
err_record:
	release_qpn(hca, qp);
	return rc;
}

static int mt25218_modify_qp(ib_device* ibdev, ib_queue_pair* qp) {
	mt25218* hca = hca_of(ibdev);
	auto* mqp = static_cast<mt25218_qp*>(qp->drv_priv);
	uint8_t ctx[512];
	int rc;
	uint32_t qpn = static_cast<uint32_t>(qp->qpn);
	// Each state is recorded as soon as its command succeeds, so a call after a failure resumes at
	// the step that failed. The peer address and the PSNs are written during these two steps; once
	// the queue pair is in RTS, a further call changes just the Q_Key below.
	if (mqp->state < STATE_RTR) {
		memset(ctx, 0, sizeof(ctx));
		put_be32(ctx + 0x10, 0x9f000000);
		put_be32(ctx + 0x1c, static_cast<uint32_t>(qp->av.qpn));
		put_be32(ctx + 0x2c, 0xe0000000 | qp->av.lid);
		put_be32(ctx + 0x30, 0x70000000 | mlx_static_rate(&qp->av) << 8);
		memcpy(ctx + 0x38, &qp->av.gid, 16);
		put_be32(ctx + 0x78, 0x00070000);
		put_be32(ctx + 0x9c, qp->recv.psn);
		// Gives each queue pair its own 32-byte slot, starting past the first 2^log_scratch of
		// them: index 4 with log_scratch 3 gives (4 + 8) * 32 = 384.
		put_be32(ctx + 0xa0, (qpn_index(hca, qp->qpn) + (1u << hca->cap.log_scratch)) * 32);
		rc = mt25218_cmd(hca, &MT25218_INIT2RTR_QP, 0, ctx, qpn, nullptr);
		if (rc != 0)
			return rc;
		mqp->state = STATE_RTR;
	}
	if (mqp->state < STATE_RTS) {
		memset(ctx, 0, sizeof(ctx));
		put_be32(ctx + 0x2c, 0xe0000000);
		put_be32(ctx + 0x30, 0x70000000);
		put_be32(ctx + 0x78, 0x00070010);
		put_be32(ctx + 0x80, qp->send.psn);
		rc = mt25218_cmd(hca, &MT25218_RTR2RTS_QP, 0, ctx, qpn, nullptr);
		if (rc != 0)
			return rc;
		mqp->state = STATE_RTS;
	}
	// Runs on every call, also right after the walk, because neither transition above carries the
	// Q_Key.
	memset(ctx, 0, sizeof(ctx));
	put_be32(ctx + 0x00, 0x00000020);
	put_be32(ctx + 0xb0, static_cast<uint32_t>(qp->qkey));
	return mt25218_cmd(hca, &MT25218_RTS2RTS_QP, 0, ctx, qpn, nullptr);
}

static void mt25218_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
	mt25218* hca = hca_of(ibdev);
	auto* mqp = static_cast<mt25218_qp*>(qp->drv_priv);
	// Rings the hardware may still read stay allocated.
	if (mt25218_cmd(hca, &MT25218_2RST_QP, TO_RESET_OPMOD, nullptr, static_cast<uint32_t>(qp->qpn), nullptr) != 0)
		return;
	// The reset has succeeded, so the records and rings are no longer in use. release_qpn needs
	// qp->qpn and qp->type intact.
	clear_qp_records(hca, mqp);
	free_rings(mqp);
	release_qpn(hca, qp);
	qp->drv_priv = nullptr;
}

// ---- work requests ---------------------------------------------------------------------------

// Each builder fills a WQE cleared past its next segment and returns its size in
// 16-byte units, or an error.
static int build_rc(mt25218* hca, ib_device*, ib_queue_pair*, const ib_address_vector*, uint8_t* wqe,
		    io_buffer* iobuf) {
	// No address goes into the WQE, since the peer was set in the queue pair's context by
	// modify_qp. The size is 2: 16 bytes of next and control words plus one 16-byte data segment.
	put_be32(wqe + 0x08, 0x00000001);
	mlx_put_seg(wqe + 0x10, static_cast<uint32_t>(iob_len(iobuf)), hca->lkey, virt_to_bus(iobuf->data));
	return 2;
}

static int build_ud(mt25218* hca, ib_device* ibdev, ib_queue_pair*, const ib_address_vector* av, uint8_t* wqe,
		    io_buffer* iobuf) {
	put_be32(wqe + 0x08, 0x00000001);
	// The destination travels in each datagram's WQE. The data segment starts at 0x40 and ends at
	// 0x50, which is 80 bytes or 5 units.
	put_be32(wqe + 0x10, ibdev->port << 24 | MT25218_PD);
	put_be32(wqe + 0x14, (av->gid_present ? 1u : 0u) << 23 | av->lid);
	put_be32(wqe + 0x18, mlx_static_rate(av) << 8 | 0x3000);
	put_be32(wqe + 0x1c, av->sl << 28);
	if (av->gid_present)
		memcpy(wqe + 0x20, &av->gid, 16);
	else
		wqe[0x2c] = 0x02;
	put_be32(wqe + 0x30, static_cast<uint32_t>(av->qpn));
	put_be32(wqe + 0x34, static_cast<uint32_t>(av->qkey));
	mlx_put_seg(wqe + 0x40, static_cast<uint32_t>(iob_len(iobuf)), hca->lkey, virt_to_bus(iobuf->data));
	return 5;
}

static int build_mgmt(mt25218* hca, ib_device* ibdev, ib_queue_pair* qp, const ib_address_vector* av, uint8_t* wqe,
		      io_buffer* iobuf) {
	int rc = mlx_build_mgmt(ibdev, qp, av, wqe, iobuf, hca->lkey, 0x08);
	return rc != 0 ? rc : 3;
}

static int mt25218_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* av, io_buffer* iobuf) {
	mt25218* hca = hca_of(ibdev);
	auto* mqp = static_cast<mt25218_qp*>(qp->drv_priv);
	ib_work_queue* wq = &qp->send;
	unsigned long index = wq->next_idx;
	unsigned long slot = index % wq->num_wqes;
	// A buffer still in the slot means the ring has come round to a send that has not completed,
	// so the post is refused with nothing changed.
	if (wq->iobufs[slot])
		return ENOBUFS_MT25218;
	uint8_t* wqe = mqp->send_ring + slot * SEND_WQE_LEN;
	// Adding num_wqes - 1 steps back one slot without going below zero: in a ring of 4, index 0
	// has slot 3 before it and index 5 has slot 0.
	uint8_t* prev = mqp->send_ring + ((index + wq->num_wqes - 1) % wq->num_wqes) * SEND_WQE_LEN;
	// The first 8 bytes hold the link to the following WQE made by link_rings and must survive.
	memset(wqe + 8, 0, SEND_WQE_LEN - 8);
	int size;
	switch (qp->type) {
	case IB_QPT_SMI:
	case IB_QPT_GSI:
		size = build_mgmt(hca, ibdev, qp, av, wqe, iobuf);
		break;
	case IB_QPT_UD:
		size = build_ud(hca, ibdev, qp, av, wqe, iobuf);
		break;
	default:
		size = build_rc(hca, ibdev, qp, av, wqe, iobuf);
		break;
	}
	// A WQE that could not be built is never linked in; the slot stays free.
	if (size < 0)
		return size;
	wq->iobufs[slot] = iobuf;
	// The previous WQE's next segment hands this one over.
	put_be32(prev, (get_be32(prev) & ~0x1fu) | OPCODE_SEND);
	// The new WQE and the opcode must be visible before the valid bit and size, or the adapter
	// could follow the link into a half-written entry.
	mb();
	put_be32(prev + 4, static_cast<uint32_t>(size) | NEXT_VALID);
	// The record holds the count of WQEs posted, hence index + 1, while the doorbell below names
	// the index of this one. The barrier after it keeps the record ahead of the doorbell write.
	mt25218_dbrec_count(hca, mqp->send_record, static_cast<uint32_t>((index + 1) & 0xffff));
	mb();
	// The registers take big-endian words. Index 5 gives 0x0100050a here, and QPN 0x44a with size
	// 5 gives 0x00044a05 in the second word.
	hca->doorbells.write32(SEND_DOORBELL,
			       bswap_32(0x01000000 | static_cast<uint32_t>(index & 0xffff) << 8 | OPCODE_SEND));
	hca->doorbells.write32(SEND_DOORBELL_QPN, bswap_32(static_cast<uint32_t>(qp->qpn) << 8 | uint32_t(size)));
	wq->next_idx++;
	return 0;
}

static int mt25218_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
	mt25218* hca = hca_of(ibdev);
	auto* mqp = static_cast<mt25218_qp*>(qp->drv_priv);
	ib_work_queue* wq = &qp->recv;
	unsigned long slot = wq->next_idx % wq->num_wqes;
	if (wq->iobufs[slot])
		return ENOBUFS_MT25218;
	uint8_t* wqe = mqp->recv_ring + slot * RECV_WQE_LEN;
	uint8_t* data = wqe + 0x10;
	if (mqp->grh) {
		// With a header buffer the first scatter entry takes the 40-byte GRH and the packet goes
		// to the second, so the payload lands at the buffer's tail without the header in front.
		mlx_put_seg(wqe + 0x10, GRH_LEN, hca->lkey, virt_to_bus(mqp->grh + slot * GRH_LEN));
		data = wqe + 0x20;
	}
	mlx_put_seg(data, static_cast<uint32_t>(iob_tailroom(iobuf)), hca->lkey, virt_to_bus(iobuf->tail));
	wq->iobufs[slot] = iobuf;
	wq->next_idx++;
	// Receives have no doorbell write; the record is what tells the adapter of the new WQE. The
	// scatter entries must therefore be visible before the count moves.
	mb();
	mt25218_dbrec_count(hca, mqp->recv_record, static_cast<uint32_t>(wq->next_idx & 0xffff));
	return 0;
}

// ---- completions -----------------------------------------------------------------------------

// The slot a CQE's WQE address names, or -1 when it is not the start of a WQE of the ring.
static long wqe_slot(const uint8_t* ring, size_t wqe_len, unsigned num_wqes, uint32_t wqe_addr) {
	// The unsigned subtraction also catches addresses below the ring: they wrap to a huge offset
	// and fail the range test. For a send ring at 0x1000, address 0x1103 is masked to 0x1100,
	// giving offset 256 and slot 2.
	uint32_t offset = (wqe_addr & WQE_ADDR_MASK) - lo32(virt_to_bus(ring));
	if (offset % wqe_len || offset / wqe_len >= num_wqes)
		return -1;
	return static_cast<long>(offset / wqe_len);
}

static void complete_one(ib_device* ibdev, ib_completion_queue* cq, const uint8_t* cqe) {
	uint8_t opcode = cqe[28];
	int is_send, rc = 0;
	if (opcode == CQE_RECV_ERROR || opcode == CQE_SEND_ERROR) {
		// Error entries tell the direction by their opcode; the send flag is read from good
		// entries only.
		is_send = opcode == CQE_SEND_ERROR;
		rc = EIO_MT25218;
	} else {
		is_send = (get_be32(cqe + 0x1c) & CQE_IS_SEND) ? 1 : 0;
	}
	unsigned long qpn = get_be32(cqe) & 0xffffff;
	ib_work_queue* wq = ib_find_wq(cq, qpn, is_send);
	// An entry for a queue pair this CQ does not know is counted and dropped. The poller still
	// gives the entry back, so the ring keeps moving.
	if (!wq) {
		ibdev->stray_completions++;
		return;
	}
	ib_queue_pair* qp = wq->qp;
	auto* mqp = static_cast<mt25218_qp*>(qp->drv_priv);
	uint8_t* ring = is_send ? mqp->send_ring : mqp->recv_ring;
	long slot = wqe_slot(ring, is_send ? SEND_WQE_LEN : RECV_WQE_LEN, wq->num_wqes, get_be32(cqe + 0x18));
	if (slot < 0) {
		ibdev->stray_completions++;
		return;
	}
	io_buffer* iobuf = ib_take_iob(ibdev, wq, static_cast<unsigned long>(slot));
	if (!iobuf)
		return;
	if (is_send) {
		ib_complete_send(ibdev, qp, iobuf, rc);
		return;
	}
	uint8_t* wqe = ring + slot * RECV_WQE_LEN;
	// Puts the first scatter entry back to the zero length and invalid key that link_rings left,
	// until post_recv fills it again.
	put_be32(wqe + 0x10, 0);
	put_be32(wqe + 0x14, RECV_KEY_INVALID);
	ib_address_vector dest = {}, source = {};
	dest.qpn = qpn;
	size_t len = get_be32(cqe + 0x14);
	if (rc == 0 && mlx_has_grh_buffer(qp->type)) {
		// The count includes the 40-byte GRH scatter entry.
		if (len < GRH_LEN) {
			rc = EIO_MT25218;
		} else {
			// A 100-byte packet is reported as 140. The GRH layout has the source GID at byte 8
			// and the destination GID at byte 24.
			len -= GRH_LEN;
			const uint8_t* grh = mqp->grh + slot * GRH_LEN;
			uint32_t w8 = get_be32(cqe + 0x08), w12 = get_be32(cqe + 0x0c);
			source.qpn = w8 & 0xffffff;
			source.lid = w12 & 0xffff;
			source.sl = w12 >> 28;
			// The GIDs are copied whether or not a GRH arrived, so they mean something only when
			// gid_present is set. A word of 0x30800012 reads as service level 3, GRH present, LID
			// 0x12.
			dest.gid_present = source.gid_present = (w12 >> 23) & 1;
			memcpy(&dest.gid, grh + 24, 16);
			memcpy(&source.gid, grh + 8, 16);
		}
	} else if (rc == 0) {
		// A connected queue pair has one peer, so the source is the address it was set up with.
		source = qp->av;
	}
	// A count beyond the posted room would run the buffer past its end.
	if (rc == 0 && len > iob_tailroom(iobuf))
		rc = EIO_MT25218;
	// On an error the buffer is passed up with no data added, and rc tells the receiver why.
	if (rc == 0)
		iob_put(iobuf, len);
	ib_complete_recv(ibdev, qp, &dest, &source, iobuf, rc);
}

static void mt25218_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
	mt25218* hca = hca_of(ibdev);
	auto* mcq = static_cast<mt25218_cq*>(cq->drv_priv);
	// At most one pass of the ring: an adapter that keeps handing entries cannot hold
	// the poll, and what it hands meanwhile waits for the next one.
	for (unsigned n = 0; n < cq->num_cqes; n++) {
		uint8_t* cqe = mcq->entries + (cq->next_idx % cq->num_cqes) * CQE_LEN;
		if (cqe[31] & HW_OWNED)
			return;
		// The ownership byte must be read before the rest of the entry, or stale contents could be
		// taken for the new completion.
		rmb();
		complete_one(ibdev, cq, cqe);
		// This overwrites the whole word at 0x1c, including the opcode and send flag, so it must
		// follow complete_one. The consumer count moves after it, when the entry is ready for
		// reuse.
		put_be32(cqe + 0x1c, GIVE_TO_HW);
		cq->next_idx++;
		mt25218_dbrec_count(hca, mcq->ci_record, static_cast<uint32_t>(cq->next_idx));
	}
}

static void mt25218_poll_eq(ib_device* ibdev) {
	mt25218* hca = hca_of(ibdev);
	mt25218_eq* eq = &hca->eq;
	// While the link is down, every poll re-reads the port through the firmware.
	if (ibdev->open_count && ibdev->port_state == IB_PORT_STATE_DOWN)
		ib_smc_update(ibdev, mt25218_mad);
	// Without an event queue the link is still followed by the re-read above.
	if (!eq->entries)
		return;
	for (unsigned n = 0; n < NUM_EQES; n++) { // one pass, as for completions
		uint8_t* eqe = eq->entries + (eq->cons % NUM_EQES) * EQE_LEN;
		if (eqe[31] & HW_OWNED)
			return;
		rmb();
		uint32_t type = (get_be32(eqe) >> 16) & 0xff;
		// Both ports share one event queue, so a poll on either device may find the other's event.
		// The two-bit field can also read 0 or 3, which the range test below keeps out of the
		// ibdev index.
		unsigned port = (get_be32(eqe + 0x0c) >> 28) & 3;
		if (type == EVENT_PORT_CHANGE && port >= 1 && port <= MT25218_NUM_PORTS)
			ib_smc_update(hca->ibdev[port - 1], mt25218_mad);
		put_be32(eqe + 0x1c, GIVE_TO_HW);
		eq->cons++;
		hca->config.write32(eq->doorbell, bswap_32(eq->cons));
	}
}

// ---- ports, MADs and multicast ---------------------------------------------------------------

int mt25218_mad(ib_device* ibdev, union ib_mad* mad) {
	// Has the signature ib_smc_update expects of its callback, so port state is read through the
	// same firmware command as any other MAD.
	return mlx_mad_ifc(&hca_of(ibdev)->hcr, &MT25218_MAD_IFC, ibdev->port, mad, sizeof(*mad));
}

static int mt25218_ib_open(ib_device* ibdev) {
	mt25218* hca = hca_of(ibdev);
	// Probe runs the adapter while it registers the ports; an open then finds it running.
	if (!hca->started) {
		int rc = mt25218_start(hca, 0);
		if (rc != 0)
			return rc;
	}
	// Counts opens over both ports and is raised before INIT_PORT, so the failure path can drop it
	// again and stop the adapter only when no other open holds it.
	hca->open_count++;
	uint8_t init[256] = {};
	put_be32(init + 0x00, 0x00004310);
	put_be32(init + 0x04, 0x00000001);
	put_be32(init + 0x08, 0x00000040);
	int rc = mt25218_cmd(hca, &MT25218_INIT_PORT, 0, init, ibdev->port, nullptr);
	if (rc != 0) {
		if (--hca->open_count == 0)
			mt25218_stop(hca);
		return rc;
	}
	// The result is ignored: the open stands even if the port cannot be read yet, and poll_eq
	// reads it again while the link is down.
	ib_smc_update(ibdev, mt25218_mad);
	return 0;
}

static void mt25218_ib_close(ib_device* ibdev) {
	mt25218* hca = hca_of(ibdev);
	mt25218_cmd(hca, &MT25218_CLOSE_PORT, 0, nullptr, ibdev->port, nullptr);
	// The count is unsigned, so a close without a matching open must stop here rather than wrap it
	// round.
	if (hca->open_count == 0)
		return;
	if (--hca->open_count == 0 && hca->started)
		mt25218_stop(hca);
}

// One group per hash index; its entry lists each member queue pair in a word of its own,
// valid with bit 31, so both ports of the adapter can join the same group.
static int mt25218_mcast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
	mt25218* hca = hca_of(ibdev);
	uint32_t index;
	uint8_t entry[MCG_ENTRY_LEN];
	int rc = mlx_mcg_read(&hca->hcr, &MT25218_MGID_HASH, &MT25218_READ_MCG, gid, &index, entry);
	if (rc != 0)
		return rc;
	int free_word = -1;
	bool in_use = false;
	// One pass finds the first free word, whether the entry is in use, and whether this queue pair
	// has already joined, in which case attaching again succeeds without a write.
	for (unsigned i = 0; i < MCG_MAX_MEMBERS; i++) {
		uint32_t w = get_be32(entry + MCG_QPS + 4 * i);
		if (!(w & MCG_VALID)) {
			if (free_word < 0)
				free_word = static_cast<int>(i);
			continue;
		}
		in_use = true;
		if ((w & 0xffffff) == qp->qpn && memcmp(entry + MCG_GID, gid, sizeof(*gid)) == 0)
			return 0;
	}
	// Another group already holds this hash index. The entry has room for one GID, so the second
	// group is refused even if member words are free.
	if (in_use && memcmp(entry + MCG_GID, gid, sizeof(*gid)) != 0)
		return EBUSY_MT25218;
	if (free_word < 0)
		return ENOBUFS_MT25218;
	memcpy(entry + MCG_GID, gid, sizeof(*gid));
	// QPN 0x44a is stored as 0x8000044a. The entry is written back whole, which keeps the other
	// members in place.
	put_be32(entry + MCG_QPS + 4 * unsigned(free_word), static_cast<uint32_t>(qp->qpn) | MCG_VALID);
	return mt25218_cmd(hca, &MT25218_WRITE_MCG, 0, entry, index, nullptr);
}

// Takes the queue pair out of its group's entry; the last one out empties the entry.
static void mt25218_mcast_detach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
	mt25218* hca = hca_of(ibdev);
	uint32_t index;
	uint8_t entry[MCG_ENTRY_LEN];
	// The index comes from a hash, so the entry may belong to another group; the GID is compared
	// before anything is removed.
	if (mlx_mcg_read(&hca->hcr, &MT25218_MGID_HASH, &MT25218_READ_MCG, gid, &index, entry) != 0 ||
	    memcmp(entry + MCG_GID, gid, sizeof(*gid)) != 0)
		return;
	bool left = false;
	for (unsigned i = 0; i < MCG_MAX_MEMBERS; i++) {
		uint32_t w = get_be32(entry + MCG_QPS + 4 * i);
		if ((w & MCG_VALID) && (w & 0xffffff) == qp->qpn)
			put_be32(entry + MCG_QPS + 4 * i, 0);
		else if (w & MCG_VALID)
			left = true;
	}
	if (!left)
		memset(entry, 0, sizeof(entry));
	mt25218_cmd(hca, &MT25218_WRITE_MCG, 0, entry, index, nullptr);
}

static int mt25218_inform_sma(ib_device* ibdev, union ib_mad* mad) {
	// The firmware applies the MAD first; the port is then read back so the device's own view
	// matches what was set. If the MAD fails, the old view stays.
	int rc = mt25218_mad(ibdev, mad);
	if (rc != 0)
		return rc;
	return ib_smc_update(ibdev, mt25218_mad);
}

// The two setters share one function because the MAD itself says which attribute is being set.
const ib_device_operations mt25218_ib_operations = {
	.create_cq = mt25218_create_cq,
	.destroy_cq = mt25218_destroy_cq,
	.create_qp = mt25218_create_qp,
	.modify_qp = mt25218_modify_qp,
	.destroy_qp = mt25218_destroy_qp,
	.post_send = mt25218_post_send,
	.post_recv = mt25218_post_recv,
	.poll_cq = mt25218_poll_cq,
	.poll_eq = mt25218_poll_eq,
	.open = mt25218_ib_open,
	.close = mt25218_ib_close,
	.mcast_attach = mt25218_mcast_attach,
	.mcast_detach = mt25218_mcast_detach,
	.set_port_info = mt25218_inform_sma,
	.set_pkey_table = mt25218_inform_sma,
};

} // namespace tarn
