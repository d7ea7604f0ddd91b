// Path records and the path cache, multicast joins and leaves, against the scripted
// subnet administrator.
#include "tests/unit/net/infiniband/ib_test.h"
#include "net/infiniband/path.h"
#include <algorithm>

namespace tarn::ib_test {
namespace {

struct IbPath : ib_fixture {
	sim::port* a = nullptr;
	sim::port* b = nullptr;
	void SetUp() override {
		ib_fixture::SetUp();
		open_sa();
		a = open_port(2);
		b = open_port(3);
	}
	void TearDown() override {
		ib_path_cache_flush(a->ibdev);
		ib_fixture::TearDown();
	}
	ib_address_vector to(const ib_device* dest) {
		ib_address_vector av{};
		av.gid = dest->gid;
		av.gid_present = 1;
		return av;
	}
};

TEST_F(IbPath, FirstResolveAsksThenTheCacheAnswers) {
	ib_address_vector av = to(b->ibdev);
	EXPECT_EQ(ib_resolve_path(a->ibdev, &av), ENOENT_PATH);
	EXPECT_EQ(error_magnitude(ENOENT_PATH), 0x2d1c608eu);
	EXPECT_EQ(ib_resolve_path(a->ibdev, &av), ENOENT_PATH); // still pending
	run();
	EXPECT_EQ(sa().path_queries, 1);
	EXPECT_EQ(sa().last_mask, IB_SA_PATH_REC_DGID | IB_SA_PATH_REC_SGID);
	ASSERT_EQ(ib_resolve_path(a->ibdev, &av), 0);
	EXPECT_EQ(av.lid, 3u);
	EXPECT_EQ(av.sl, 3u);
	EXPECT_EQ(av.rate, 6u);
	EXPECT_EQ(av.gid_present, 0u); // same subnet prefix: no GRH
	EXPECT_EQ(sa().path_queries, 1);
	auto asked = mads(IB_MGMT_CLASS_SUBN_ADM, IB_SA_ATTR_PATH_REC);
	ASSERT_GE(asked.size(), 1u);
	EXPECT_EQ(memcmp(&asked[0][SA_DATA + 8], &b->ibdev->gid, 16), 0);
	EXPECT_EQ(memcmp(&asked[0][SA_DATA + 24], &a->ibdev->gid, 16), 0);
}

TEST_F(IbPath, OtherSubnetKeepsTheGrh) {
	ib_address_vector av = to(b->ibdev);
	av.gid.bytes[7] = 0x99;
	EXPECT_EQ(ib_resolve_path(a->ibdev, &av), ENOENT_PATH);
	run();
	ASSERT_EQ(ib_resolve_path(a->ibdev, &av), 0);
	EXPECT_EQ(av.gid_present, 1u);
}

TEST_F(IbPath, FailedQueryIsForgottenAndAskedAgain) {
	ib_address_vector av{};
	memset(&av.gid, 0x77, 16);
	EXPECT_EQ(ib_resolve_path(a->ibdev, &av), ENOENT_PATH);
	run();
	EXPECT_EQ(ib_resolve_path(a->ibdev, &av), ENOENT_PATH);
	run();
	EXPECT_EQ(sa().path_queries, 2);
}

struct path_result {
	int calls = 0;
	int rc = 1;
} pr;
void path_done(ib_device*, ib_path*, int rc, ib_address_vector*) {
	pr.calls++;
	pr.rc = rc;
}
const ib_path_operations path_op = {.complete = path_done};

TEST_F(IbPath, ErrorStatusIsUnreachableAndDestroyAfterCompletionIsSafe) {
	sa().path_status = 0x0300;
	pr = path_result{};
	ib_address_vector av = to(b->ibdev);
	ib_path* path = ib_create_path(a->ibdev, &av, &path_op);
	ASSERT_NE(path, nullptr);
	run();
	EXPECT_EQ(pr.calls, 1);
	EXPECT_EQ(pr.rc, ENETUNREACH_PATH);
	EXPECT_EQ(error_magnitude(ENETUNREACH_PATH), 0x281c6090u);
	EXPECT_EQ(path->madx, nullptr);
	ib_destroy_path(a->ibdev, path); // the transaction is already gone
}

// A path ends at a unicast LID, 0x0001 to 0xBFFF: an answer with any other DLID is no
// path. The SL is the low nibble of byte 53 (beside the QoS class), the rate the low six
// bits of byte 55 (below its selector).
TEST_F(IbPath, AnswersAtTheirEdges) {
	const struct {
		int dlid;
		uint8_t sl_byte, rate, selector;
		int rc;
		uint32_t sl;
	} cases[] = {
		{0x0001, 0x03, 6, 2, 0, 3},
		{0xbfff, 0xa3, 6, 1, 0, 3},
		{0x0005, 0xff, 0x3f, 3, 0, 15},
		{0x0000, 0x03, 6, 2, ENETUNREACH_PATH, 0},
		{0xc000, 0x03, 6, 2, ENETUNREACH_PATH, 0},
		{0xffff, 0x03, 6, 2, ENETUNREACH_PATH, 0},
	};
	for (auto& c : cases) {
		sa().path_dlid = c.dlid;
		sa().path_sl = c.sl_byte;
		sa().path_rate = c.rate;
		sa().path_rate_selector = c.selector;
		pr = path_result{};
		ib_address_vector av = to(b->ibdev);
		ib_path* path = ib_create_path(a->ibdev, &av, &path_op);
		ASSERT_NE(path, nullptr);
		run();
		EXPECT_EQ(pr.rc, c.rc) << std::hex << c.dlid;
		if (c.rc == 0) {
			EXPECT_EQ(path->av.lid, uint32_t(c.dlid));
			EXPECT_EQ(path->av.sl, c.sl) << std::hex << int(c.sl_byte);
			EXPECT_EQ(path->av.rate, c.rate & 0x3fu);
		}
		ib_destroy_path(a->ibdev, path);
	}
	// The cache forgets a path answered with LID 0 and asks again.
	sa().path_dlid = 0;
	ib_address_vector av = to(b->ibdev);
	EXPECT_EQ(ib_resolve_path(a->ibdev, &av), ENOENT_PATH);
	run();
	int asked = sa().path_queries;
	sa().path_dlid = -1;
	EXPECT_EQ(ib_resolve_path(a->ibdev, &av), ENOENT_PATH);
	run();
	EXPECT_EQ(sa().path_queries, asked + 1);
	EXPECT_EQ(ib_resolve_path(a->ibdev, &av), 0);
	EXPECT_EQ(av.lid, 3u);
}

TEST_F(IbPath, FifthDestinationReusesTheFirstSlot) {
	std::vector<sim::port*> dests;
	for (uint16_t lid = 10; lid < 15; lid++)
		dests.push_back(open_port(lid));
	for (sim::port* d : dests) {
		ib_address_vector av = to(d->ibdev);
		EXPECT_EQ(ib_resolve_path(a->ibdev, &av), ENOENT_PATH);
	}
	run();
	// The first query was destroyed before its transaction first fired.
	EXPECT_EQ(sa().path_queries, 4);
	// The second to fifth are cached; the first was pushed out and is asked again.
	for (size_t i = 1; i < 5; i++) {
		ib_address_vector av = to(dests[i]->ibdev);
		EXPECT_EQ(ib_resolve_path(a->ibdev, &av), 0) << i;
	}
	ib_address_vector first = to(dests[0]->ibdev);
	EXPECT_EQ(ib_resolve_path(a->ibdev, &first), ENOENT_PATH);
	run();
	EXPECT_EQ(sa().path_queries, 5);
	EXPECT_EQ(ib_resolve_path(a->ibdev, &first), 0);
	EXPECT_EQ(first.lid, 10u);
}

// ---- multicast ------------------------------------------------------------------------

struct join_result {
	int calls = 0;
	int rc = 1;
} jr;
void joined(ib_mc_membership*, int rc) {
	jr.calls++;
	jr.rc = rc;
}

struct IbMcast : IbPath {
	ib_completion_queue* cq = nullptr;
	ib_queue_pair* qp = nullptr;
	ib_address_vector group{};
	ib_mc_membership membership{};
	void SetUp() override {
		IbPath::SetUp();
		jr = join_result{};
		ASSERT_EQ(ib_create_cq(a->ibdev, 4, nullptr, &cq), 0);
		ASSERT_EQ(ib_create_qp(a->ibdev, IB_QPT_UD, 2, cq, 2, cq, nullptr, "mc", &qp), 0);
		const uint8_t mgid[16] = {0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
		memcpy(&group.gid, mgid, 16);
	}
	void TearDown() override {
		ib_mcast_leave(a->ibdev, qp, &membership);
		ib_destroy_qp(a->ibdev, qp);
		ib_destroy_cq(a->ibdev, cq);
		IbPath::TearDown();
	}
};

TEST_F(IbMcast, JoinTakesGroupQkeyAndMlid) {
	a->ibdev->pkey = 0x1234; // the port holds the partition's key as a limited member
	ASSERT_EQ(ib_mcast_join(a->ibdev, qp, &membership, &group, 0, joined), 0);
	EXPECT_TRUE(membership.attached);
	EXPECT_EQ(ib_find_qp_mgid(a->ibdev, &group.gid), qp);
	run();
	EXPECT_EQ(jr.calls, 1);
	EXPECT_EQ(jr.rc, 0);
	EXPECT_EQ(sa().last_mask, 0x0000000000010003u);
	EXPECT_EQ(group.lid, 0xc000u);
	EXPECT_EQ(group.qkey, 0x0b1bu);
	EXPECT_EQ(qp->qkey, 0x0b1bu);
	EXPECT_EQ(membership.madx, nullptr);
	auto sent = mads(IB_MGMT_CLASS_SUBN_ADM, IB_SA_ATTR_MC_MEMBER_REC);
	ASSERT_GE(sent.size(), 1u);
	EXPECT_EQ(sent[0][MAD_METHOD], IB_MGMT_METHOD_SET);
	EXPECT_EQ(get_be16(&sent[0][SA_DATA + 40]), 0x9234); // the key with the full-member bit
	EXPECT_EQ(sent[0][SA_DATA + 48] & 0xf, 1);

	ib_mcast_leave(a->ibdev, qp, &membership);
	run();
	EXPECT_FALSE(membership.attached);
	EXPECT_EQ(sa().deletes, 1);
	EXPECT_EQ(ib_find_qp_mgid(a->ibdev, &group.gid), nullptr);
}

// The group's datagrams go to its multicast LID (0xC000 to 0xFFFE): an answer naming
// another joined nothing usable. The Q_Key is the group's whatever it is; the SL is the
// high nibble of the word at 44 (before the flow label and hop limit), the rate the low
// six bits of byte 42.
TEST_F(IbMcast, JoinAnswersAtTheirEdges) {
	const struct {
		uint16_t mlid;
		uint32_t qkey;
		uint32_t sl_word;
		uint8_t rate_byte;
		int rc;
		uint32_t sl, rate;
	} cases[] = {
		{0xc000, 0x0b1b, 0x00000000, 0x83, 0, 0, 3},          {0xfffe, 0x5a5a0b1c, 0xb00fffff, 0xc5, 0, 0xb, 5},
		{0xc001, 0xffffffff, 0xffffffff, 0x3f, 0, 0xf, 0x3f}, {0xbfff, 0x0b1b, 0, 0x83, ENOTCONN_MCAST, 0, 0},
		{0xffff, 0x0b1b, 0, 0x83, ENOTCONN_MCAST, 0, 0},      {0x0000, 0x0b1b, 0, 0x83, ENOTCONN_MCAST, 0, 0},
	};
	for (auto& c : cases) {
		jr = join_result{};
		sa().mlid = c.mlid;
		sa().qkey = c.qkey;
		sa().join_sl_word = c.sl_word;
		sa().join_rate = c.rate_byte;
		group = ib_address_vector{
			.qpn = 0, .qkey = 0, .lid = 0, .rate = 0, .sl = 0, .gid_present = 0, .gid = group.gid};
		qp->qkey = 0;
		int deletes = sa().deletes;
		ASSERT_EQ(ib_mcast_join(a->ibdev, qp, &membership, &group, 0, joined), 0);
		run();
		EXPECT_EQ(jr.calls, 1) << std::hex << c.mlid;
		EXPECT_EQ(jr.rc, c.rc) << std::hex << c.mlid;
		EXPECT_TRUE(membership.attached);
		if (c.rc == 0) {
			EXPECT_EQ(group.lid, c.mlid);
			EXPECT_EQ(group.qkey, c.qkey);
			EXPECT_EQ(qp->qkey, c.qkey);
			EXPECT_EQ(group.sl, c.sl) << std::hex << c.sl_word;
			EXPECT_EQ(group.rate, c.rate) << std::hex << int(c.rate_byte);
		}
		// Either way the leave deletes what the administrator holds.
		ib_mcast_leave(a->ibdev, qp, &membership);
		run(2);
		EXPECT_EQ(sa().deletes, deletes + 1) << std::hex << c.mlid;
	}
}

TEST_F(IbMcast, RefusedJoinStaysAttachedUntilLeave) {
	sa().join_status = 0x0004;
	ASSERT_EQ(ib_mcast_join(a->ibdev, qp, &membership, &group, 0, joined), 0);
	run();
	EXPECT_EQ(jr.rc, ENOTCONN_MCAST);
	EXPECT_EQ(error_magnitude(ENOTCONN_MCAST), 0x381d6093u);
	EXPECT_TRUE(membership.attached);
}

TEST_F(IbMcast, LeaveWithoutJoinOrBeforeItsRequestSendsNothing) {
	size_t before = sim::the_fabric().packets.size();
	ib_mcast_leave(a->ibdev, qp, &membership);
	EXPECT_EQ(sim::the_fabric().packets.size(), before);
	// A join left before its request went out: the administrator holds nothing to delete.
	ASSERT_EQ(ib_mcast_join(a->ibdev, qp, &membership, &group, 0, joined), 0);
	ib_mcast_leave(a->ibdev, qp, &membership);
	run();
	EXPECT_EQ(sim::the_fabric().packets.size(), before);
	EXPECT_FALSE(membership.attached);
}

// A leave while the join is out: the Delete waits for the join's answer (or its time-out),
// since sent at once it may reach the administrator first and the join then create the
// membership for good. The caller frees its membership at the leave. A join of the same
// group before then takes over, and no Delete undoes it.
TEST_F(IbMcast, LeaveWhileTheJoinIsOutDeletesOnceItIsAnswered) {
	const struct {
		const char* what;
		bool answer; // the administrator answers the join's resend
		bool rejoin; // the port joins the group again right after the leave
		int deletes;
	} cases[] = {
		{"answered", true, false, 1},
		{"timed out", false, false, 1},
		{"joined again", true, true, 0},
	};
	for (auto& c : cases) {
		sim::the_fabric().packets.clear();
		jr = join_result{};
		sa().silent = true; // the first request is lost
		auto* m = new ib_mc_membership{};
		auto* g = new ib_address_vector(group);
		ASSERT_EQ(ib_mcast_join(a->ibdev, qp, m, g, 0, joined), 0);
		run(1);
		ASSERT_EQ(mads(IB_MGMT_CLASS_SUBN_ADM, IB_SA_ATTR_MC_MEMBER_REC).size(), 1u) << c.what;
		ib_mcast_leave(a->ibdev, qp, m);
		EXPECT_FALSE(m->attached);
		delete g;
		delete m;
		if (c.rejoin) {
			ASSERT_EQ(ib_mcast_join(a->ibdev, qp, &membership, &group, 0, joined), 0);
		}
		sa().silent = !c.answer;
		for (unsigned long t = 0; t <= 17000; t += 64) {
			virtual_clock_advance(64);
			run(2);
		}
		std::vector<uint8_t> methods;
		for (auto& mad : mads(IB_MGMT_CLASS_SUBN_ADM, IB_SA_ATTR_MC_MEMBER_REC))
			methods.push_back(mad[MAD_METHOD]);
		int deletes = int(std::count(methods.begin(), methods.end(), IB_SA_METHOD_DELETE));
		EXPECT_EQ(deletes, c.deletes) << c.what;
		if (deletes) {
			// The Delete is the last word, after the join's answer when there is one.
			EXPECT_EQ(methods.back(), IB_SA_METHOD_DELETE) << c.what;
			auto answer = std::find(methods.begin(), methods.end(), IB_MGMT_METHOD_GET_RESP);
			EXPECT_EQ(answer != methods.end(), c.answer) << c.what;
			auto del = mads(IB_MGMT_CLASS_SUBN_ADM, IB_SA_ATTR_MC_MEMBER_REC).back();
			EXPECT_EQ(memcmp(&del[SA_DATA], &group.gid, 16), 0);
			EXPECT_EQ(memcmp(&del[SA_DATA + 16], &a->ibdev->gid, 16), 0);
			EXPECT_EQ(get_be32(&del[SA_COMP_MASK + 4]), 0x00010003u);
			EXPECT_EQ(get_be32(&del[SA_COMP_MASK]), 0u);
		}
		// The membership left was never told of its join; the one joined again was.
		EXPECT_EQ(jr.calls, c.rejoin ? 1 : 0) << c.what;
		if (c.rejoin) {
			EXPECT_EQ(jr.rc, 0);
			EXPECT_TRUE(membership.attached);
			ib_mcast_leave(a->ibdev, qp, &membership);
			run(2);
		}
		EXPECT_TRUE(list_empty(&a->ibdev->gsi->madx)) << c.what;
	}
}

TEST_F(IbMcast, FailedAttachIsReported) {
	a->fail_attach = ENOMEM_IB;
	EXPECT_EQ(ib_mcast_join(a->ibdev, qp, &membership, &group, 0, joined), ENOMEM_IB);
	EXPECT_FALSE(membership.attached);
	EXPECT_TRUE(list_empty(&qp->mgids));
}

} // namespace
} // namespace tarn::ib_test
