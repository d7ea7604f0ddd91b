// Management interfaces (SMI on QP0, GSI on QP1): sending MADs, transactions with
// resends, and dispatch of received MADs to transactions or agents.
#include "core/malloc.h"
#include "libc/string.h"
#include "net/infiniband/cm.h"
#include "net/infiniband/mad.h"
#include "net/infiniband/packet.h"

namespace tarn {

TARN_TABLE_DEFINE(ib_mad_agents);

static uint32_t ib_tid_counter;

// Touches no other byte, so the MAD must be zeroed beforehand; an id left at zero is filled in by
// ib_mi_send.
void ib_mad_init(ib_mad* mad, uint8_t mgmt_class, uint8_t class_version, uint8_t method, uint16_t attr_id,
		 uint32_t attr_mod) {
	mad->bytes[MAD_BASE_VERSION] = 1;
	mad->bytes[MAD_MGMT_CLASS] = mgmt_class;
	mad->bytes[MAD_CLASS_VERSION] = class_version;
	mad->bytes[MAD_METHOD] = method;
	put_be16(mad->bytes + MAD_ATTR_ID, attr_id);
	put_be32(mad->bytes + MAD_ATTR_MOD, attr_mod);
}

// A transaction keeps its own copy of this address, so a new subnet manager LID reaches only those
// created afterwards.
void ib_sm_av(const ib_device* ibdev, ib_address_vector* av) {
	*av = ib_address_vector{};
	av->qpn = 1;
	av->qkey = IB_QKEY_GSI;
	av->lid = ibdev->sm_lid;
	av->sl = ibdev->sm_sl;
}

int ib_mi_send(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, const ib_address_vector* av) {
	mad->bytes[MAD_BASE_VERSION] = 1;
	static const uint8_t zero_tid[8] = {};
	// A zero id means none yet. It is written into the caller's MAD, so a transaction's resends
	// keep the id of its first send and ib_madx_matches can pair a late answer. The first is
	// 5461726e 00000001; the magic half keeps an id from being zero even when the counter wraps.
	if (memcmp(mad->bytes + MAD_TID, zero_tid, 8) == 0) {
		put_be32(mad->bytes + MAD_TID, IB_TID_MAGIC);
		put_be32(mad->bytes + MAD_TID + 4, ++ib_tid_counter);
	}
	if (mad->mgmt_class() == IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE) {
		mad->set_status(mad->status() | IB_SMP_STATUS_D_INBOUND);
		uint8_t hop = mad->bytes[MAD_HOP_POINTER];
		// The return path is the MAD's last 64 bytes: hop 63 lands on byte 192 + 63 = 255, and 64
		// would write past the end.
		if (hop >= 64)
			return EINVAL_MI_HOP;
		mad->bytes[SMP_DR_RETURN_PATH + hop] = static_cast<uint8_t>(ibdev->port);
	}
	io_buffer* iob = alloc_iob(IB_MAX_HEADER_SIZE + IB_MAD_SIZE);
	if (!iob)
		return ENOMEM_MI;
	// Room in front for HCAs that build the packet headers themselves.
	iob_reserve(iob, IB_MAX_HEADER_SIZE);
	memcpy(iob_put(iob, IB_MAD_SIZE), mad, IB_MAD_SIZE);
	// The buffer passes to the queue pair only when the post succeeds; on failure it is still ours
	// to free.
	int rc = ib_post_send(ibdev, mi->qp, av, iob);
	if (rc != 0)
		free_iob(iob);
	return rc;
}

// ---- transactions ---------------------------------------------------------------------

static void ib_madx_timer_fired(ib_mad_transaction* madx, int fail) {
	ib_mad_interface* mi = madx->mi;
	ib_device* ibdev = mi->ibdev;
	// The retries are used up: the operation gets no MAD and no source address. It may destroy the
	// transaction, so nothing here touches it afterwards.
	if (fail) {
		madx->op->complete(ibdev, mi, madx, ETIMEDOUT_MI, nullptr, nullptr);
		return;
	}
	retry_timer_start(&madx->timer);
	// A failed resend is left to the next firing.
	ib_mi_send(ibdev, mi, &madx->mad, &madx->av);
}

ib_mad_transaction* ib_create_madx(ib_device* ibdev, ib_mad_interface* mi, const ib_mad* mad,
				   const ib_address_vector* av, const ib_mad_transaction_operations* op) {
	auto* madx = static_cast<ib_mad_transaction*>(zalloc(sizeof(ib_mad_transaction)));
	if (!madx)
		return nullptr;
	madx->mi = mi;
	timer_init(&madx->timer, TIMER_INIT(ib_mad_transaction, timer, ib_madx_timer_fired), nullptr);
	if (av)
		madx->av = *av;
	else
		ib_sm_av(ibdev, &madx->av);
	madx->mad = *mad;
	madx->op = op;
	list_add(&madx->list, &mi->madx);
	// The zero delay sends from the timer, not from here, so the caller can still set owner_priv
	// before any completion runs.
	retry_timer_start_fixed(&madx->timer, 0);
	return madx;
}

// Does not call the operation, so a transaction cancelled this way ends silently.
void ib_destroy_madx(ib_device*, ib_mad_interface*, ib_mad_transaction* madx) {
	retry_timer_stop(&madx->timer);
	list_del(&madx->list);
	free(madx);
}

// Whether `mad` answers the request held by `madx`: same id and class, and either a
// response to the attribute asked for or, for a connection request, the reply or reject
// (which the connection manager sends as plain Sends).
static bool ib_madx_matches(const ib_mad_transaction* madx, const ib_mad* mad) {
	const ib_mad& req = madx->mad;
	if (memcmp(req.bytes + MAD_TID, mad->bytes + MAD_TID, 8) != 0 || req.mgmt_class() != mad->mgmt_class())
		return false;
	if (mad->method() & IB_MGMT_METHOD_RESPONSE)
		return req.attr_id() == mad->attr_id();
	return req.mgmt_class() == IB_MGMT_CLASS_CM && req.attr_id() == IB_CM_ATTR_CONNECT_REQUEST &&
	       mad->method() == IB_MGMT_METHOD_SEND &&
	       (mad->attr_id() == IB_CM_ATTR_CONNECT_REPLY || mad->attr_id() == IB_CM_ATTR_CONNECT_REJECT);
}

// The buffer is freed on every way out, so completions and agents may use the MAD only during the
// call.
static void ib_mi_complete_recv(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector*, ib_address_vector* source,
				io_buffer* iobuf, int rc) {
	auto* mi = static_cast<ib_mad_interface*>(qp->owner_priv);
	auto* mad = static_cast<ib_mad*>(iobuf->data);
	if (rc != 0 || iob_len(iobuf) != IB_MAD_SIZE || mad->bytes[MAD_BASE_VERSION] != 1)
		goto out;
	list_for_each_entry(madx, &mi->madx, ib_mad_transaction, list) {
		if (ib_madx_matches(madx, mad)) {
			// The completion may unlink and free madx, so the walk must end here rather than step
			// on from it.
			madx->op->complete(ibdev, mi, madx, 0, mad, source);
			goto out;
		}
	}
	for (auto& agent : TARN_TABLE(ib_mad_agents)) {
		// The mask drops the directed-route bit: 0x81 ^ 0x01 = 0x80, and & 0x7f leaves 0, so an
		// agent listed for the LID-routed class serves both kinds of subnet management MAD.
		if (((agent.mgmt_class ^ mad->mgmt_class()) & 0x7f) == 0 &&
		    agent.class_version == mad->bytes[MAD_CLASS_VERSION] && agent.attr_id == htons(mad->attr_id())) {
			agent.handle(ibdev, mi, mad, source);
			break;
		}
	}
out:
	free_iob(iobuf);
}

// ---- interfaces -----------------------------------------------------------------------

static const ib_completion_queue_operations ib_mi_cq_op = {
	.complete_send = nullptr,
	.complete_recv = ib_mi_complete_recv,
};
static const ib_queue_pair_operations ib_mi_qp_op = {.alloc_iob = alloc_iob};

int ib_create_mi(ib_device* ibdev, ib_queue_pair_type type, ib_mad_interface** mi_out) {
	auto* mi = static_cast<ib_mad_interface*>(zalloc(sizeof(ib_mad_interface)));
	if (!mi)
		return ENOMEM_MI;
	mi->ibdev = ibdev;
	INIT_LIST_HEAD(&mi->madx);
	int rc = ib_create_cq(ibdev, 8, &ib_mi_cq_op, &mi->cq);
	if (rc != 0)
		goto err_cq;
	rc = ib_create_qp(ibdev, type, 4, mi->cq, 2, mi->cq, &ib_mi_qp_op, type == IB_QPT_SMI ? "SMI" : "GSI", &mi->qp);
	if (rc != 0)
		goto err_qp;
	// Set before receives are posted below, since ib_mi_complete_recv finds the interface through
	// it.
	mi->qp->owner_priv = mi;
	mi->qp->qkey = type == IB_QPT_SMI ? 0 : IB_QKEY_GSI;
	rc = ib_modify_qp(ibdev, mi->qp);
	if (rc != 0)
		goto err_modify;
	ib_refill_recv(ibdev, mi->qp);
	*mi_out = mi;
	return 0;

err_modify:
	ib_destroy_qp(ibdev, mi->qp);
err_qp:
	ib_destroy_cq(ibdev, mi->cq);
err_cq:
	free(mi);
	return rc;
}

void ib_destroy_mi(ib_device* ibdev, ib_mad_interface* mi) {
	if (!mi)
		return;
	// Transactions end while the queue pair still exists, as a completion may send: a join already
	// left sends its Delete from here. The safe walk lets a completion free its own entry.
	list_for_each_entry_safe(madx, &mi->madx, ib_mad_transaction, list)
		madx->op->complete(ibdev, mi, madx, ECANCELED_MI, nullptr, nullptr);
	ib_destroy_qp(ibdev, mi->qp);
	ib_destroy_cq(ibdev, mi->cq);
	free(mi);
}

} // namespace tarn
