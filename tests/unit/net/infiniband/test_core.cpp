// The InfiniBand core on the simulated HCA: registration, queues, posting, completions,
// open and close, link status.
#include "tests/unit/net/infiniband/ib_test.h"

namespace tarn::ib_test {
namespace {

// Two IB drivers of the test binary, idle unless a test arms them.
struct driver_log {
	// Off by default, because these drivers are registered for the whole test binary and see the
	// ports of other tests too.
	bool armed = false;
	// What second_probe returns while armed; zero lets the probe succeed.
	int fail_second = 0;
	std::vector<std::string> calls;
} drv_log;

int first_probe(ib_device*) {
	if (drv_log.armed)
		drv_log.calls.push_back("probe1");
	return 0;
}
void first_remove(ib_device*) {
	if (drv_log.armed)
		drv_log.calls.push_back("remove1");
}
int second_probe(ib_device*) {
	if (drv_log.armed)
		drv_log.calls.push_back("probe2");
	// An idle driver accepts every device, whatever fail_second holds.
	return drv_log.armed ? drv_log.fail_second : 0;
}
void second_remove(ib_device*) {
	if (drv_log.armed)
		drv_log.calls.push_back("remove2");
}
// The expected call order relies on this driver being probed before the one with order "99".
IB_DRIVER("98") test_driver_1 = {.name = "t1", .probe = first_probe, .notify = nullptr, .remove = first_remove};
IB_DRIVER("99") test_driver_2 = {.name = "t2", .probe = second_probe, .notify = nullptr, .remove = second_remove};

struct IbCore : ib_fixture {
	void TearDown() override {
		// Disarming comes first, so the ports removed by the base teardown log nothing.
		drv_log = driver_log{};
		ib_fixture::TearDown();
	}
};

// Names count from zero but indexes from one: inf0 has index 1. The ports are only added, not
// opened, as registration alone assigns both.
TEST_F(IbCore, NamesCountFromZeroAndRestartWhenAllAreGone) {
	sim::port* a = sim::add_port(2);
	sim::port* b = sim::add_port(3);
	EXPECT_STREQ(a->ibdev->name, "inf0");
	EXPECT_EQ(a->ibdev->index, 1u);
	EXPECT_STREQ(b->ibdev->name, "inf1");
	EXPECT_EQ(b->ibdev->index, 2u);
	sim::remove_all();
	sim::port* c = sim::add_port(4);
	EXPECT_STREQ(c->ibdev->name, "inf0");
}

TEST_F(IbCore, FailingProbeUndoesEarlierDriversAndLeavesDeviceUnregistered) {
	drv_log.armed = true;
	drv_log.fail_second = ENOMEM_IB;
	EXPECT_EQ(sim::add_port(2), nullptr);
	// No "remove2" appears: a driver whose probe failed is not asked to remove the device, only
	// those that had succeeded.
	EXPECT_EQ(drv_log.calls, (std::vector<std::string>{"probe1", "probe2", "remove1"}));
	EXPECT_TRUE(list_empty(&ib_devices));
}

TEST_F(IbCore, OpenCountsAndLastCloseBringsPortDown) {
	sim::port* a = open_port(2);
	// The second open of the same port, so the first close below must leave it up and only the
	// next one takes it down.
	ASSERT_EQ(ib_open(a->ibdev), 0);
	EXPECT_EQ(last_opened_ibdev(), a->ibdev);
	ib_close(a->ibdev);
	EXPECT_NE(a->ibdev->smi, nullptr);
	EXPECT_EQ(a->ibdev->port_state, IB_PORT_STATE_ACTIVE);
	ib_close(a->ibdev);
	EXPECT_EQ(a->ibdev->port_state, IB_PORT_STATE_DOWN);
	EXPECT_EQ(a->ibdev->smi, nullptr);
	EXPECT_EQ(last_opened_ibdev(), nullptr);
	EXPECT_TRUE(list_empty(&a->ibdev->qps));
}

TEST_F(IbCore, FailedOpenUndoesEverything) {
	// The port is added without open_port, which would expect the open to succeed.
	sim::port* a = sim::add_port(2);
	// Making queue pair creation fail stops the open partway; the empty lists below show that
	// nothing it had created stays behind.
	a->fail_create_qp = ENOMEM_IB;
	EXPECT_EQ(ib_open(a->ibdev), ENOMEM_IB);
	EXPECT_EQ(a->ibdev->open_count, 0u);
	EXPECT_TRUE(list_empty(&a->ibdev->qps));
	EXPECT_TRUE(list_empty(&a->ibdev->cqs));
	EXPECT_EQ(last_opened_ibdev(), nullptr);
}

// Result codes in the order the completions arrive; IbQueues::SetUp clears them for each test.
struct queue_log {
	std::vector<int> send_rcs, recv_rcs;
} qlog;
// The completion callback owns the buffer whatever the result code. Without this free, the
// fixture's heap check would fail.
void log_send(ib_device*, ib_queue_pair*, io_buffer* iob, int rc) {
	qlog.send_rcs.push_back(rc);
	free_iob(iob);
}
void log_recv(ib_device*, ib_queue_pair*, ib_address_vector*, ib_address_vector*, io_buffer* iob, int rc) {
	qlog.recv_rcs.push_back(rc);
	free_iob(iob);
}
const ib_completion_queue_operations log_ops = {.complete_send = log_send, .complete_recv = log_recv};

struct IbQueues : ib_fixture {
	sim::port* a = nullptr;
	sim::port* b = nullptr;
	ib_completion_queue* cq = nullptr;
	ib_queue_pair* qp = nullptr;
	void SetUp() override {
		ib_fixture::SetUp();
		qlog = queue_log{};
		a = open_port(2);
		b = open_port(3);
		// Eight entries cover the queue pair's four sends and four receives together.
		ASSERT_EQ(ib_create_cq(a->ibdev, 8, &log_ops, &cq), 0);
		// With no queue pair operations there is no allocator to refill from, so the tests post
		// receive buffers by hand.
		ASSERT_EQ(ib_create_qp(a->ibdev, IB_QPT_UD, 4, cq, 4, cq, nullptr, "test", &qp), 0);
		qp->qkey = 0x11223344;
	}
	void TearDown() override {
		ib_destroy_qp(a->ibdev, qp);
		ib_destroy_cq(a->ibdev, cq);
		ib_fixture::TearDown();
	}
	// Headroom is reserved for the packet headers that go in front of the data. The caller owns
	// the buffer until a post accepts it.
	io_buffer* payload(size_t len = 10) {
		io_buffer* iob = alloc_iob(IB_MAX_HEADER_SIZE + len);
		iob_reserve(iob, IB_MAX_HEADER_SIZE);
		memset(iob_put(iob, len), 0x5a, len);
		return iob;
	}
};

TEST_F(IbQueues, FullSendQueueRefusesWithoutCallingDriver) {
	ib_address_vector av{.qpn = 0x200, .qkey = 0, .lid = 3, .rate = 0, .sl = 0, .gid_present = 0, .gid = {}};
	// Nothing polls inside this loop, so all four entries stay in use and the fifth post finds the
	// queue full.
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(ib_post_send(a->ibdev, qp, &av, payload()), 0);
	int calls = a->post_send_calls;
	io_buffer* extra = payload();
	EXPECT_EQ(ib_post_send(a->ibdev, qp, &av, extra), ENOBUFS_IB);
	EXPECT_EQ(a->post_send_calls, calls);
	// The refused buffer is still the test's to free.
	free_iob(extra);
	// A zero Q_Key and rate become the queue pair's Q_Key and rate 2.
	EXPECT_EQ(a->last_av.qkey, 0x11223344u);
	EXPECT_EQ(a->last_av.rate, 2u);
	run(1);
	// Datagrams are unacknowledged, so the sends complete with 0 although the test creates no
	// queue pair 0x200 at LID 3.
	EXPECT_EQ(qlog.send_rcs, (std::vector<int>{0, 0, 0, 0}));
	EXPECT_EQ(qp->send.fill, 0u);
}

TEST_F(IbQueues, ReceiveBufferNeedsFullTailroom) {
	for (size_t room : {2047, 2048}) {
		io_buffer* iob = alloc_iob(room);
		// Uses up whatever surplus the allocator gave, so the tailroom is exactly `room`. With
		// 2112 bytes available and room 2047, for example, 65 are reserved.
		iob_reserve(iob, iob_tailroom(iob) - room);
		int rc = ib_post_recv(a->ibdev, qp, iob);
		EXPECT_EQ(rc, room == 2048 ? 0 : EINVAL_IB) << room;
		if (rc != 0)
			free_iob(iob);
	}
	// Only the 2048-byte buffer was accepted. It is still posted when the test ends, and
	// destroying the queue pair in TearDown hands it to log_recv.
	EXPECT_EQ(qp->recv.fill, 1u);
}

// What a queue pair holds goes with it: posted buffers back to their owner, and the
// groups left attached.
TEST_F(IbQueues, DestroyCancelsPostedReceivesThroughOwner) {
	ib_queue_pair* other;
	// It shares the fixture's completion queue, so its cancelled buffers also reach log_recv.
	ASSERT_EQ(ib_create_qp(a->ibdev, IB_QPT_UD, 2, cq, 2, cq, nullptr, "other", &other), 0);
	ASSERT_EQ(ib_post_recv(a->ibdev, other, alloc_iob(IB_MAX_PAYLOAD)), 0);
	ASSERT_EQ(ib_post_recv(a->ibdev, other, alloc_iob(IB_MAX_PAYLOAD)), 0);
	ib_gid group = {{0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}};
	ASSERT_EQ(ib_mcast_attach(a->ibdev, other, &group), 0);
	ib_destroy_qp(a->ibdev, other);
	EXPECT_EQ(ib_find_qp_mgid(a->ibdev, &group), nullptr);
	EXPECT_EQ(qlog.recv_rcs, (std::vector<int>{ECANCELED_IB, ECANCELED_IB}));
}

TEST_F(IbQueues, StrayCompletionsAreDroppedAndCounted) {
	// This one genuine receive must survive all the stray completions below, which the fill of 1
	// confirms.
	ASSERT_EQ(ib_post_recv(a->ibdev, qp, alloc_iob(IB_MAX_PAYLOAD)), 0);
	EXPECT_EQ(ib_take_iob(a->ibdev, nullptr, 0), nullptr);    // unknown queue pair
	EXPECT_EQ(ib_take_iob(a->ibdev, &qp->recv, 3), nullptr);  // empty slot
	EXPECT_EQ(ib_take_iob(a->ibdev, &qp->recv, 4), nullptr);  // one past the 4-entry queue
	EXPECT_EQ(ib_take_iob(a->ibdev, &qp->recv, 99), nullptr); // outside the queue
	EXPECT_EQ(ib_find_wq(cq, 0x7fffff, 0), nullptr);
	ib_complete_recv(a->ibdev, qp, nullptr, nullptr, nullptr, 0); // no buffer at all
	EXPECT_EQ(a->ibdev->stray_completions, 5u);
	EXPECT_EQ(qp->recv.fill, 1u);
	EXPECT_TRUE(qlog.recv_rcs.empty());
	// The last slot is a slot.
	io_buffer* last = alloc_iob(IB_MAX_PAYLOAD);
	// The buffer is put straight into the slot, bypassing ib_post_recv, so the test controls which
	// index is used. Taking it empties the slot and hands the buffer back, and the stray count
	// stays at 5.
	qp->recv.iobufs[3] = last;
	EXPECT_EQ(ib_take_iob(a->ibdev, &qp->recv, 3), last);
	EXPECT_EQ(qp->recv.iobufs[3], nullptr);
	EXPECT_EQ(a->ibdev->stray_completions, 5u);
	free_iob(last);
}

TEST_F(IbQueues, DatagramReachesQueuePairByLidAndQpn) {
	ib_completion_queue* bcq;
	ib_queue_pair* bqp;
	ASSERT_EQ(ib_create_cq(b->ibdev, 4, &log_ops, &bcq), 0);
	// Unlike the fixture's queue pair, this one has an allocator, so ib_refill_recv can fill its
	// two receive entries.
	static const ib_queue_pair_operations plain = {.alloc_iob = alloc_iob};
	ASSERT_EQ(ib_create_qp(b->ibdev, IB_QPT_UD, 2, bcq, 2, bcq, &plain, "b", &bqp), 0);
	bqp->qkey = 0x11223344;
	ib_refill_recv(b->ibdev, bqp);
	EXPECT_EQ(bqp->recv.fill, 2u);
	// The zero Q_Key is replaced by the sending queue pair's own, 0x11223344, which matches the
	// one set on bqp.
	ib_address_vector av{.qpn = bqp->qpn, .qkey = 0, .lid = 3, .rate = 0, .sl = 0, .gid_present = 0, .gid = {}};
	ASSERT_EQ(ib_post_send(a->ibdev, qp, &av, payload()), 0);
	av.qkey = 0x99; // a wrong Q_Key is dropped by the receiver
	ASSERT_EQ(ib_post_send(a->ibdev, qp, &av, payload()), 0);
	run(1);
	EXPECT_EQ(qlog.recv_rcs, (std::vector<int>{0}));
	EXPECT_EQ(b->dropped, 1u);
	EXPECT_EQ(bqp->recv.fill, 2u); // topped up after the poll
	// The two buffers still posted are cancelled through log_recv here, after the result codes
	// have been checked.
	ib_destroy_qp(b->ibdev, bqp);
	ib_destroy_cq(b->ibdev, bcq);
}

// Needs no fabric: a zeroed device with only port_state set is enough. States 0 and 5 lie just
// outside the valid range 1 to 4 and give EINVAL_IB.
TEST(IbLink, StatusFromPortState) {
	const struct {
		uint8_t state;
		int rc;
	} cases[] = {{1, ENOTCONN_IB_DOWN}, {2, EINPROGRESS_IB_INIT}, {3, EINPROGRESS_IB_ARMED}, {4, 0}, {5, EINVAL_IB},
		     {0, EINVAL_IB}};
	for (auto& c : cases) {
		ib_device dev{};
		dev.port_state = c.state;
		EXPECT_EQ(ib_link_rc(&dev), c.rc) << int(c.state);
	}
	// Written out as numbers, so that a change in how errors are encoded shows up here. The Init
	// and Armed codes differ in a single digit, 0x1a136194 against 0x1a136294, which keeps the two
	// states distinguishable.
	EXPECT_EQ(error_magnitude(ENOTCONN_IB_DOWN), 0x38136093u);
	EXPECT_EQ(error_magnitude(EINPROGRESS_IB_INIT), 0x1a136194u);
	EXPECT_EQ(error_magnitude(EINPROGRESS_IB_ARMED), 0x1a136294u);
	EXPECT_EQ(error_magnitude(ENOTSUP_IB), 0x3c136083u);
	EXPECT_EQ(error_magnitude(ECANCELED_IB), 0x0b136095u);
	EXPECT_NE(strstr(strerror(EINPROGRESS_IB_INIT), "Initialising"), nullptr);
}

} // namespace
} // namespace tarn::ib_test
