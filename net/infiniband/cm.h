/*
 * Declares the connection object, its callback and the result codes for setting up a connection. A
 * caller creates it with ib_create_conn, learns of success, refusal and disconnection through
 * changed, and ends it with ib_destroy_conn.
 */
#pragma once
// The connection manager, active side: a Reliable Connected queue pair set up to a
// remote service by ConnectRequest, ConnectReply and ReadyToUse, and disconnect answers.
#include "net/infiniband/path.h"

namespace tarn {

constexpr unsigned IBCM_OBJECT = error_object(net_object::ib_cm);
constexpr int EIO_CM_STATUS = make_error(EIO, IBCM_OBJECT);
constexpr int ENOTTY_CM_CONSUMER = make_error(ENOTTY, IBCM_OBJECT);
constexpr int ENODEV_CM_SERVICE = make_error(ENODEV, IBCM_OBJECT);
constexpr int EALREADY_CM_STALE = make_error(EALREADY, IBCM_OBJECT);
constexpr int EPERM_CM_REJECT = make_error(EPERM, IBCM_OBJECT);
constexpr int ENOTSUP_CM = make_error(ENOTSUP, IBCM_OBJECT);
constexpr int ENOTCONN_CM_DISCONNECT = make_error(ENOTCONN, IBCM_OBJECT);
constexpr int ENOMEM_CM = make_error(ENOMEM, IBCM_OBJECT);

enum : uint16_t {
	IB_CM_ATTR_CONNECT_REQUEST = 0x0010,
	IB_CM_ATTR_CONNECT_REJECT = 0x0012,
	IB_CM_ATTR_CONNECT_REPLY = 0x0013,
	IB_CM_ATTR_READY_TO_USE = 0x0014,
	IB_CM_ATTR_DISCONNECT_REQUEST = 0x0015,
	IB_CM_ATTR_DISCONNECT_REPLY = 0x0016,
};
// These areas run to the end of the 256-byte MAD: 164 + 92 for a request, 60 + 196 for a reply,
// 108 + 148 for a rejection, 36 + 220 for a disconnect.
constexpr size_t IB_CM_REQ_PRIVATE_DATA = 92;
constexpr size_t IB_CM_REP_PRIVATE_DATA = 196;
constexpr size_t IB_CM_REJ_PRIVATE_DATA = 148;
constexpr size_t IB_CM_DREQ_PRIVATE_DATA = 220;
constexpr uint16_t IB_CM_REJ_INVALID_SERVICE_ID = 8;
constexpr uint16_t IB_CM_REJ_STALE_CONN = 10;
constexpr uint16_t IB_CM_REJ_CONSUMER = 28;

struct ib_connection;
struct ib_connection_operations {
	// Can come more than once: first with the outcome of the set-up, 0 meaning connected, later
	// with ENOTCONN_CM_DISCONNECT. The private data may be null and must be copied if needed after
	// the call.
	void (*changed)(ib_device* ibdev, ib_queue_pair* qp, ib_connection* conn, int rc, const void* private_data,
			size_t len);
};

struct ib_connection {
	ib_device* ibdev;
	ib_queue_pair* qp;
	uint32_t local_id;
	uint32_t remote_id;
	uint8_t service_id[8];
	const ib_connection_operations* op;
	list_head list;
	// Non-null while the path lookup runs; madx takes over while the request awaits its answer.
	ib_path* path;
	ib_mad_transaction* madx;
	size_t private_data_len;
	// Allocated with the structure, private_data_len bytes long.
	uint8_t private_data[];
};

ib_connection* ib_create_conn(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* dgid, const uint8_t* service_id,
			      const void* private_data, size_t len, const ib_connection_operations* op);
void ib_destroy_conn(ib_device* ibdev, ib_queue_pair* qp, ib_connection* conn);

} // namespace tarn
