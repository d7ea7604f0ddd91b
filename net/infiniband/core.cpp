// InfiniBand core: device registration, queues, posting, completions, open and close,
// multicast attachment and the "ib_step" poller.
#include "net/infiniband/core.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/timer.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "net/infiniband/mad.h"
#include "net/infiniband/path.h"

namespace tarn {

// Sits between InfiniBand users and the device drivers behind ibdev->op. Users open a device,
// create completion queues and then queue pairs on them, and post buffers. ib_step polls open
// devices, drivers report finished work through ib_complete_send and ib_complete_recv, and these
// hand the buffer to the completion queue's handler. Each work queue's fill counts the buffers
// posted and not yet completed, which bounds posting and steers refilling. Registration and link
// changes are passed to the ib_drivers table.
TARN_TABLE_DEFINE(ib_drivers);

list_head ib_devices = LIST_HEAD_INIT(ib_devices);
// Most recently opened first; ib_step polls just the devices on this list.
list_head open_ib_devices = LIST_HEAD_INIT(open_ib_devices);
static uint32_t ibdev_counter;

// ---- queues ---------------------------------------------------------------------------

int ib_create_cq(ib_device* ibdev, unsigned num_cqes, const ib_completion_queue_operations* op,
		 ib_completion_queue** cq_out) {
	auto* cq = static_cast<ib_completion_queue*>(zalloc(sizeof(ib_completion_queue)));
	if (!cq)
		return ENOMEM_IB;
	cq->ibdev = ibdev;
	// Linked before the driver call, so a refusal has to unlink it again; cq_out is written on
	// success alone.
	list_add_tail(&cq->list, &ibdev->cqs);
	cq->num_cqes = num_cqes;
	INIT_LIST_HEAD(&cq->work_queues);
	cq->op = op;
	int rc = ibdev->op->create_cq(ibdev, cq);
	if (rc != 0) {
		list_del(&cq->list);
		free(cq);
		return rc;
	}
	*cq_out = cq;
	return 0;
}

// Queue pairs using this queue must be destroyed first, as their work queues are linked into its
// list.
void ib_destroy_cq(ib_device* ibdev, ib_completion_queue* cq) {
	ibdev->op->destroy_cq(ibdev, cq);
	list_del(&cq->list);
	free(cq);
}

static void ib_init_wq(ib_work_queue* wq, ib_queue_pair* qp, int is_send, ib_completion_queue* cq, unsigned num_wqes,
		       io_buffer** iobufs) {
	wq->qp = qp;
	wq->is_send = is_send;
	wq->cq = cq;
	list_add_tail(&wq->list, &cq->work_queues);
	// Starts at a random 24-bit sequence number; the connection manager later replaces the send
	// side's with the one from the peer's reply.
	wq->psn = static_cast<uint32_t>(random()) & 0xffffff;
	wq->num_wqes = num_wqes;
	wq->iobufs = iobufs;
}

int ib_create_qp(ib_device* ibdev, ib_queue_pair_type type, unsigned num_send_wqes, ib_completion_queue* send_cq,
		 unsigned num_recv_wqes, ib_completion_queue* recv_cq, const ib_queue_pair_operations* op,
		 const char* name, ib_queue_pair** qp_out) {
	// One block holds the queue pair, its send slots and then its receive slots: with 4 sends and
	// 2 receives, 6 pointers follow the structure and the receive slots start at the fifth.
	size_t total = sizeof(ib_queue_pair) + (size_t(num_send_wqes) + num_recv_wqes) * sizeof(io_buffer*);
	auto* qp = static_cast<ib_queue_pair*>(zalloc(total));
	if (!qp)
		return ENOMEM_IB;
	auto** slots = reinterpret_cast<io_buffer**>(qp + 1);
	qp->ibdev = ibdev;
	list_add_tail(&qp->list, &ibdev->qps);
	qp->name = name;
	qp->type = type;
	ib_init_wq(&qp->send, qp, 1, send_cq, num_send_wqes, slots);
	ib_init_wq(&qp->recv, qp, 0, recv_cq, num_recv_wqes, slots + num_send_wqes);
	INIT_LIST_HEAD(&qp->mgids);
	qp->op = op;
	int rc = ibdev->op->create_qp(ibdev, qp);
	// Both work queues are already linked into their completion queues, so they are taken out
	// before the memory goes.
	if (rc != 0) {
		list_del(&qp->send.list);
		list_del(&qp->recv.list);
		list_del(&qp->list);
		free(qp);
		return rc;
	}
	// The two management types are known outside as 0 and 1 whatever number the driver gave them;
	// ib_find_qp_qpn accepts either number.
	qp->ext_qpn = type == IB_QPT_SMI ? 0 : type == IB_QPT_GSI ? 1 : qp->qpn;
	*qp_out = qp;
	return 0;
}

int ib_modify_qp(ib_device* ibdev, ib_queue_pair* qp) { return ibdev->op->modify_qp(ibdev, qp); }

void ib_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
	// The driver lets go of the queue pair before its buffers are handed back as cancelled. The
	// work queues stay linked until then, because completing a buffer looks up the handler through
	// the completion queue.
	ibdev->op->destroy_qp(ibdev, qp);
	for (unsigned i = 0; i < qp->send.num_wqes; i++) {
		if (io_buffer* iob = qp->send.iobufs[i]) {
			qp->send.iobufs[i] = nullptr;
			ib_complete_send(ibdev, qp, iob, ECANCELED_IB);
		}
	}
	for (unsigned i = 0; i < qp->recv.num_wqes; i++) {
		if (io_buffer* iob = qp->recv.iobufs[i]) {
			qp->recv.iobufs[i] = nullptr;
			// A cancelled receive has no addresses, so handlers must look at rc before using them.
			ib_complete_recv(ibdev, qp, nullptr, nullptr, iob, ECANCELED_IB);
		}
	}
	// Multicast records left attached die with the queue pair.
	while (!list_empty(&qp->mgids)) {
		auto* mgid = list_first_entry(&qp->mgids, ib_multicast_gid, list);
		list_del(&mgid->list);
		free(mgid);
	}
	list_del(&qp->send.list);
	list_del(&qp->recv.list);
	list_del(&qp->list);
	free(qp);
}

ib_work_queue* ib_find_wq(ib_completion_queue* cq, unsigned long qpn, int is_send) {
	list_for_each_entry(wq, &cq->work_queues, ib_work_queue, list) {
		// The direction is compared too, since both work queues of a queue pair can share one
		// completion queue.
		if (wq->qp->qpn == qpn && (wq->is_send != 0) == (is_send != 0))
			return wq;
	}
	return nullptr;
}

io_buffer* ib_take_iob(ib_device* ibdev, ib_work_queue* wq, unsigned long idx) {
	// A completion for an unknown queue, an index past the end or an empty slot is counted and
	// yields null. Emptying the slot below makes a repeated completion fail this test.
	if (!wq || idx >= wq->num_wqes || !wq->iobufs[idx]) {
		ibdev->stray_completions++;
		return nullptr;
	}
	io_buffer* iob = wq->iobufs[idx];
	wq->iobufs[idx] = nullptr;
	return iob;
}

// A completion naming no buffer is counted and dropped; otherwise the queue drains by one.
static bool ib_wq_completed(ib_device* ibdev, ib_work_queue* wq, io_buffer* iobuf) {
	if (!iobuf) {
		ibdev->stray_completions++;
		return false;
	}
	// Guarded so that the unsigned count cannot wrap below zero.
	if (wq->fill)
		wq->fill--;
	return true;
}

void ib_complete_send(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf, int rc) {
	if (!ib_wq_completed(ibdev, &qp->send, iobuf))
		return;
	const ib_completion_queue_operations* op = qp->send.cq->op;
	// With no handler, the buffer is freed here, as nobody else would own it.
	if (op && op->complete_send)
		op->complete_send(ibdev, qp, iobuf, rc);
	else
		free_iob(iobuf);
}

void ib_complete_recv(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* dest, ib_address_vector* source,
		      io_buffer* iobuf, int rc) {
	if (!ib_wq_completed(ibdev, &qp->recv, iobuf))
		return;
	const ib_completion_queue_operations* op = qp->recv.cq->op;
	if (op && op->complete_recv)
		op->complete_recv(ibdev, qp, dest, source, iobuf, rc);
	else
		free_iob(iobuf);
}

// A null av means the queue pair's own address. On an error the buffer remains the caller's, and
// fill is left unchanged.
int ib_post_send(ib_device* ibdev, ib_queue_pair* qp, const ib_address_vector* av, io_buffer* iobuf) {
	if (qp->send.fill >= qp->send.num_wqes)
		return ENOBUFS_IB;
	// Works on a copy, so the defaults filled in for a zero key or rate do not alter the stored
	// address.
	ib_address_vector dest = av ? *av : qp->av;
	if (dest.qkey == 0)
		dest.qkey = qp->qkey;
	if (dest.rate == 0)
		dest.rate = 2;
	int rc = ibdev->op->post_send(ibdev, qp, &dest, iobuf);
	if (rc != 0)
		return rc;
	qp->send.fill++;
	return 0;
}

int ib_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
	// A buffer has to hold a full payload, as the size of the incoming message is not known yet.
	if (iob_tailroom(iobuf) < IB_MAX_PAYLOAD)
		return EINVAL_IB;
	if (qp->recv.fill >= qp->recv.num_wqes)
		return ENOBUFS_IB;
	int rc = ibdev->op->post_recv(ibdev, qp, iobuf);
	if (rc != 0)
		return rc;
	qp->recv.fill++;
	return 0;
}

void ib_refill_recv(ib_device* ibdev, ib_queue_pair* qp) {
	while (qp->recv.fill < qp->recv.num_wqes) {
		io_buffer* iob = qp->op && qp->op->alloc_iob ? qp->op->alloc_iob(IB_MAX_PAYLOAD) : nullptr;
		// Running out of memory is not reported; the next ib_poll_cq tries again.
		if (!iob)
			return;
		if (ib_post_recv(ibdev, qp, iob) != 0) {
			free_iob(iob);
			return;
		}
	}
}

void ib_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
	// Completions are taken first, since they free the receive slots that the walk below refills.
	ibdev->op->poll_cq(ibdev, cq);
	// A handler may destroy queue pairs on this CQ; the safe walk tolerates the current one.
	list_for_each_entry_safe(wq, &cq->work_queues, ib_work_queue, list) {
		if (!wq->is_send)
			ib_refill_recv(ibdev, wq->qp);
	}
}

void ib_poll_eq(ib_device* ibdev) {
	ibdev->op->poll_eq(ibdev);
	list_for_each_entry_safe(cq, &ibdev->cqs, ib_completion_queue, list)
		ib_poll_cq(ibdev, cq);
}

// ---- multicast ------------------------------------------------------------------------

int ib_mcast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
	auto* mgid = static_cast<ib_multicast_gid*>(zalloc(sizeof(ib_multicast_gid)));
	if (!mgid)
		return ENOMEM_IB;
	mgid->gid = *gid;
	// Recorded before the driver is asked and removed if it refuses. ib_find_qp_mgid uses these
	// records to find the queue pair for a group.
	list_add_tail(&mgid->list, &qp->mgids);
	int rc = ibdev->op->mcast_attach(ibdev, qp, gid);
	if (rc != 0) {
		list_del(&mgid->list);
		free(mgid);
	}
	return rc;
}

void ib_mcast_detach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
	ibdev->op->mcast_detach(ibdev, qp, gid);
	list_for_each_entry(mgid, &qp->mgids, ib_multicast_gid, list) {
		if (memcmp(&mgid->gid, gid, sizeof(*gid)) == 0) {
			// Removes one record for each call; a group attached twice keeps the other.
			list_del(&mgid->list);
			free(mgid);
			return;
		}
	}
}

int ib_set_port_info(ib_device* ibdev, ib_mad* mad) {
	// Optional for a driver; one without it yields ENOTSUP_IB.
	return ibdev->op->set_port_info ? ibdev->op->set_port_info(ibdev, mad) : ENOTSUP_IB;
}

int ib_set_pkey_table(ib_device* ibdev, ib_mad* mad) {
	return ibdev->op->set_pkey_table ? ibdev->op->set_pkey_table(ibdev, mad) : ENOTSUP_IB;
}

// ---- open, close, link ----------------------------------------------------------------

static void ib_notify_drivers(ib_device* ibdev) {
	for (auto& drv : TARN_TABLE(ib_drivers)) {
		if (drv.notify)
			drv.notify(ibdev);
	}
}

int ib_open(ib_device* ibdev) {
	// Opens are counted: the first does the work, and later ones just need a matching ib_close.
	if (ibdev->open_count++ > 0)
		return 0;
	int rc = ibdev->op->open(ibdev);
	if (rc != 0)
		goto err_open;
	rc = ib_create_mi(ibdev, IB_QPT_SMI, &ibdev->smi);
	if (rc != 0)
		goto err_smi;
	rc = ib_create_sma(ibdev, ibdev->smi);
	if (rc != 0)
		goto err_sma;
	rc = ib_create_mi(ibdev, IB_QPT_GSI, &ibdev->gsi);
	if (rc != 0)
		goto err_gsi;
	// Added once both management interfaces are up, so pollers and notified drivers find the
	// device complete.
	list_add(&ibdev->open_list, &open_ib_devices);
	ib_notify_drivers(ibdev);
	return 0;

// Undoes the completed steps in reverse; the count goes back to 0 so that the next ib_open starts
// afresh.
err_gsi:
	ib_destroy_sma(ibdev, ibdev->smi);
err_sma:
	ib_destroy_mi(ibdev, ibdev->smi);
	ibdev->smi = nullptr;
err_smi:
	ibdev->op->close(ibdev);
err_open:
	ibdev->open_count = 0;
	return rc;
}

void ib_close(ib_device* ibdev) {
	// An unmatched close is ignored, and one with users remaining just lowers the count.
	if (ibdev->open_count == 0 || --ibdev->open_count > 0)
		return;
	// Drivers are told while the management interfaces still exist, with the count already at 0.
	ib_notify_drivers(ibdev);
	list_del_init(&ibdev->open_list);
	// Cached paths would otherwise outlive the device they were asked for.
	ib_path_cache_flush(ibdev);
	ib_destroy_mi(ibdev, ibdev->gsi);
	ibdev->gsi = nullptr;
	ib_destroy_sma(ibdev, ibdev->smi);
	ib_destroy_mi(ibdev, ibdev->smi);
	ibdev->smi = nullptr;
	ibdev->op->close(ibdev);
	// Makes ib_link_rc report a closed device as down.
	ibdev->port_state = IB_PORT_STATE_DOWN;
}

int ib_link_rc(const ib_device* ibdev) {
	// Maps the port state to a result: 0 for an active port, in-progress codes for the two states
	// on the way there.
	switch (ibdev->port_state) {
	case IB_PORT_STATE_DOWN:
		return ENOTCONN_IB_DOWN;
	case IB_PORT_STATE_INIT:
		return EINPROGRESS_IB_INIT;
	case IB_PORT_STATE_ARMED:
		return EINPROGRESS_IB_ARMED;
	case IB_PORT_STATE_ACTIVE:
		return 0;
	default:
		return EINVAL_IB;
	}
}

void ib_link_state_changed(ib_device* ibdev) { ib_notify_drivers(ibdev); }

// ---- registration ---------------------------------------------------------------------

ib_device* alloc_ibdev(size_t priv_size) {
	auto* ibdev = static_cast<ib_device*>(zalloc(sizeof(ib_device) + priv_size));
	if (!ibdev)
		return nullptr;
	// Self-linked heads make a later list_del_init harmless on a device that is not on a list.
	INIT_LIST_HEAD(&ibdev->list);
	INIT_LIST_HEAD(&ibdev->open_list);
	INIT_LIST_HEAD(&ibdev->cqs);
	INIT_LIST_HEAD(&ibdev->qps);
	ibdev->port_state = IB_PORT_STATE_DOWN;
	ibdev->lid = IB_LID_PERMISSIVE;
	ibdev->pkey = 0xffff;
	// The driver's private area follows the structure in the same zeroed block.
	ibdev->drv_priv = ibdev + 1;
	return ibdev;
}

int register_ibdev(ib_device* ibdev) {
	// A preset name is kept. Otherwise the counter is used before it is raised, so the first
	// device becomes inf0 with index 1.
	if (!ibdev->name[0])
		snprintf(ibdev->name, sizeof(ibdev->name), "inf%u", ibdev_counter);
	ibdev->index = ++ibdev_counter;
	// Held for the device list; unregister_ibdev or the failure path below drops it.
	ref_get(&ibdev->refcnt);
	list_add_tail(&ibdev->list, &ib_devices);
	auto drivers = TARN_TABLE(ib_drivers);
	for (auto* drv = drivers.begin(); drv != drivers.end(); drv++) {
		int rc = drv->probe ? drv->probe(ibdev) : 0;
		if (rc == 0)
			continue;
		// Removes the drivers probed before the failing one, newest first: if the third fails, the
		// second and then the first are removed, but not the third itself.
		while (drv-- != drivers.begin()) {
			if (drv->remove)
				drv->remove(ibdev);
		}
		list_del_init(&ibdev->list);
		ref_put(&ibdev->refcnt);
		// With no device left, numbering starts again at inf0.
		if (list_empty(&ib_devices))
			ibdev_counter = 0;
		return rc;
	}
	return 0;
}

void unregister_ibdev(ib_device* ibdev) {
	auto drivers = TARN_TABLE(ib_drivers);
	// Goes backwards, so drivers are removed in the reverse of their probe order.
	for (auto* drv = drivers.end(); drv != drivers.begin();) {
		drv--;
		if (drv->remove)
			drv->remove(ibdev);
	}
	list_del_init(&ibdev->list);
	ref_put(&ibdev->refcnt);
	if (list_empty(&ib_devices))
		ibdev_counter = 0;
}

int ib_count_ports(const ib_device* ibdev) {
	int count = 0;
	list_for_each_entry(other, &ib_devices, ib_device, list) {
		// Ports of one adapter share the underlying device; a registered port counts itself.
		if (other->dev == ibdev->dev)
			count++;
	}
	return count;
}

ib_device* find_ibdev(const ib_gid* gid) {
	list_for_each_entry(ibdev, &ib_devices, ib_device, list) {
		if (memcmp(&ibdev->gid, gid, sizeof(*gid)) == 0)
			return ibdev;
	}
	return nullptr;
}

ib_device* last_opened_ibdev() {
	if (list_empty(&open_ib_devices))
		return nullptr;
	// ib_open adds at the front, so the first entry is the newest.
	return list_first_entry(&open_ib_devices, ib_device, open_list);
}

ib_queue_pair* ib_find_qp_qpn(ib_device* ibdev, unsigned long qpn) {
	list_for_each_entry(qp, &ibdev->qps, ib_queue_pair, list) {
		if (qp->qpn == qpn || qp->ext_qpn == qpn)
			return qp;
	}
	return nullptr;
}

ib_queue_pair* ib_find_qp_mgid(ib_device* ibdev, const ib_gid* gid) {
	list_for_each_entry(qp, &ibdev->qps, ib_queue_pair, list) {
		list_for_each_entry(mgid, &qp->mgids, ib_multicast_gid, list) {
			if (memcmp(&mgid->gid, gid, sizeof(*gid)) == 0)
				return qp;
		}
	}
	return nullptr;
}

void ib_step() {
	// The safe walk allows a handler to close the device being polled.
	list_for_each_entry_safe(ibdev, &open_ib_devices, ib_device, open_list)
		ib_poll_eq(ibdev);
}

namespace {
const process_descriptor ib_process_desc = PROC_DESC_PURE(ib_step);
// A static process with a self-linked list head and no reference count, as its memory is not
// freed.
process ib_process = {
	.list = LIST_HEAD_INIT(ib_process.list),
	.desc = &ib_process_desc,
	.refcnt = nullptr,
};
} // namespace
PERMANENT_PROCESS(PERMANENT_PROCESS_ORDER_IB_STEP) ib_process_entry = {.proc = &ib_process};

} // namespace tarn
