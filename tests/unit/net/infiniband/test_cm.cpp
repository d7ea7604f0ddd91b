// The connection manager against a scripted CM target on the fabric: REQ, REP and RTU,
// each mapped reject, a repeated reply, and disconnect requests genuine and forged.
#include "tests/unit/net/infiniband/ib_test.h"
#include "core/interface.h"
#include "core/process.h"
#include "core/xfer.h"
#include "net/infiniband/cm.h"
#include "net/infiniband/cmrc.h"

namespace tarn::ib_test {
namespace {

// The target: answers ConnectRequests that reach its port as scripted.
struct scripted_target {
	ib_device* ibdev = nullptr;
	uint16_t reject = 0; // nonzero: reject with this reason
	bool odd_answer = false;
	uint32_t id = 0x7a7a0001, qpn = 0x4321, psn = 0x123456;
	bytes req, rtu, drep;
	int rtus = 0;
	ib_address_vector from{};
} target;

void target_rx(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av) {
	if (ibdev != target.ibdev)
		return;
	if (mad->attr_id() == IB_CM_ATTR_READY_TO_USE) {
		target.rtus++;
		target.rtu.assign(mad->bytes, mad->bytes + IB_MAD_SIZE);
		return;
	}
	if (mad->attr_id() == IB_CM_ATTR_DISCONNECT_REPLY) {
		target.drep.assign(mad->bytes, mad->bytes + IB_MAD_SIZE);
		return;
	}
	target.req.assign(mad->bytes, mad->bytes + IB_MAD_SIZE);
	target.from = *av;
	uint32_t remote = get_be32(mad->data(24));
	memset(mad->bytes + 24, 0, IB_MAD_SIZE - 24);
	put_be32(mad->data(24), target.id);
	put_be32(mad->data(28), remote);
	if (target.odd_answer) {
		// A response to the request itself: no reply and no reject.
		mad->bytes[MAD_METHOD] = IB_MGMT_METHOD_GET_RESP;
	} else if (target.reject) {
		put_be16(mad->bytes + MAD_ATTR_ID, IB_CM_ATTR_CONNECT_REJECT);
		put_be16(mad->data(34), target.reject);
		memset(mad->data(108), 0xee, IB_CM_REJ_PRIVATE_DATA);
	} else {
		put_be16(mad->bytes + MAD_ATTR_ID, IB_CM_ATTR_CONNECT_REPLY);
		// The byte after each 24-bit field is reserved.
		put_be32(mad->data(36), target.qpn << 8 | 0xa5);
		put_be32(mad->data(44), target.psn << 8 | 0xa5);
		memset(mad->data(60), 0xdd, IB_CM_REP_PRIVATE_DATA);
	}
	// The private data runs to the MAD's last byte: its ends are marked.
	mad->bytes[target.reject ? 108 : 60] = 0x01;
	mad->bytes[IB_MAD_SIZE - 1] = 0xff;
	ib_mi_send(ibdev, mi, mad, av);
}

IB_MAD_AGENT("98")
target_agents[] = {
	{.mgmt_class = IB_MGMT_CLASS_CM,
	 .class_version = 2,
	 .attr_id = htons(IB_CM_ATTR_CONNECT_REQUEST),
	 .handle = target_rx},
	{.mgmt_class = IB_MGMT_CLASS_CM,
	 .class_version = 2,
	 .attr_id = htons(IB_CM_ATTR_READY_TO_USE),
	 .handle = target_rx},
	{.mgmt_class = IB_MGMT_CLASS_CM,
	 .class_version = 2,
	 .attr_id = htons(IB_CM_ATTR_DISCONNECT_REPLY),
	 .handle = target_rx},
};

// Private data as the scripted target sends it: its first and last bytes marked.
bytes marked(size_t len, uint8_t fill) {
	bytes b(len, fill);
	b.front() = 0x01;
	b.back() = 0xff;
	return b;
}

struct change {
	int rc;
	bytes data;
};
std::vector<change> changes;
void changed(ib_device*, ib_queue_pair*, ib_connection*, int rc, const void* data, size_t len) {
	auto* p = static_cast<const uint8_t*>(data);
	changes.push_back({rc, p ? bytes(p, p + len) : bytes{}});
}
const ib_connection_operations conn_op = {.changed = changed};
const uint8_t service[8] = {0, 0x02, 0xc9, 0x03, 0, 0, 0, 0x99};

struct IbCm : ib_fixture {
	sim::port* a = nullptr;
	sim::port* b = nullptr;
	ib_completion_queue* cq = nullptr;
	ib_queue_pair* qp = nullptr;
	ib_connection* conn = nullptr;
	void SetUp() override {
		ib_fixture::SetUp();
		target = scripted_target{};
		changes.clear();
		open_sa();
		a = open_port(2);
		b = open_port(3);
		target.ibdev = b->ibdev;
		ASSERT_EQ(ib_create_cq(a->ibdev, 4, nullptr, &cq), 0);
		ASSERT_EQ(ib_create_qp(a->ibdev, IB_QPT_RC, 4, cq, 2, cq, nullptr, "rc", &qp), 0);
	}
	void TearDown() override {
		if (conn)
			ib_destroy_conn(a->ibdev, qp, conn);
		ib_destroy_qp(a->ibdev, qp);
		ib_destroy_cq(a->ibdev, cq);
		target.ibdev = nullptr;
		ib_fixture::TearDown();
	}
	void connect(size_t private_len = 100) {
		bytes pd(private_len);
		for (size_t i = 0; i < pd.size(); i++)
			pd[i] = uint8_t(i);
		conn = ib_create_conn(a->ibdev, qp, &b->ibdev->gid, service, pd.data(), pd.size(), &conn_op);
		ASSERT_NE(conn, nullptr);
		run(8);
	}
	// A CM message from `from`'s GSI to port a's.
	void send_cm(sim::port* from, uint16_t attr, uint32_t sender, uint32_t receiver) {
		ib_mad mad{};
		ib_mad_init(&mad, IB_MGMT_CLASS_CM, 2, IB_MGMT_METHOD_SEND, attr, 0);
		put_be32(mad.data(24), sender);
		put_be32(mad.data(28), receiver);
		memset(mad.data(36), 0x5d, IB_CM_DREQ_PRIVATE_DATA);
		mad.bytes[36] = 0x01;
		mad.bytes[IB_MAD_SIZE - 1] = 0xff;
		ib_address_vector av{
			.qpn = 1, .qkey = IB_QKEY_GSI, .lid = 2, .rate = 0, .sl = 0, .gid_present = 0, .gid = {}};
		ASSERT_EQ(ib_mi_send(from->ibdev, from->ibdev->gsi, &mad, &av), 0);
		run(2);
	}
};

TEST_F(IbCm, RequestReplyReadyToUse) {
	connect(100);
	ASSERT_EQ(target.req.size(), IB_MAD_SIZE);
	const uint8_t* r = target.req.data();
	EXPECT_EQ(get_be32(r + 24), conn->local_id);
	EXPECT_EQ(memcmp(r + 32, service, 8), 0);
	EXPECT_EQ(memcmp(r + 40, a->ibdev->node_guid, 8), 0);
	EXPECT_EQ(get_be32(r + 56), (uint32_t(qp->qpn) << 8) | 1);
	EXPECT_EQ(r[67], 0xa0);
	EXPECT_EQ(get_be32(r + 68) >> 8, qp->recv.psn); // where the target's sends start
	EXPECT_EQ(r[71], 0xa7);
	EXPECT_EQ(r[74], 0x4f);
	EXPECT_EQ(r[75], 0xf0);
	EXPECT_EQ(get_be16(r + 76), 2);
	EXPECT_EQ(get_be16(r + 78), 3);
	EXPECT_EQ(memcmp(r + 96, &b->ibdev->gid, 16), 0);
	EXPECT_EQ(r[118], (3 << 4) | 0x08);
	EXPECT_EQ(r[119], 0x98);
	// Private data cut to the 92 bytes that fit.
	EXPECT_EQ(r[164 + 91], 91);

	ASSERT_EQ(changes.size(), 1u);
	EXPECT_EQ(changes[0].rc, 0);
	EXPECT_EQ(changes[0].data, marked(IB_CM_REP_PRIVATE_DATA, 0xdd));
	EXPECT_EQ(qp->av.qpn, target.qpn);
	EXPECT_EQ(qp->av.lid, 3u);
	EXPECT_EQ(qp->send.psn, target.psn);
	EXPECT_EQ(conn->remote_id, target.id);
	ASSERT_EQ(target.rtus, 1);
	EXPECT_EQ(get_be32(&target.rtu[24]), conn->local_id);
	EXPECT_EQ(get_be32(&target.rtu[28]), target.id);

	// A repeated reply gets another ReadyToUse and nothing else.
	send_cm(b, IB_CM_ATTR_CONNECT_REPLY, target.id, conn->local_id);
	EXPECT_EQ(target.rtus, 2);
	EXPECT_EQ(changes.size(), 1u);
}

TEST_F(IbCm, RejectsMapToErrors) {
	const struct {
		uint16_t reason;
		int rc;
		uint32_t magnitude;
		size_t data;
	} cases[] = {
		{IB_CM_REJ_CONSUMER, ENOTTY_CM_CONSUMER, 0x3d1e6083, IB_CM_REJ_PRIVATE_DATA},
		{IB_CM_REJ_INVALID_SERVICE_ID, ENODEV_CM_SERVICE, 0x2c1e6087, 0},
		{IB_CM_REJ_STALE_CONN, EALREADY_CM_STALE, 0x071e6094, 0},
		{1, EPERM_CM_REJECT, 0x411e608f, 0},
		{0x0100 | IB_CM_REJ_CONSUMER, EPERM_CM_REJECT, 0x411e608f, 0}, // the reason is 16 bits
	};
	for (auto& c : cases) {
		target.reject = c.reason;
		changes.clear();
		connect();
		ASSERT_EQ(changes.size(), 1u) << c.reason;
		EXPECT_EQ(changes[0].rc, c.rc) << c.reason;
		EXPECT_EQ(error_magnitude(c.rc), c.magnitude);
		EXPECT_EQ(changes[0].data, c.data ? marked(c.data, 0xee) : bytes{});
		EXPECT_EQ(target.rtus, 0);
		ib_destroy_conn(a->ibdev, qp, conn);
		conn = nullptr;
	}
	// An answer to the request that is neither reply nor reject.
	target.reject = 0;
	target.odd_answer = true;
	changes.clear();
	connect();
	ASSERT_EQ(changes.size(), 1u);
	EXPECT_EQ(changes[0].rc, ENOTSUP_CM);
	EXPECT_EQ(error_magnitude(ENOTSUP_CM), 0x3c1e6083u);
	EXPECT_TRUE(changes[0].data.empty());
}

// A connection destroyed while its path query or its request is out leaves nothing, and
// the answers that come after find nothing to complete.
TEST_F(IbCm, DestroyedWhileConnectingLeavesNothing) {
	for (int rounds : {0, 6}) {                         // before the path's answer; after it, with the request out
		target.ibdev = rounds ? nullptr : b->ibdev; // a silent target keeps the request out
		changes.clear();
		bytes pd(8, 0x42);
		conn = ib_create_conn(a->ibdev, qp, &b->ibdev->gid, service, pd.data(), pd.size(), &conn_op);
		ASSERT_NE(conn, nullptr);
		run(unsigned(rounds));
		EXPECT_EQ(conn->path == nullptr, rounds != 0) << rounds;
		EXPECT_EQ(conn->madx != nullptr, rounds != 0) << rounds;
		ib_destroy_conn(a->ibdev, qp, conn);
		conn = nullptr;
		virtual_clock_advance(300);
		run(8);
		EXPECT_TRUE(changes.empty()) << rounds;
		EXPECT_TRUE(list_empty(&a->ibdev->gsi->madx)) << rounds;
	}
}

TEST_F(IbCm, DisconnectRequestNeedsBothIdsAndThePeer) {
	connect();
	ASSERT_EQ(changes.size(), 1u);
	sim::port* c = open_port(4);
	const struct {
		const char* what;
		sim::port* from;
		bool wrong_remote;
		bool ends;
	} cases[] = {
		{"another station", c, false, false},
		{"another remote id", b, true, false},
		{"the peer", b, false, true},
	};
	for (auto& k : cases) {
		target.drep.clear();
		size_t before = changes.size();
		send_cm(k.from, IB_CM_ATTR_DISCONNECT_REQUEST, k.wrong_remote ? target.id + 1 : target.id,
			conn->local_id);
		EXPECT_EQ(changes.size() - before, k.ends ? 1u : 0u) << k.what;
		if (k.from == b) {
			// Answered whether or not it matched.
			ASSERT_EQ(target.drep.size(), IB_MAD_SIZE) << k.what;
			EXPECT_EQ(get_be32(&target.drep[24]), conn->local_id);
		}
	}
	EXPECT_EQ(changes.back().rc, ENOTCONN_CM_DISCONNECT);
	EXPECT_EQ(changes.back().data, marked(IB_CM_DREQ_PRIVATE_DATA, 0x5d));
	EXPECT_EQ(error_magnitude(ENOTCONN_CM_DISCONNECT), 0x381e6093u);
}

TEST_F(IbCm, UnansweredPathFailsTheConnection) {
	sa().path_status = 0x0300;
	connect();
	ASSERT_EQ(changes.size(), 1u);
	EXPECT_EQ(changes[0].rc, ENETUNREACH_PATH);
	EXPECT_TRUE(target.req.empty());
}

// ---- the CM transport -----------------------------------------------------------------

// The transport's user: records what comes up, in order.
struct cmrc_user {
	refcount refcnt{};
	object_interface xfer{};
	std::vector<std::string> events;
	std::vector<bytes> got;
	std::vector<size_t> windows;
	int closed_rc = 1;
	static int deliver(cmrc_user* u, io_buffer* iobuf, xfer_metadata*) {
		auto* p = static_cast<uint8_t*>(iobuf->data);
		u->got.emplace_back(p, p + iob_len(iobuf));
		u->events.push_back("data");
		free_iob(iobuf);
		return 0;
	}
	// The window as the transport gives it when it says it changed.
	static void window_changed(cmrc_user* u) {
		u->events.push_back("window");
		u->windows.push_back(xfer_window(&u->xfer));
	}
	static void close(cmrc_user* u, int rc) {
		u->closed_rc = rc;
		u->events.push_back("close");
		interface_shutdown(&u->xfer, rc);
	}
};
constexpr interface_operation cmrc_user_ops[] = {
	INTF_OP(xfer_deliver, cmrc_user, cmrc_user::deliver),
	INTF_OP(xfer_window_changed, cmrc_user, cmrc_user::window_changed),
	INTF_OP(interface_close, cmrc_user, cmrc_user::close),
};
constexpr interface_descriptor cmrc_user_desc = INTF_DESC(cmrc_user, xfer, cmrc_user_ops);

std::vector<bytes> target_got;
void target_recv(ib_device*, ib_queue_pair*, ib_address_vector*, ib_address_vector*, io_buffer* iob, int rc) {
	if (rc == 0)
		target_got.emplace_back(static_cast<uint8_t*>(iob->data), static_cast<uint8_t*>(iob->tail));
	free_iob(iob);
}
const ib_completion_queue_operations target_cq_op = {.complete_send = nullptr, .complete_recv = target_recv};
const ib_queue_pair_operations target_qp_op = {.alloc_iob = alloc_iob};

struct IbCmrc : IbCm {
	cmrc_user user;
	ib_completion_queue* tcq = nullptr;
	ib_queue_pair* tqp = nullptr;
	void SetUp() override {
		IbCm::SetUp();
		target_got.clear();
		ref_init(&user.refcnt, ref_no_free);
		intf_init(&user.xfer, &cmrc_user_desc, &user.refcnt);
		ASSERT_EQ(ib_create_cq(b->ibdev, 4, &target_cq_op, &tcq), 0);
		ASSERT_EQ(ib_create_qp(b->ibdev, IB_QPT_RC, 2, tcq, 2, tcq, &target_qp_op, "target", &tqp), 0);
		ib_refill_recv(b->ibdev, tqp);
		target.qpn = uint32_t(tqp->qpn);
		ASSERT_EQ(ib_cmrc_open(&user.xfer, a->ibdev, &b->ibdev->gid, service, "cmrc"), 0);
	}
	void TearDown() override {
		interface_close(&user.xfer, 0);
		settle();
		ib_destroy_qp(b->ibdev, tqp);
		ib_destroy_cq(b->ibdev, tcq);
		IbCm::TearDown();
	}
	void settle() {
		for (int i = 0; i < 12; i++) {
			run(1);
			scheduler_step();
		}
	}
	int say(const char* text) { return xfer_deliver_raw(&user.xfer, text, strlen(text)); }
};

TEST_F(IbCmrc, FirstMessageIsTheRequestAndTheReplyComesUpFirst) {
	EXPECT_EQ(xfer_window(&user.xfer), 0u);
	ASSERT_EQ(say("login"), 0);
	settle();
	ASSERT_EQ(target.req.size(), IB_MAD_SIZE);
	EXPECT_EQ(bytes(target.req.begin() + 164, target.req.begin() + 169), (bytes{'l', 'o', 'g', 'i', 'n'}));
	EXPECT_EQ(user.events, (std::vector<std::string>{"data", "window"}));
	EXPECT_EQ(user.windows, std::vector<size_t>{IB_MAX_PAYLOAD});
	EXPECT_EQ(user.got[0], marked(IB_CM_REP_PRIVATE_DATA, 0xdd));
	EXPECT_EQ(xfer_window(&user.xfer), IB_MAX_PAYLOAD);
	// Later messages travel as RC sends to the target's queue pair.
	ASSERT_EQ(say("read"), 0);
	settle();
	ASSERT_EQ(target_got.size(), 1u);
	EXPECT_EQ(target_got[0], (bytes{'r', 'e', 'a', 'd'}));
}

// The RC queue pair sends four at a time: a fifth message before any completes fails
// and closes the transport.
TEST_F(IbCmrc, MessageBeyondTheSendQueueCloses) {
	ASSERT_EQ(say("login"), 0);
	settle();
	ASSERT_EQ(xfer_window(&user.xfer), IB_MAX_PAYLOAD);
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(say("data"), 0) << i;
	EXPECT_EQ(say("data"), ENOBUFS_IB);
	EXPECT_EQ(user.closed_rc, ENOBUFS_IB);
}

TEST_F(IbCmrc, SecondMessageBeforeTheReplyClosesWithEio) {
	target.ibdev = nullptr; // the target stays silent
	ASSERT_EQ(say("one"), 0);
	EXPECT_EQ(say("two"), EIO_CMRC_BUSY);
	EXPECT_EQ(user.closed_rc, EIO_CMRC_BUSY);
	EXPECT_EQ(error_magnitude(EIO_CMRC_BUSY), 0x1d216098u);
}

TEST_F(IbCmrc, ConsumerRejectDeliversItsDataThenCloses) {
	target.reject = IB_CM_REJ_CONSUMER;
	ASSERT_EQ(say("login"), 0);
	settle();
	EXPECT_EQ(user.events, (std::vector<std::string>{"data", "window", "close"}));
	EXPECT_EQ(user.windows, std::vector<size_t>{0}); // a rejected connection opens nothing
	EXPECT_EQ(user.got[0], marked(IB_CM_REJ_PRIVATE_DATA, 0xee));
	EXPECT_EQ(user.closed_rc, ENOTTY_CM_CONSUMER);
}

TEST_F(IbCmrc, CloseWithoutMessageSendsNothing) {
	interface_close(&user.xfer, 0);
	settle();
	EXPECT_TRUE(target.req.empty());
	EXPECT_TRUE(mads(IB_MGMT_CLASS_SUBN_ADM, IB_SA_ATTR_PATH_REC).empty());
}

} // namespace
} // namespace tarn::ib_test
