// The NODNIC device layer (see nodnic_hca.h): probe and remove of the adapter, the
// Ethernet net devices, and the InfiniBand queue operations on the port layer.
#include "drivers/infiniband/nodnic/nodnic_hca.h"
#include "core/console.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"

namespace tarn {

namespace {

// Entries in each direction of the Ethernet queue pair. Ring slots are found by masking with
// num_wqes - 1 throughout, so this has to stay a power of two.
constexpr unsigned ETH_WQES = 64;
constexpr uint32_t NODNIC_PORT_MTU = 1522;
// Counts CQ polls, not milliseconds. With a single CQ on the device the drain makes up to 500000
// passes with a 10 microsecond delay each, so closing can take about 5 seconds plus the polling
// time.
constexpr unsigned CLOSE_DRAIN_POLLS = 500000;
constexpr uint32_t UAR_CQ_ARM = 0x20;

// Hangs off the stack's CQ through drv_priv. cqn is queried only when the device has cq_db_record;
// otherwise it stays 0 from zalloc, and only the record path of nodnic_hca_eth_irq reads it.
struct nodnic_cq_priv {
	nodnic_port_cq* cq;
	uint32_t cqn;
};
struct nodnic_qp_priv {
	nodnic_port_qp* qp;
};

// Swaps unconditionally, so it yields big-endian words only on a little-endian host.
inline uint32_t cpu_to_be32(uint32_t v) { return __builtin_bswap32(v); }
inline int rc_of(mlx_status st) { return mlx_status_rc(st, NODNIC_HCA_OBJECT); }

// ibdev->port counts from 1 while the port array counts from 0: probe gives port[0] the number 1.
// An ibdev whose port is still 0 must not get here, as the index would wrap.
nodnic_hca_port* port_of(ib_device* ibdev) {
	auto* nodnic = static_cast<nodnic_hca*>(ibdev->drv_priv);
	return &nodnic->port[ibdev->port - 1];
}
nodnic_hca* nodnic_of(ib_device* ibdev) { return static_cast<nodnic_hca*>(ibdev->drv_priv); }
nodnic_port_qp* qp_of(ib_queue_pair* qp) { return static_cast<nodnic_qp_priv*>(qp->drv_priv)->qp; }

} // namespace

// Answers with the number of the send ring. The receive ring is asked separately where it matters,
// in nodnic_hca_find_wq.
mlx_status nodnic_hca_get_qpn(ib_queue_pair* qp, uint32_t* qpn) {
	return nodnic_port_get_qpn(&port_of(qp->ibdev)->port, &qp_of(qp)->send, qpn);
}

// ---- completion queues -----------------------------------------------------------------

static int nodnic_hca_create_cq(ib_device* ibdev, ib_completion_queue* cq) {
	// The CQ's buffer is sized from the entry size that the adapter family's callbacks report, so
	// the same value must be used when nodnic_hca_poll_cq steps through it.
	nodnic_hca* nodnic = nodnic_of(ibdev);
	nodnic_hca_port* port = port_of(ibdev);
	auto* priv = static_cast<nodnic_cq_priv*>(zalloc(sizeof(nodnic_cq_priv)));
	if (!priv)
		return rc_of(MLX_OUT_OF_RESOURCES);
	size_t size = cq->num_cqes * nodnic->callbacks->get_cqe_size();
	mlx_status st = nodnic_port_create_cq(&port->port, uint32_t(size), &priv->cq);
	if (st) {
		printf("%s: nodnic_port_create_cq failed (Status = %d)\n", __func__, st);
		goto err;
	}
	// Ownership is stamped on the whole ring before anyone polls it, because nodnic_hca_poll_cq
	// tells a new entry from an unused one by the owner value alone.
	nodnic->callbacks->cqe_set_owner(priv->cq->buffer, cq->num_cqes);
	if (nodnic->device.cq_db_record) {
		if ((st = nodnic_port_query(&port->port, NODNIC_FIELD_CQN, &priv->cqn))) {
			printf("%s: failed to query cqn (Status = %d)\n", __func__, st);
			nodnic_port_destroy_cq(&port->port, priv->cq);
			goto err;
		}
	}
	// drv_priv is set only on full success, so a failed create leaves the caller's CQ without a
	// pointer to the freed private block.
	cq->drv_priv = priv;
	return 0;
err:
	free(priv);
	return rc_of(st);
}

static void nodnic_hca_destroy_cq(ib_device* ibdev, ib_completion_queue* cq) {
	auto* priv = static_cast<nodnic_cq_priv*>(cq->drv_priv);
	nodnic_port_destroy_cq(&port_of(ibdev)->port, priv->cq);
	free(priv);
	cq->drv_priv = nullptr;
}

// ---- queue pairs -----------------------------------------------------------------------

static int nodnic_hca_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
	auto* priv = static_cast<nodnic_qp_priv*>(zalloc(sizeof(nodnic_qp_priv)));
	if (!priv)
		return rc_of(MLX_OUT_OF_RESOURCES);
	// The port layer takes both the byte size and the entry count of each ring. The byte sizes use
	// the same per-entry constants that post_send and post_recv use to find a slot's address.
	mlx_status st = nodnic_port_create_qp(
		&port_of(ibdev)->port, uint32_t(qp->type), uint32_t(qp->send.num_wqes * NODNIC_SEND_WQE_SIZE),
		qp->send.num_wqes, uint32_t(qp->recv.num_wqes * NODNIC_RECV_WQE_SIZE), qp->recv.num_wqes, &priv->qp);
	if (st) {
		printf("%s: nodnic_port_create_qp failed (Status = %d)\n", __func__, st);
		free(priv);
		return rc_of(st);
	}
	qp->drv_priv = priv;
	return 0;
}

// Reports success without touching the hardware; this file brings the queue pair up through the
// port calls in nodnic_hca_eth_open instead.
static int nodnic_hca_modify_qp(ib_device*, ib_queue_pair*) { return 0; }

static void nodnic_hca_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
	auto* priv = static_cast<nodnic_qp_priv*>(qp->drv_priv);
	nodnic_port_destroy_qp(&port_of(ibdev)->port, uint32_t(qp->type), priv->qp);
	free(priv);
	qp->drv_priv = nullptr;
}

// Queues one buffer: claim the slot, let the adapter family's callback build the entry, then ring
// the doorbell. On any error return the slot, index and iobuf->data are as they were before the
// call, so the caller still owns the buffer.
static int nodnic_hca_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* av, io_buffer* iobuf) {
	nodnic_hca* nodnic = nodnic_of(ibdev);
	nodnic_hca_port* port = port_of(ibdev);
	nodnic_port_ring* ring = &qp_of(qp)->send;
	ib_work_queue* wq = &qp->send;
	// Sends are refused before the port has DMA state and again once close has begun; the second
	// check stops new work from prolonging the drain loop in nodnic_hca_eth_close.
	if (!port->port.dma_state || (port->flags & NODNIC_PORT_CLOSING))
		return ENETDOWN_NODNIC;
	// next_idx runs freely and only the masked value picks a slot: with 64 entries, index 130
	// gives slot 2. A buffer still held there means the ring is full at this point, even if later
	// slots have already completed.
	unsigned slot = wq->next_idx & (wq->num_wqes - 1);
	if (wq->iobufs[slot])
		return ENOBUFS_NODNIC;
	auto fill = nodnic->callbacks->fill_send_wqe[qp->type];
	if (!fill)
		return EINVAL_NODNIC;
	void* wqe = static_cast<uint8_t*>(ring->buffer) + slot * NODNIC_SEND_WQE_SIZE;
	// The fill callback gets the buffer itself and may move its data pointer, so the original is
	// kept for the two failure paths below.
	void* data = iobuf->data;
	wq->iobufs[slot] = iobuf;
	mlx_status st = fill(ibdev, qp, av, iobuf, wqe, wq->next_idx);
	if (st) {
		wq->iobufs[slot] = nullptr;
		iobuf->data = data;
		return rc_of(st);
	}
	wq->next_idx++;
	// The entry must be visible in memory before the doorbell tells the adapter to fetch it.
	wmb();
	// The doorbell carries the index after the new entry, cut to 16 bits, so index 65535 is
	// announced as 0 once incremented.
	if ((st = ring->doorbell(&port->port, ring, uint16_t(wq->next_idx)))) {
		// The stack completes a refused buffer itself: nothing of it may stay queued.
		wq->next_idx--;
		wq->iobufs[slot] = nullptr;
		iobuf->data = data;
		// The entry was already built, so it is overwritten to leave no description of a buffer
		// that goes back to the caller.
		memset(wqe, 0xff, NODNIC_SEND_WQE_SIZE);
		return rc_of(st);
	}
	if (nodnic->callbacks->tx_uar_send_doorbell)
		nodnic->callbacks->tx_uar_send_doorbell(ibdev, wqe);
	return 0;
}

// Posts one receive buffer. Unlike post_send it does not look at dma_state, because
// nodnic_hca_eth_open refills the receive queue before it enables DMA.
static int nodnic_hca_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
	nodnic_hca* nodnic = nodnic_of(ibdev);
	nodnic_hca_port* port = port_of(ibdev);
	nodnic_port_ring* ring = &qp_of(qp)->recv;
	ib_work_queue* wq = &qp->recv;
	unsigned slot = wq->next_idx & (wq->num_wqes - 1);
	if (wq->iobufs[slot])
		return ENOBUFS_NODNIC;
	auto* wqe = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(ring->buffer) + slot * NODNIC_RECV_WQE_SIZE);
	uint64_t bus = virt_to_bus(iobuf->data);
	wq->iobufs[slot] = iobuf;
	// The entry is four big-endian words: length, memory key, then the upper and lower halves of
	// the bus address. A bus address of 0x123456000 gives 0x1 and 0x23456000. The length is the
	// tailroom at posting time, which is also the limit checked on completion.
	wqe[0] = cpu_to_be32(uint32_t(iob_tailroom(iobuf)));
	wqe[1] = cpu_to_be32(nodnic->device.mkey);
	wqe[2] = cpu_to_be32(uint32_t(bus >> 32));
	wqe[3] = cpu_to_be32(uint32_t(bus));
	wq->next_idx++;
	wmb();
	mlx_status st = ring->doorbell(&port->port, ring, uint16_t(wq->next_idx));
	if (st) {
		wq->next_idx--;
		wq->iobufs[slot] = nullptr;
		memset(wqe, 0, NODNIC_RECV_WQE_SIZE);
		return rc_of(st);
	}
	return 0;
}

// The work queue on `cq` of that direction whose ring has queue number `qpn`.
static ib_work_queue* nodnic_hca_find_wq(nodnic_hca_port* port, ib_completion_queue* cq, uint32_t qpn, bool is_send) {
	list_for_each_entry(w, &cq->work_queues, ib_work_queue, list) {
		if ((w->is_send != 0) != is_send)
			continue;
		nodnic_port_qp* nqp = qp_of(w->qp);
		uint32_t ring_qpn;
		// The two rings of a pair are asked for their numbers separately, hence the direction
		// argument. A ring whose number can't be read counts as no match and the search goes on.
		if (nodnic_port_get_qpn(&port->port, is_send ? &nqp->send : &nqp->recv, &ring_qpn) == MLX_SUCCESS &&
		    ring_qpn == qpn)
			return w;
	}
	return nullptr;
}

// The slot of the oldest buffer still posted on `wq`, or one past the ring when none is:
// the first held slot from the one posted longest ago. A completion may have taken a
// later slot first, so the fill level alone does not name it.
static unsigned long nodnic_hca_oldest(const ib_work_queue* wq) {
	if (!wq)
		return 0;
	for (unsigned long i = 0; i < wq->num_wqes; i++) {
		// Starting at next_idx visits the ring from the oldest post to the newest. With 4 entries,
		// next_idx 6 and posts 2 to 5 outstanding, the order is slots 2, 3, 0, 1; if slot 2 has
		// already been taken, slot 3 is the answer.
		unsigned long slot = (wq->next_idx + i) & (wq->num_wqes - 1);
		if (wq->iobufs[slot])
			return slot;
	}
	return wq->num_wqes;
}

// Consumes new entries until it meets one whose owner value doesn't fit, and hands each buffer to
// the stack as a send or receive completion. The loop bound limits one call to a single trip round
// the ring, so a steady flow of completions can't hold the caller here.
static void nodnic_hca_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
	nodnic_hca* nodnic = nodnic_of(ibdev);
	nodnic_hca_port* port = port_of(ibdev);
	auto* ncq = static_cast<nodnic_cq_priv*>(cq->drv_priv);
	size_t cqe_size = nodnic->callbacks->get_cqe_size();
	for (unsigned n = 0; n < cq->num_cqes; n++) {
		const void* cqe =
			static_cast<const uint8_t*>(ncq->cq->buffer) + (cq->next_idx & (cq->num_cqes - 1)) * cqe_size;
		// A fresh record each time: an error entry fills no counter or count of its own.
		nodnic_completion c{};
		nodnic->callbacks->fill_completion(cqe, &c);
		// The expected owner value flips on each trip round the ring. With 64 entries, indexes 0
		// to 63 expect 0 and 64 to 127 expect 1, so an entry left from the previous trip fails the
		// test. This needs num_cqes to be a power of two.
		if (c.owner != ((cq->next_idx & cq->num_cqes) != 0))
			return;
		rmb();
		cq->next_idx++;
		ib_work_queue* wq;
		unsigned long slot;
		if (c.is_error) {
			// An error entry names neither its direction nor its WQE. A work queue
			// completes in order, so it is the oldest buffer still posted: on the
			// receive queue of that number when one is posted there, else on the send
			// queue of that number (a failed send must give its slot back). Only that
			// buffer fails: the port and its other buffers carry on.
			wq = nodnic_hca_find_wq(port, cq, c.qpn, false);
			slot = nodnic_hca_oldest(wq);
			if (!wq || slot >= wq->num_wqes) {
				wq = nodnic_hca_find_wq(port, cq, c.qpn, true);
				slot = nodnic_hca_oldest(wq);
			}
		} else {
			wq = nodnic_hca_find_wq(port, cq, c.qpn, c.is_send != 0);
			// The counter is masked just as the posting index was, so counter 130 on a 64-entry
			// queue leads back to slot 2.
			slot = wq ? c.wqe_counter & (wq->num_wqes - 1) : 0;
		}
		// The entry has already been consumed by the increment above, so an unknown queue number
		// is counted and skipped rather than blocking the entries behind it.
		if (!wq) {
			ibdev->stray_completions++;
			continue;
		}
		// For an error entry with nothing posted in either direction, slot equals num_wqes here,
		// so ib_take_iob has to cope with an index one past the ring.
		io_buffer* iob = ib_take_iob(ibdev, wq, slot);
		if (!iob)
			continue;
		int rc = c.is_error ? EIO_NODNIC : 0;
		if (wq->is_send) {
			ib_complete_send(ibdev, wq->qp, iob, rc);
			continue;
		}
		if (rc) {
			ib_complete_recv(ibdev, wq->qp, nullptr, nullptr, iob, rc);
			continue;
		}
		// Checked before iob_put so that a length reported by the adapter can't extend the buffer
		// past its end. The buffer is still completed, with an error, so that it isn't lost.
		if (c.byte_cnt > iob_tailroom(iob)) {
			ib_complete_recv(ibdev, wq->qp, nullptr, nullptr, iob, EMSGSIZE_NODNIC);
			continue;
		}
		iob_put(iob, c.byte_cnt);
		// Both vectors are empty apart from the queue number, but source must not be null:
		// nodnic_hca_eth_complete_recv treats a good completion without a source as an error.
		ib_address_vector dest{}, source{};
		dest.qpn = c.qpn;
		ib_complete_recv(ibdev, wq->qp, &dest, &source, iob, 0);
	}
}

// Reads no event queue entries. It asks the port for its state while the net device is open and
// its link is down, and reports only the change to up; once the link is up it returns early and
// spares the query. Link down is reported by open and close.
static void nodnic_hca_poll_eq(ib_device* ibdev) {
	nodnic_hca* nodnic = nodnic_of(ibdev);
	nodnic_hca_port* port = port_of(ibdev);
	if (!port->netdev || !(port->flags & NODNIC_PORT_OPEN) || netdev_link_ok(port->netdev))
		return;
	uint32_t state;
	mlx_status st = nodnic_port_get_state(&port->port, &state);
	if (st) {
		printf("%s: nodnic_port_get_state failed (Status = %d)\n", __func__, st);
		return;
	}
	if (state == NODNIC_PORT_STATE_UP && port->type)
		port->type->state_change(nodnic, port, 1);
}

static int nodnic_hca_open(ib_device*) { return 0; }
static void nodnic_hca_close(ib_device*) {}

// For the Ethernet pair the GID's bytes carry the MAC address to filter on. Other pair types
// report success with no filter set.
static int nodnic_hca_mcast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
	if (qp->type != IB_QPT_ETH)
		return 0;
	return rc_of(nodnic_port_add_mac_filter(&port_of(ibdev)->port, gid->bytes));
}

static void nodnic_hca_mcast_detach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
	if (qp->type == IB_QPT_ETH)
		nodnic_port_remove_mac_filter(&port_of(ibdev)->port, gid->bytes);
}

static int nodnic_hca_set_port_info(ib_device*, ib_mad*) { return 0; }
static int nodnic_hca_set_pkey_table(ib_device*, ib_mad*) { return 0; }

static const ib_device_operations nodnic_hca_ib_operations = {
	.create_cq = nodnic_hca_create_cq,
	.destroy_cq = nodnic_hca_destroy_cq,
	.create_qp = nodnic_hca_create_qp,
	.modify_qp = nodnic_hca_modify_qp,
	.destroy_qp = nodnic_hca_destroy_qp,
	.post_send = nodnic_hca_post_send,
	.post_recv = nodnic_hca_post_recv,
	.poll_cq = nodnic_hca_poll_cq,
	.poll_eq = nodnic_hca_poll_eq,
	.open = nodnic_hca_open,
	.close = nodnic_hca_close,
	.mcast_attach = nodnic_hca_mcast_attach,
	.mcast_detach = nodnic_hca_mcast_detach,
	.set_port_info = nodnic_hca_set_port_info,
	.set_pkey_table = nodnic_hca_set_pkey_table,
};

// ---- the Ethernet queue pair's completions ----------------------------------------------

static void nodnic_hca_eth_complete_send(ib_device*, ib_queue_pair* qp, io_buffer* iobuf, int rc) {
	netdev_tx_complete_err(static_cast<net_device*>(qp->owner_priv), iobuf, rc);
}

static void nodnic_hca_eth_complete_recv(ib_device*, ib_queue_pair* qp, ib_address_vector*, ib_address_vector* source,
					 io_buffer* iobuf, int rc) {
	auto* netdev = static_cast<net_device*>(qp->owner_priv);
	// The error test comes first because failed receives arrive with a null source and must keep
	// their own error code.
	if (rc)
		netdev_rx_err(netdev, iobuf, rc);
	else if (!source)
		netdev_rx_err(netdev, iobuf, ENOTTY_NODNIC);
	else if (iob_len(iobuf) < ETH_HLEN)
		netdev_rx_err(netdev, iobuf, EMSGSIZE_NODNIC); // no Ethernet frame is this short
	else
		netdev_rx(netdev, iobuf);
}

static const ib_completion_queue_operations nodnic_hca_eth_cq_op = {
	.complete_send = nodnic_hca_eth_complete_send,
	.complete_recv = nodnic_hca_eth_complete_recv,
};

// Receive buffers for the Ethernet pair come from the plain allocator.
static const ib_queue_pair_operations nodnic_hca_eth_qp_op = {.alloc_iob = alloc_iob};

// ---- the Ethernet net device --------------------------------------------------------------

static void nodnic_hca_move_wqs(ib_queue_pair* qp, ib_completion_queue* cq) {
	ib_work_queue* wqs[] = {&qp->send, &qp->recv};
	for (ib_work_queue* wq : wqs) {
		list_del(&wq->list);
		wq->cq = cq;
		list_add_tail(&wq->list, &cq->work_queues);
	}
}

// Brings the port up in the order queue pair, CQ, event queue, port init, receive refill, DMA,
// link state. The error labels undo these from the last one back. A second open of an open port
// returns 0 and changes nothing.
static int nodnic_hca_eth_open(net_device* netdev) {
	auto* port = static_cast<nodnic_hca_port*>(netdev->priv);
	ib_device* ibdev = port->ibdev;
	nodnic_hca* nodnic = nodnic_of(ibdev);
	if (port->flags & NODNIC_PORT_OPEN)
		return 0;
	port->flags |= NODNIC_PORT_OPEN;
	mlx_status st = MLX_SUCCESS;
	int rc;
	uint64_t cq_size;
	uint32_t qpn, state;
	// The queue pair is created before the port is asked for its CQ size, yet ib_create_qp wants
	// CQs at once. This software-only placeholder stands in until the real CQ exists, and also
	// takes the work queues back on failure.
	auto* dummy = static_cast<ib_completion_queue*>(zalloc(sizeof(ib_completion_queue)));
	if (!dummy) {
		rc = rc_of(MLX_OUT_OF_RESOURCES);
		goto err_dummy;
	}
	dummy->ibdev = ibdev;
	INIT_LIST_HEAD(&dummy->work_queues);
	if ((rc = ib_create_qp(ibdev, IB_QPT_ETH, ETH_WQES, dummy, ETH_WQES, dummy, &nodnic_hca_eth_qp_op, netdev->name,
			       &port->eth_qp)))
		goto err_qp;
	port->eth_qp->owner_priv = netdev;
	if ((st = nodnic_port_get_cq_size(&port->port, &cq_size))) {
		printf("%s: nodnic_port_get_cq_size failed (Status = %d)\n", __func__, st);
		goto err_cq;
	}
	if ((rc = ib_create_cq(ibdev, unsigned(cq_size), &nodnic_hca_eth_cq_op, &port->eth_cq)))
		goto err_cq;
	// The queue pair's work queues move from the placeholder to the real CQ.
	nodnic_hca_move_wqs(port->eth_qp, port->eth_cq);
	port->cmdsn = 0;
	if ((st = nodnic_port_allocate_eq(&port->port, nodnic->device.log_eq_size))) {
		printf("%s: nodnic_port_allocate_eq failed (Status = %d)\n", __func__, st);
		goto err_eq;
	}
	if ((st = nodnic_port_init(&port->port))) {
		printf("%s: nodnic_port_init failed (Status = %d)\n", __func__, st);
		goto err_init;
	}
	if ((st = nodnic_port_get_qpn(&port->port, &qp_of(port->eth_qp)->send, &qpn))) {
		printf("%s: nodnic_port_get_qpn failed (Status = %d)\n", __func__, st);
		goto err_qpn;
	}
	port->eth_qp->qpn = qpn;
	// Buffers are posted before DMA is enabled, so the first frames to arrive find a place to go.
	ib_refill_recv(ibdev, port->eth_qp);
	if ((st = nodnic_port_enable_dma(&port->port))) {
		printf("%s: nodnic_port_enable_dma failed (Status = %d)\n", __func__, st);
		goto err_qpn;
	}
	if (nodnic->device.promisc_supported && (st = nodnic_port_set_promisc(&port->port, 1))) {
		printf("%s: nodnic_port_set_promisc failed (Status = %d)\n", __func__, st);
		goto err_dma;
	}
	if ((st = nodnic_port_get_state(&port->port, &state))) {
		printf("%s: nodnic_port_get_state failed (Status = %d)\n", __func__, st);
		goto err_dma;
	}
	port->type->state_change(nodnic, port, state == NODNIC_PORT_STATE_UP);
	free(dummy);
	return 0;

err_dma:
	nodnic_port_disable_dma(&port->port);
err_qpn:
	nodnic_port_close(&port->port);
err_init:
	nodnic_port_free_eq(&port->port);
err_eq:
	// The work queues go back to the placeholder before their CQ goes.
	nodnic_hca_move_wqs(port->eth_qp, dummy);
	ib_destroy_cq(ibdev, port->eth_cq);
	port->eth_cq = nullptr;
err_cq:
	ib_destroy_qp(ibdev, port->eth_qp);
	port->eth_qp = nullptr;
err_qp:
	free(dummy);
err_dummy:
	port->flags &= uint8_t(~NODNIC_PORT_OPEN);
	// Port-layer failures leave st set and take precedence; stack failures and the allocation
	// failure leave st at MLX_SUCCESS and have their code in rc.
	return st ? rc_of(st) : rc;
}

static void nodnic_hca_eth_close(net_device* netdev) {
	auto* port = static_cast<nodnic_hca_port*>(netdev->priv);
	ib_device* ibdev = port->ibdev;
	nodnic_hca* nodnic = nodnic_of(ibdev);
	if (!(port->flags & NODNIC_PORT_OPEN))
		return;
	if (nodnic->device.promisc_supported)
		nodnic_port_set_promisc(&port->port, 0);
	// OPEN stays set alongside CLOSING during the drain: post_send already refuses work and
	// nodnic_hca_eth_irq no longer arms the CQ, while completions are still polled.
	port->flags |= NODNIC_PORT_CLOSING;
	// Sends still queued get a bounded time to complete; teardown goes on after it.
	for (unsigned polls = 0; polls < CLOSE_DRAIN_POLLS;) {
		unsigned busy = 0;
		list_for_each_entry(cq, &ibdev->cqs, ib_completion_queue, list) {
			ib_poll_cq(ibdev, cq);
			polls++;
			list_for_each_entry(wq, &cq->work_queues, ib_work_queue, list) {
				if (wq->is_send && wq->fill)
					busy++;
			}
		}
		if (!busy)
			break;
		udelay(10);
	}
	// DMA stops before the rings are destroyed, so the adapter can't reach memory that is about to
	// be freed.
	nodnic_port_disable_dma(&port->port);
	port->flags &= uint8_t(~(NODNIC_PORT_OPEN | NODNIC_PORT_CLOSING));
	port->type->state_change(nodnic, port, 0);
	nodnic_port_close(&port->port);
	// The pair goes before its CQ because its work queues are still linked on that CQ's list.
	ib_destroy_qp(ibdev, port->eth_qp);
	port->eth_qp = nullptr;
	ib_destroy_cq(ibdev, port->eth_cq);
	port->eth_cq = nullptr;
	nodnic_port_free_eq(&port->port);
}

static int nodnic_hca_eth_transmit(net_device* netdev, io_buffer* iobuf) {
	auto* port = static_cast<nodnic_hca_port*>(netdev->priv);
	return ib_post_send(port->ibdev, port->eth_qp, nullptr, iobuf);
}

static void nodnic_hca_eth_poll(net_device* netdev) {
	auto* port = static_cast<nodnic_hca_port*>(netdev->priv);
	ib_poll_eq(port->ibdev);
}

// Turning interrupts off works in any port state. Turning them on means arming the CQ at the
// current consumer index, which needs a port that is open, not closing, and has a CQ.
void nodnic_hca_eth_irq(net_device* netdev, int enable) {
	auto* port = static_cast<nodnic_hca_port*>(netdev->priv);
	nodnic_hca* nodnic = nodnic_of(port->ibdev);
	if (!enable) {
		nodnic_device_irq_off(&nodnic->device);
		return;
	}
	if ((port->flags & (NODNIC_PORT_OPEN | NODNIC_PORT_CLOSING)) != NODNIC_PORT_OPEN || !port->eth_cq)
		return;
	ib_completion_queue* cq = port->eth_cq;
	auto* ncq = static_cast<nodnic_cq_priv*>(cq->drv_priv);
	// The arm carries only the low 24 bits of the index, which leaves the top byte of the word
	// free for the sequence bits added below.
	uint32_t ci = uint32_t(cq->next_idx) & 0xffffff;
	// Without a UAR page the arm goes through the port block, as without the record.
	if (nodnic->device.cq_db_record && nodnic->device.uar && port->port.cq_dbr) {
		// Two bits of the arm count land in bits 28 and 29. With cmdsn 5 and index 0x12 the word
		// is 0x10000012, as 5 modulo 4 is 1.
		uint32_t arm = ((uint32_t(port->cmdsn) << 28) & 0x30000000) | ci;
		port->cmdsn++;
		mb();
		uint64_t v = uint64_t(cpu_to_be32(ncq->cqn)) << 32 | cpu_to_be32(arm);
		writeq(v, static_cast<uint8_t*>(nodnic->device.uar) + UAR_CQ_ARM);
		auto* dbr = static_cast<uint32_t*>(port->port.cq_dbr);
		dbr[0] = cpu_to_be32(ncq->cqn);
		dbr[1] = cpu_to_be32(arm);
	} else {
		nodnic_port_set(&port->port, NODNIC_FIELD_ARM_CQ, ci);
	}
}

// The irq slot is the adapter family's, filled in at probe.
static net_device_operations nodnic_hca_eth_operations = {
	.open = nodnic_hca_eth_open,
	.close = nodnic_hca_eth_close,
	.transmit = nodnic_hca_eth_transmit,
	.poll = nodnic_hca_eth_poll,
	.irq = nullptr,
};

// Makes the net device and reads its MAC address from the port, so the port's callbacks must be
// set up first. On failure port->netdev is null again, which makes nodnic_hca_release_ports skip
// it.
static int nodnic_hca_register_netdev(nodnic_hca*, nodnic_hca_port* port) {
	net_device* netdev = alloc_ethernet_netdev(0);
	if (!netdev)
		return rc_of(MLX_OUT_OF_RESOURCES);
	port->netdev = netdev;
	netdev->op = &nodnic_hca_eth_operations;
	netdev->dev = port->ibdev->dev;
	netdev->priv = port;
	uint32_t high, low;
	mlx_status st = nodnic_port_query(&port->port, NODNIC_FIELD_MAC_HIGH, &high);
	if (st) {
		printf("%s: failed to query mac high (Status = %d)\n", __func__, st);
		goto err;
	}
	if ((st = nodnic_port_query(&port->port, NODNIC_FIELD_MAC_LOW, &low))) {
		printf("%s: failed to query mac low (Status = %d)\n", __func__, st);
		goto err;
	}
	// The high word holds the first two bytes in its lower half: high 0x0000aabb and low
	// 0xccddeeff give aa:bb:cc:dd:ee:ff.
	netdev->hw_addr[0] = uint8_t(high >> 8), netdev->hw_addr[1] = uint8_t(high);
	for (unsigned i = 0; i < 4; i++)
		netdev->hw_addr[2 + i] = uint8_t(low >> (24 - 8 * i));
	if (int rc = register_netdev(netdev)) {
		netdev_put(netdev);
		port->netdev = nullptr;
		return rc;
	}
	return 0;
err:
	netdev_put(netdev);
	port->netdev = nullptr;
	return rc_of(st);
}

static void nodnic_hca_state_change(nodnic_hca*, nodnic_hca_port* port, int up) {
	if (up)
		netdev_link_up(port->netdev);
	else
		netdev_link_down(port->netdev);
}

static void nodnic_hca_unregister_netdev(nodnic_hca*, nodnic_hca_port* port) {
	unregister_netdev(port->netdev);
	netdev_nullify(port->netdev);
	netdev_put(port->netdev);
	port->netdev = nullptr;
}

static const nodnic_hca_port_type nodnic_hca_port_type_eth = {
	.register_dev = nodnic_hca_register_netdev,
	.state_change = nodnic_hca_state_change,
	.unregister_dev = nodnic_hca_unregister_netdev,
};

// ---- probe and remove ----------------------------------------------------------------------

// Ports registered and IB devices made are undone from the last one back.
static void nodnic_hca_release_ports(nodnic_hca* nodnic) {
	for (unsigned i = NODNIC_MAX_PORTS; i-- > 0;) {
		nodnic_hca_port* port = &nodnic->port[i];
		if (port->netdev && port->type)
			port->type->unregister_dev(nodnic, port);
		if (port->ibdev) {
			ibdev_put(port->ibdev);
			port->ibdev = nullptr;
		}
	}
}

// Builds the adapter in stages, each finishing on all masked ports before the next begins, so that
// net devices are registered only once every port is known to be Ethernet. Returns 0, or an error
// after undoing what was done.
int nodnic_hca_probe(pci_device* pci, const nodnic_hca_callbacks* callbacks) {
	if (!pci || !callbacks)
		return EINVAL_NODNIC;
	auto* nodnic = static_cast<nodnic_hca*>(zalloc(sizeof(nodnic_hca)));
	if (!nodnic)
		return rc_of(MLX_OUT_OF_RESOURCES);
	nodnic->mode = MLX_MODE_NODNIC;
	nodnic->pci = pci;
	nodnic->callbacks = callbacks;
	pci_set_drvdata(pci, nodnic);
	nodnic_device* dev = &nodnic->device;
	int rc;
	mlx_status st = init_mlx_utils(&dev->utils, pci);
	if (st) {
		printf("%s: init_mlx_utils failed (Status = %d)\n", __func__, st);
		goto err_utils;
	}
	if ((st = nodnic_device_init(dev))) {
		printf("%s: nodnic_device_init failed (Status = %d)\n", __func__, st);
		goto err_init;
	}
	if ((st = nodnic_device_get_cap(dev))) {
		printf("%s: nodnic_device_get_cap failed (Status = %d)\n", __func__, st);
		goto err_cleanup;
	}
	// The status is not looked at: probe carries on with whatever MTU the port has.
	mlx_set_port_mtu(dev->utils, 1, NODNIC_PORT_MTU);
	// Bit i of the mask stands for port[i]. One port gives 1, two give 1 | 2 = 3, and a count of 0
	// leaves the mask empty, which fails the probe below.
	for (unsigned i = 0; i < dev->port_count; i++)
		nodnic->port_mask |= uint16_t(i + 1);
	if (!nodnic->port_mask) {
		rc = ENETUNREACH_NODNIC;
		printf("%s: nodnic_hca_set_port_masking failed (Status = %d)\n", __func__, rc);
		goto err_rc;
	}
	for (unsigned i = 0; i < NODNIC_MAX_PORTS; i++) {
		if (!(nodnic->port_mask & (1u << i)))
			continue;
		ib_device* ibdev = alloc_ibdev(0);
		if (!ibdev) {
			st = MLX_OUT_OF_RESOURCES;
			printf("%s: nodnic_hca_allocate_infiniband_devices failed (Status = %d)\n", __func__, st);
			goto err_cleanup;
		}
		ibdev->op = &nodnic_hca_ib_operations;
		ibdev->dev = &pci->dev;
		ibdev->port = i + 1;
		ibdev->drv_priv = nodnic;
		nodnic->port[i].ibdev = ibdev;
	}
	for (unsigned i = 0; i < NODNIC_MAX_PORTS; i++) {
		if (!(nodnic->port_mask & (1u << i)))
			continue;
		if ((st = nodnic_port_setup_callbacks(dev, &nodnic->port[i].port, i))) {
			printf("nodnic_hca_thin_init_ports: nodnic_hca_thin_init_ports failed (Status = "
			       "%d)\n",
			       st);
			printf("%s: nodnic_hca_thin_init_ports failed (Status = %d)\n", __func__, st);
			goto err_cleanup;
		}
	}
	// The UAR page is optional. If the query or the range test fails, uar stays null and
	// nodnic_hca_eth_irq arms through the port block instead.
	if (dev->send_db_uar && nodnic_port_query_uar_offset(&nodnic->port[0].port) == MLX_SUCCESS) {
		// The UAR page must lie inside BAR 0 before anything is stored through it.
		uint32_t bar_size = pci_bar_size(pci, PCI_BASE_ADDRESS_0);
		uint64_t start = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
		// The whole 0x1000-byte page has to fit: in a BAR of 0x100000 bytes, offset 0xff000 passes
		// and 0xff001 does not.
		if (start && dev->uar_offset + 0x1000 <= bar_size)
			dev->uar = bus_to_virt(start + dev->uar_offset);
	}
	for (unsigned i = 0; i < NODNIC_MAX_PORTS; i++) {
		if (!(nodnic->port_mask & (1u << i)))
			continue;
		uint32_t type;
		if ((st = nodnic_port_get_type(&nodnic->port[i].port, &type))) {
			printf("nodnic_hca_set_ports_type: nodnic_port_get_type failed (Status = %d)\n", st);
			goto err_cleanup;
		}
		if (type != NODNIC_PORT_TYPE_ETH) {
			st = MLX_UNSUPPORTED;
			goto err_cleanup;
		}
		nodnic->port[i].type = &nodnic_hca_port_type_eth;
	}
	for (unsigned i = 0; i < NODNIC_MAX_PORTS; i++) {
		if (!(nodnic->port_mask & (1u << i)))
			continue;
		if ((rc = nodnic->port[i].type->register_dev(nodnic, &nodnic->port[i]))) {
			printf("nodnic_hca_ports_register_dev: port register_dev failed (Status = %d)\n", rc);
			printf("%s: nodnic_hca_ports_register_dev failed (Status = %d)\n", __func__, rc);
			goto err_rc;
		}
	}
	// Both the reply and the status are dropped, so a failure here doesn't fail the probe.
	for (unsigned i = 0; i < NODNIC_MAX_PORTS; i++) {
		uint8_t reply[20] = {};
		if (nodnic->port_mask & (1u << i))
			mlx_icmd_query_9003(dev->utils, reply);
	}
	// The operations table is a single static object used by each net device made here, so the
	// slot is common to them. A failed probe never gets this far.
	nodnic_hca_eth_operations.irq = callbacks->irq;
	return 0;

// Failures holding a utility status enter here to have it converted; those that already have an
// error number in rc jump to err_rc and skip the conversion.
err_cleanup:
	rc = rc_of(st);
err_rc:
	nodnic_hca_release_ports(nodnic);
	dev->uar = nullptr;
	nodnic_device_teardown(dev);
	free_mlx_utils(&dev->utils);
	goto err_free;
// Device init itself failed, so there is no teardown call, only the release of the utility
// context.
err_init:
	free_mlx_utils(&dev->utils);
err_utils:
	rc = rc_of(st);
err_free:
	pci_set_drvdata(pci, nullptr);
	free(nodnic);
	return rc;
}

void nodnic_hca_remove(pci_device* pci) {
	auto* nodnic = pci_priv<nodnic_hca>(pci);
	// Once this is null, a later call to arm the CQ takes the port-block path instead of writing
	// to the page.
	nodnic->device.uar = nullptr;
	// The net devices and IB devices go while the device and its utility context still exist,
	// since closing a port issues commands through them.
	nodnic_hca_release_ports(nodnic);
	nodnic_device_teardown(&nodnic->device);
	free_mlx_utils(&nodnic->device.utils);
	pci_set_drvdata(pci, nullptr);
	free(nodnic);
}

} // namespace tarn
