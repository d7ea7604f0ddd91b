// The CM transport: one RC connection as a data-transfer object. The first message is
// the connection request's private data, the reply's private data the first message up.
#include "net/infiniband/cmrc.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/xfer.h"
#include "libc/string.h"

namespace tarn {

// Carries a message stream over one reliable connection. ib_cmrc_open creates the queues and plugs
// in the interface, but connecting waits for the first delivered message, which ib_create_conn
// sends as private data. ib_cmrc_changed then marks the connection up and opens the window; later
// messages are posted as sends and received buffers are passed up. Errors end in ib_cmrc_close,
// which shuts the interface at once and leaves freeing the queues to the one-shot shutdown
// process.
struct ib_cmrc_connection {
	refcount refcnt;
	const char* name;
	object_interface xfer;
	ib_device* ibdev;
	ib_completion_queue* cq;
	ib_queue_pair* qp;
	ib_connection* conn;
	ib_gid dgid;
	uint8_t service_id[8];
	int32_t connected;
	process shutdown;
};

static void ib_cmrc_shutdown(ib_cmrc_connection* cmrc) {
	// The order matters: the connection refers to the queue pair, and cancelled buffers complete
	// through the completion queue, so that one is destroyed after the queue pair and before the
	// device is closed.
	if (cmrc->conn)
		ib_destroy_conn(cmrc->ibdev, cmrc->qp, cmrc->conn);
	cmrc->conn = nullptr;
	// Destroying the queue pair cancels its buffers through the completions; with no
	// queue pair left they close nothing again.
	ib_queue_pair* qp = cmrc->qp;
	cmrc->qp = nullptr;
	ib_destroy_qp(cmrc->ibdev, qp);
	ib_destroy_cq(cmrc->ibdev, cmrc->cq);
	ib_close(cmrc->ibdev);
	// Gives up the reference held since ib_cmrc_open.
	ref_put(&cmrc->refcnt);
}

static const process_descriptor ib_cmrc_shutdown_desc = PROC_DESC_ONCE(ib_cmrc_connection, shutdown, ib_cmrc_shutdown);

// Teardown waits for the process, never happening inside a completion handler.
static void ib_cmrc_close(ib_cmrc_connection* cmrc, int rc) {
	interface_shutdown(&cmrc->xfer, rc);
	// A repeated close schedules nothing: either the process is already running, or the queue pair
	// pointer has been cleared by the shutdown.
	if (cmrc->qp && !process_running(&cmrc->shutdown))
		process_add(&cmrc->shutdown);
}

static void ib_cmrc_changed(ib_device*, ib_queue_pair* qp, ib_connection*, int rc, const void* data, size_t len) {
	auto* cmrc = static_cast<ib_cmrc_connection*>(qp->owner_priv);
	// A later disconnect arrives here too, with a non-zero rc, and so brings the window back to 0.
	cmrc->connected = rc == 0;
	// The peer's private data (an SRP login answer) comes up before the window opens.
	if (data && len) {
		// If the receiver refuses the data, its error closes the connection in place of rc.
		int drc = xfer_deliver_raw(&cmrc->xfer, data, len);
		if (drc != 0) {
			ib_cmrc_close(cmrc, drc);
			return;
		}
	}
	xfer_window_changed(&cmrc->xfer);
	if (rc != 0)
		ib_cmrc_close(cmrc, rc);
}

static const ib_connection_operations ib_cmrc_conn_op = {.changed = ib_cmrc_changed};

// Takes over the buffer on each path: a posted one belongs to the send queue until
// ib_cmrc_complete_send, the others are freed here.
static int ib_cmrc_xfer_deliver(ib_cmrc_connection* cmrc, io_buffer* iobuf, xfer_metadata*) {
	int rc;
	if (cmrc->connected) {
		rc = ib_post_send(cmrc->ibdev, cmrc->qp, nullptr, iobuf);
		if (rc != 0) {
			free_iob(iobuf);
			ib_cmrc_close(cmrc, rc);
		}
		return rc;
	}
	// A connection that exists but is not up is still being set up or has ended, so a second
	// message at this point closes it.
	if (cmrc->conn) {
		free_iob(iobuf);
		ib_cmrc_close(cmrc, EIO_CMRC_BUSY);
		return EIO_CMRC_BUSY;
	}
	cmrc->conn = ib_create_conn(cmrc->ibdev, cmrc->qp, &cmrc->dgid, cmrc->service_id, iobuf->data, iob_len(iobuf),
				    &ib_cmrc_conn_op);
	// ib_create_conn has copied the data, so the buffer can go whether or not it succeeded.
	free_iob(iobuf);
	if (!cmrc->conn) {
		ib_cmrc_close(cmrc, ENOMEM_CMRC);
		return ENOMEM_CMRC;
	}
	return 0;
}

// Zero until connected, though the first message is accepted regardless: the sender must not wait
// for the window before sending it, since that message starts the connection.
static size_t ib_cmrc_window(ib_cmrc_connection* cmrc) { return cmrc->connected ? IB_MAX_PAYLOAD : 0; }

static device* ib_cmrc_identify_device(ib_cmrc_connection* cmrc) { return cmrc->ibdev->dev; }

static void ib_cmrc_complete_send(ib_device*, ib_queue_pair* qp, io_buffer* iobuf, int rc) {
	auto* cmrc = static_cast<ib_cmrc_connection*>(qp->owner_priv);
	free_iob(iobuf);
	if (rc != 0)
		ib_cmrc_close(cmrc, rc);
}

static void ib_cmrc_complete_recv(ib_device*, ib_queue_pair* qp, ib_address_vector*, ib_address_vector*,
				  io_buffer* iobuf, int rc) {
	auto* cmrc = static_cast<ib_cmrc_connection*>(qp->owner_priv);
	// Checked before the buffer is used, as cancelled receives arrive here too, without addresses
	// or data.
	if (rc != 0) {
		free_iob(iobuf);
		ib_cmrc_close(cmrc, rc);
		return;
	}
	rc = xfer_deliver_iob(&cmrc->xfer, iobuf);
	if (rc != 0)
		ib_cmrc_close(cmrc, rc);
}

static const ib_completion_queue_operations ib_cmrc_cq_op = {
	.complete_send = ib_cmrc_complete_send,
	.complete_recv = ib_cmrc_complete_recv,
};
// Lets ib_refill_recv allocate the receive buffers.
static const ib_queue_pair_operations ib_cmrc_qp_op = {.alloc_iob = alloc_iob};

static constexpr interface_operation ib_cmrc_xfer_ops[] = {
	INTF_OP(xfer_deliver, ib_cmrc_connection, ib_cmrc_xfer_deliver),
	INTF_OP(xfer_window, ib_cmrc_connection, ib_cmrc_window),
	INTF_OP(interface_close, ib_cmrc_connection, ib_cmrc_close),
	INTF_OP(device_identify, ib_cmrc_connection, ib_cmrc_identify_device),
};
static constexpr interface_descriptor ib_cmrc_xfer_desc = INTF_DESC(ib_cmrc_connection, xfer, ib_cmrc_xfer_ops);

int ib_cmrc_open(object_interface* xfer, ib_device* ibdev, const ib_gid* dgid, const uint8_t* service_id,
		 const char* name) {
	auto* cmrc = static_cast<ib_cmrc_connection*>(zalloc(sizeof(ib_cmrc_connection)));
	if (!cmrc)
		return ENOMEM_CMRC;
	ref_init(&cmrc->refcnt, nullptr);
	// Kept as a pointer, so the string must outlive the connection.
	cmrc->name = name;
	intf_init(&cmrc->xfer, &ib_cmrc_xfer_desc, &cmrc->refcnt);
	cmrc->ibdev = ibdev;
	cmrc->dgid = *dgid;
	memcpy(cmrc->service_id, service_id, 8);
	process_init_stopped(&cmrc->shutdown, &ib_cmrc_shutdown_desc, &cmrc->refcnt);
	int rc = ib_open(ibdev);
	if (rc != 0)
		goto err_open;
	// Eight entries cover the 4 sends and 2 receives that can be outstanding below.
	rc = ib_create_cq(ibdev, 8, &ib_cmrc_cq_op, &cmrc->cq);
	if (rc != 0)
		goto err_cq;
	rc = ib_create_qp(ibdev, IB_QPT_RC, 4, cmrc->cq, 2, cmrc->cq, &ib_cmrc_qp_op, name, &cmrc->qp);
	if (rc != 0)
		goto err_qp;
	// The handlers find their connection through this pointer, so it is set before the interface
	// is plugged in.
	cmrc->qp->owner_priv = cmrc;
	interface_plug_plug(&cmrc->xfer, xfer);
	return 0;

// Releases in reverse order what was set up before the failure. The caller's interface has not
// been plugged at this point and learns nothing; the return value alone reports the error.
err_qp:
	ib_destroy_cq(ibdev, cmrc->cq);
err_cq:
	ib_close(ibdev);
err_open:
	ref_put(&cmrc->refcnt);
	return rc;
}

} // namespace tarn
