// CM messages arriving while a connection request is outstanding. The first byte: bit 0
// gives the MAD the request's transaction id (so replies and rejects reach its
// completion), bit 1 the connection's ids at bytes 24 and 28 (so disconnects and
// repeated replies find it). The rest, cut or padded to 256 bytes, is the MAD.
#include <string.h>
#include "net/infiniband/cm.h"
#include "support/endian.h"
#include "tests/fuzz/fuzz_ib_env.h"

using namespace tarn;

namespace {
ib_completion_queue* cq;
ib_queue_pair* qp;
ib_connection* conn;
bool ended;

void changed(ib_device*, ib_queue_pair*, ib_connection*, int rc, const void*, size_t) {
	if (rc != 0)
		ended = true;
}
const ib_connection_operations conn_op = {.changed = changed};

// A fresh connection, its path answered, so that its request is pending.
void connect(fuzz_ib& env) {
	ib_device* ibdev = env.port->ibdev;
	if (conn)
		ib_destroy_conn(ibdev, qp, conn);
	const uint8_t service[8] = {1};
	conn = ib_create_conn(ibdev, qp, &env.sm->ibdev->gid, service, "login", 5, &conn_op);
	if (!conn)
		abort();
	ended = false;
	for (int i = 0; i < 8 && conn->path && !conn->path->madx->mad.bytes[MAD_TID]; i++)
		retry_timers_fire();
	if (!conn->path)
		return;
	uint8_t mad[IB_MAD_SIZE] = {1, IB_MGMT_CLASS_SUBN_ADM, 2, IB_MGMT_METHOD_GET_RESP};
	memcpy(mad + MAD_TID, conn->path->madx->mad.bytes + MAD_TID, 8);
	put_be16(mad + MAD_ATTR_ID, IB_SA_ATTR_PATH_REC);
	put_be16(mad + SA_DATA + 40, 1);
	sim::deliver(env.port, sim::ud_packet(2, 1, 1, 1, IB_QKEY_GSI, mad, sizeof(mad)));
	fuzz_ib_settle();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	fuzz_ib& env = fuzz_ib_up();
	ib_device* ibdev = env.port->ibdev;
	if (!qp && (ib_create_cq(ibdev, 4, nullptr, &cq) != 0 ||
		    ib_create_qp(ibdev, IB_QPT_RC, 2, cq, 2, cq, nullptr, "rc", &qp) != 0))
		abort();
	if (!conn || ended || !conn->madx)
		connect(env);
	if (size < 1)
		return 0;
	uint8_t mode = data[0];
	uint8_t mad[IB_MAD_SIZE] = {};
	memcpy(mad, data + 1, size - 1 < sizeof(mad) ? size - 1 : sizeof(mad));
	if ((mode & 1) && conn->madx)
		memcpy(mad + MAD_TID, conn->madx->mad.bytes + MAD_TID, 8);
	if (mode & 2) {
		put_be32(mad + 24, conn->remote_id);
		put_be32(mad + 28, conn->local_id);
	}
	sim::deliver(env.port, sim::ud_packet(2, 1, 1, 1, IB_QKEY_GSI, mad, sizeof(mad)));
	fuzz_ib_settle();
	return 0;
}
