// Connection manager, active side: path, ConnectRequest, the answer mapped to a result,
// ReadyToUse, and DisconnectRequest answered.
#include "core/malloc.h"
#include "crypto/rbg.h"
#include "libc/string.h"
#include "net/infiniband/cm.h"

namespace tarn {

// Sets up connections as the requesting side. ib_create_conn starts a path lookup,
// ib_cm_path_complete turns its answer into a ConnectRequest transaction, and ib_cm_req_complete
// maps the peer's answer to a result for op->changed. The connection's path and madx pointers are
// non-null just while their step is outstanding, which tells ib_destroy_conn what to cancel.
// Connections stay on this list until destroyed, so that the handlers for repeated replies and
// DisconnectRequests can find them by communication id.
static list_head ib_cm_conns = LIST_HEAD_INIT(ib_cm_conns);

// Clears the whole MAD first, so fields a caller does not set go out as zero.
static void ib_cm_mad(ib_mad* mad, uint16_t attr) {
	*mad = ib_mad{};
	ib_mad_init(mad, IB_MGMT_CLASS_CM, 2, IB_MGMT_METHOD_SEND, attr, 0);
}

// ReadyToUse and DisconnectReply carry just the two communication ids.
static void ib_cm_send_ids(ib_device* ibdev, ib_mad_interface* mi, uint16_t attr, const uint8_t* tid,
			   ib_address_vector* av, uint32_t local_id, uint32_t remote_id) {
	ib_mad mad;
	ib_cm_mad(&mad, attr);
	// The answer reuses the transaction id of the message it answers, which is how the peer pairs
	// them.
	memcpy(mad.bytes + MAD_TID, tid, 8);
	put_be32(mad.data(24), local_id);
	put_be32(mad.data(28), remote_id);
	ib_mi_send(ibdev, mi, &mad, av);
}

static void ib_cm_send_rtu(ib_device* ibdev, ib_mad_interface* mi, const uint8_t* tid, ib_address_vector* av,
			   uint32_t local_id, uint32_t remote_id) {
	ib_cm_send_ids(ibdev, mi, IB_CM_ATTR_READY_TO_USE, tid, av, local_id, remote_id);
}

static void ib_cm_req_complete(ib_device* ibdev, ib_mad_interface* mi, ib_mad_transaction* madx, int rc, ib_mad* mad,
			       ib_address_vector* av) {
	auto* conn = static_cast<ib_connection*>(madx->owner_priv);
	ib_queue_pair* qp = conn->qp;
	const void* data = nullptr;
	size_t len = 0;
	if (rc == 0 && mad->status() != 0) {
		rc = EIO_CM_STATUS;
	} else if (rc == 0 && mad->attr_id() == IB_CM_ATTR_CONNECT_REPLY) {
		// Kept for the ReadyToUse below and for matching a later DisconnectRequest.
		conn->remote_id = get_be32(mad->data(24));
		// The 24-bit number sits in the upper bits of the word: 0x00012300 gives 0x123. The PSN
		// below is packed the same way.
		qp->av.qpn = get_be32(mad->data(36)) >> 8;
		qp->send.psn = get_be32(mad->data(44)) >> 8;
		// The queue pair has to take the peer's number and PSN before ReadyToUse goes out, as the
		// peer may start sending after that; if it fails, no ReadyToUse is sent.
		rc = ib_modify_qp(ibdev, qp);
		if (rc == 0)
			ib_cm_send_rtu(ibdev, mi, mad->bytes + MAD_TID, av, conn->local_id, conn->remote_id);
		data = mad->data(60);
		len = IB_CM_REP_PRIVATE_DATA;
	} else if (rc == 0 && mad->attr_id() == IB_CM_ATTR_CONNECT_REJECT) {
		conn->remote_id = get_be32(mad->data(24));
		// Of the rejections, only the consumer's own carries private data up; reasons without a
		// case here become EPERM_CM_REJECT.
		switch (get_be16(mad->data(34))) {
		case IB_CM_REJ_CONSUMER:
			rc = ENOTTY_CM_CONSUMER;
			data = mad->data(108);
			len = IB_CM_REJ_PRIVATE_DATA;
			break;
		case IB_CM_REJ_INVALID_SERVICE_ID:
			rc = ENODEV_CM_SERVICE;
			break;
		case IB_CM_REJ_STALE_CONN:
			rc = EALREADY_CM_STALE;
			break;
		default:
			rc = EPERM_CM_REJECT;
			break;
		}
	} else if (rc == 0) {
		rc = ENOTSUP_CM;
	}
	// The private data lives in the received MAD, which outlasts this call.
	ib_destroy_madx(ibdev, mi, madx);
	// Cleared before the callback, so that an ib_destroy_conn made from there does not destroy the
	// transaction twice. The connection is not touched after the callback.
	conn->madx = nullptr;
	conn->op->changed(ibdev, qp, conn, rc, data, len);
}

static const ib_mad_transaction_operations ib_cm_req_op = {.complete = ib_cm_req_complete};

static void ib_cm_path_complete(ib_device* ibdev, ib_path* path, int rc, ib_address_vector* resolved) {
	auto* conn = static_cast<ib_connection*>(path->owner_priv);
	ib_queue_pair* qp = conn->qp;
	// Copied before the path is destroyed, since the address is still needed afterwards.
	ib_address_vector av = *resolved;
	conn->path = nullptr;
	ib_destroy_path(ibdev, path);
	if (rc != 0) {
		conn->op->changed(ibdev, qp, conn, rc, nullptr, 0);
		return;
	}
	// The LID stored here is later compared with the sender's in ib_cm_dreq_rx; the peer's queue
	// pair number arrives with its reply.
	qp->av = av;

	ib_mad mad;
	ib_cm_mad(&mad, IB_CM_ATTR_CONNECT_REQUEST);
	put_be32(mad.data(24), conn->local_id);
	memcpy(mad.data(32), conn->service_id, 8);
	memcpy(mad.data(40), ibdev->node_guid, 8);
	// Number in the upper 24 bits, low byte fixed: queue pair 0x48 is written as 0x00004801.
	put_be32(mad.data(56), static_cast<uint32_t>((qp->qpn & 0xffffff) << 8) | 1);
	put_be32(mad.data(60), 1);
	put_be32(mad.data(64), 0xa0);
	put_be32(mad.data(68), ((qp->recv.psn & 0xffffff) << 8) | 0xa7);
	put_be16(mad.data(72), ibdev->pkey);
	// Offsets into bytes count from the start of the MAD, as those given to data() do: 74 and 75
	// follow the two-byte key at 72.
	mad.bytes[74] = 0x4f;
	mad.bytes[75] = 0xf0;
	put_be16(mad.data(76), ibdev->lid);
	put_be16(mad.data(78), static_cast<uint16_t>(av.lid));
	memcpy(mad.data(80), &ibdev->gid, 16);
	memcpy(mad.data(96), &av.gid, 16);
	put_be32(mad.data(112), av.rate & 0x3f);
	mad.bytes[118] = static_cast<uint8_t>(((av.sl & 0xf) << 4) | 0x08);
	mad.bytes[119] = 0x98;
	// At most 92 bytes fit: of 120 the first 92 are sent, while a shorter block leaves zeros
	// behind it.
	size_t len = conn->private_data_len < IB_CM_REQ_PRIVATE_DATA ? conn->private_data_len : IB_CM_REQ_PRIVATE_DATA;
	memcpy(mad.data(164), conn->private_data, len);

	// A separate copy, because the request goes to the peer's queue pair 1 while qp->av must keep
	// describing the connection itself.
	ib_address_vector cm = av;
	cm.qpn = 1;
	cm.qkey = IB_QKEY_GSI;
	conn->madx = ib_create_madx(ibdev, ibdev->gsi, &mad, &cm, &ib_cm_req_op);
	if (!conn->madx) {
		conn->op->changed(ibdev, qp, conn, ENOMEM_CM, nullptr, 0);
		return;
	}
	// Set after creation, so the code relies on the transaction not completing inside
	// ib_create_madx.
	conn->madx->owner_priv = conn;
}

static const ib_path_operations ib_cm_path_op = {.complete = ib_cm_path_complete};

// Returns null if the lookup cannot be started; later results come through op->changed. The
// service id, GID and private data are copied, so the caller may release them on return, but qp
// and op are kept as pointers and must outlive the connection.
ib_connection* ib_create_conn(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* dgid, const uint8_t* service_id,
			      const void* private_data, size_t len, const ib_connection_operations* op) {
	auto* conn = static_cast<ib_connection*>(zalloc(sizeof(ib_connection) + len));
	if (!conn)
		return nullptr;
	conn->ibdev = ibdev;
	conn->qp = qp;
	// Communication ids must not be guessable: a DisconnectRequest is matched by them.
	conn->local_id = rbg_random_u32();
	memcpy(conn->service_id, service_id, 8);
	conn->op = op;
	conn->private_data_len = len;
	if (len)
		memcpy(conn->private_data, private_data, len);
	qp->av = ib_address_vector{};
	qp->av.gid_present = 1;
	qp->av.gid = *dgid;
	conn->path = ib_create_path(ibdev, &qp->av, &ib_cm_path_op);
	if (!conn->path) {
		free(conn);
		return nullptr;
	}
	conn->path->owner_priv = conn;
	// Listed last, so that the failure paths above have just the memory to free.
	list_add(&conn->list, &ib_cm_conns);
	return conn;
}

void ib_destroy_conn(ib_device* ibdev, ib_queue_pair*, ib_connection* conn) {
	list_del(&conn->list);
	if (conn->madx)
		ib_destroy_madx(ibdev, ibdev->gsi, conn->madx);
	if (conn->path)
		ib_destroy_path(ibdev, conn->path);
	free(conn);
}

// ---- unsolicited CM messages ----------------------------------------------------------

static void ib_cm_rep_rx(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av) {
	uint32_t local_id = get_be32(mad->data(28));
	list_for_each_entry(conn, &ib_cm_conns, ib_connection, list) {
		// While a transaction is outstanding the reply belongs to ib_cm_req_complete, so such
		// connections are passed over.
		if (conn->ibdev == ibdev && conn->local_id == local_id && !conn->madx) {
			// The ReadyToUse was lost; the peer repeats its reply.
			ib_cm_send_rtu(ibdev, mi, mad->bytes + MAD_TID, av, conn->local_id, conn->remote_id);
			return;
		}
	}
}

static void ib_cm_dreq_rx(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av) {
	if (!av)
		return;
	// The peer writes its own id first and ours second; the answer below swaps them.
	uint32_t sender = get_be32(mad->data(24));
	uint32_t receiver = get_be32(mad->data(28));
	ib_connection* found = nullptr;
	// Both ids and the peer's LID must match, or anyone could end the connection.
	list_for_each_entry(conn, &ib_cm_conns, ib_connection, list) {
		if (conn->ibdev == ibdev && conn->local_id == receiver && conn->remote_id == sender && !conn->madx &&
		    !conn->path && av->lid == conn->qp->av.lid) {
			found = conn;
			break;
		}
	}
	uint8_t tid[8];
	memcpy(tid, mad->bytes + MAD_TID, 8);
	// Called after the walk has ended, as the handler may destroy the connection and so change the
	// list.
	if (found)
		found->op->changed(ibdev, found->qp, found, ENOTCONN_CM_DISCONNECT, mad->data(36),
				   IB_CM_DREQ_PRIVATE_DATA);
	// Sent even when nothing matched, so a peer whose connection is already gone here still gets
	// its answer.
	ib_cm_send_ids(ibdev, mi, IB_CM_ATTR_DISCONNECT_REPLY, tid, av, receiver, sender);
}

// The attribute ids are stored in network order, hence htons.
IB_MAD_AGENT(IB_MAD_AGENT_ORDER_CM)
ib_cm_agents[] = {
	{.mgmt_class = IB_MGMT_CLASS_CM,
	 .class_version = 2,
	 .attr_id = htons(IB_CM_ATTR_CONNECT_REPLY),
	 .handle = ib_cm_rep_rx},
	{.mgmt_class = IB_MGMT_CLASS_CM,
	 .class_version = 2,
	 .attr_id = htons(IB_CM_ATTR_DISCONNECT_REQUEST),
	 .handle = ib_cm_dreq_rx},
};

} // namespace tarn
