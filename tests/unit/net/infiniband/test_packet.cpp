// UD header push and pull: lengths and pads, the LRH length against what arrived, and
// delivery by QPN or multicast group; the subnet-management client.
#include "tests/unit/net/infiniband/ib_test.h"

namespace tarn::ib_test {
namespace {

struct IbPacket : ib_fixture {
	sim::port* a = nullptr;
	ib_completion_queue* cq = nullptr;
	ib_queue_pair* qp = nullptr;
	void SetUp() override {
		ib_fixture::SetUp();
		a = open_port(2);
		ASSERT_EQ(ib_create_cq(a->ibdev, 4, nullptr, &cq), 0);
		ASSERT_EQ(ib_create_qp(a->ibdev, IB_QPT_UD, 2, cq, 2, cq, nullptr, "ud", &qp), 0);
	}
	void TearDown() override {
		ib_destroy_qp(a->ibdev, qp);
		ib_destroy_cq(a->ibdev, cq);
		ib_fixture::TearDown();
	}
	bytes push(ib_queue_pair* from, size_t len, const ib_address_vector& av) {
		io_buffer* iob = alloc_iob(IB_MAX_HEADER_SIZE + len);
		iob_reserve(iob, IB_MAX_HEADER_SIZE);
		memset(iob_put(iob, len), 0xab, len);
		EXPECT_EQ(ib_push_headers(a->ibdev, iob, from, len, &av), 0);
		bytes out(static_cast<uint8_t*>(iob->data), static_cast<uint8_t*>(iob->tail));
		free_iob(iob);
		return out;
	}
	int pull(const bytes& pkt, ib_queue_pair** found, size_t* len, ib_address_vector* dest,
		 ib_address_vector* src) {
		io_buffer* iob = alloc_iob(pkt.size() + 1);
		memcpy(iob_put(iob, pkt.size()), pkt.data(), pkt.size());
		int rc = ib_pull_headers(a->ibdev, iob, found, len, dest, src);
		free_iob(iob);
		return rc;
	}
	// A packet as it arrives: headers, payload, pad and ICRC.
	bytes wire(size_t len, const ib_address_vector& av) {
		bytes p = push(qp, len, av);
		p.insert(p.end(), ((0 - len) & 3) + IB_ICRC_LEN, 0);
		return p;
	}
};

TEST_F(IbPacket, HeaderLengthsAndPads) {
	const struct {
		size_t payload;
		bool grh;
		uint16_t lrh_words;
		uint16_t grh_payload;
		uint8_t pad;
	} cases[] = {{10, false, 11, 0, 2}, {10, true, 21, 36, 2}, {256, false, 72, 0, 0}, {1, true, 19, 28, 3}};
	for (auto& c : cases) {
		ib_address_vector av{
			.qpn = 0x123, .qkey = 0x42, .lid = 3, .rate = 2, .sl = 5, .gid_present = c.grh, .gid = {}};
		uint32_t psn = qp->send.psn;
		bytes p = push(qp, c.payload, av);
		size_t bth = IB_LRH_LEN + (c.grh ? IB_GRH_LEN : 0);
		ASSERT_EQ(p.size(), bth + IB_BTH_LEN + IB_DETH_LEN + c.payload);
		EXPECT_EQ(get_be16(&p[4]), c.lrh_words) << c.payload;
		EXPECT_EQ(p[1], (5 << 4) | (c.grh ? 3 : 2));
		EXPECT_EQ(get_be16(&p[2]), 3);
		EXPECT_EQ(get_be16(&p[6]), 2);
		if (c.grh) {
			EXPECT_EQ(get_be16(&p[IB_LRH_LEN + 4]), c.grh_payload);
			EXPECT_EQ(p[IB_LRH_LEN + 6], 0x1b);
		}
		EXPECT_EQ(p[bth], 0x64);
		EXPECT_EQ((p[bth + 1] >> 4) & 3, c.pad);
		EXPECT_EQ(get_be32(&p[bth + 4]), 0x123u);
		EXPECT_EQ(get_be32(&p[bth + 8]), psn & 0xffffff);
		EXPECT_EQ(get_be32(&p[bth + 12]), 0x42u);
		EXPECT_EQ(get_be32(&p[bth + 16]), qp->qpn);
		EXPECT_EQ(qp->send.psn, psn + 1);
	}
}

TEST_F(IbPacket, SmiSendsOnVirtualLane15FromQp0) {
	ib_address_vector av{.qpn = 0, .qkey = 0, .lid = 3, .rate = 2, .sl = 0, .gid_present = 0, .gid = {}};
	bytes p = push(a->ibdev->smi->qp, 256, av);
	EXPECT_EQ(p[0] >> 4, 15);
	EXPECT_EQ(get_be32(&p[IB_LRH_LEN + IB_BTH_LEN + 4]), 0u);
}

TEST_F(IbPacket, PullDescribesTheDatagram) {
	ib_address_vector av{.qpn = qp->qpn, .qkey = 0x77, .lid = 2, .rate = 2, .sl = 4, .gid_present = 1, .gid = {}};
	av.gid.bytes[15] = 9;
	ib_queue_pair* found;
	size_t len;
	ib_address_vector dest, src;
	ASSERT_EQ(pull(wire(10, av), &found, &len, &dest, &src), 0);
	EXPECT_EQ(found, qp);
	EXPECT_EQ(len, 10u);
	EXPECT_EQ(dest.lid, 2u);
	EXPECT_EQ(src.lid, 2u);
	EXPECT_EQ(src.sl, 4u);
	EXPECT_EQ(src.qkey, 0x77u);
	EXPECT_EQ(src.qpn, qp->qpn);
	EXPECT_TRUE(src.gid_present);
	EXPECT_EQ(memcmp(&src.gid, &a->ibdev->gid, 16), 0);
	EXPECT_EQ(dest.gid.bytes[15], 9);
}

TEST_F(IbPacket, LrhLengthMustFitHeadersAndWhatArrived) {
	ib_address_vector av{.qpn = qp->qpn, .qkey = 0, .lid = 2, .rate = 2, .sl = 0, .gid_present = 0, .gid = {}};
	bytes good = wire(10, av); // 11 words, 44 bytes
	ib_queue_pair* found;
	size_t len;
	ib_address_vector dest, src;
	const struct {
		const char* what;
		uint16_t words;
		size_t keep;
		int rc;
	} cases[] = {
		{"exact", 11, 44, 0},
		{"longer than received", 12, 44, EINVAL_IBPACKET},
		{"received cut short", 11, 40, EINVAL_IBPACKET},
		{"shorter than headers, pad and ICRC", 8, 44, EINVAL_IBPACKET},
		{"headers only and ICRC", 9, 44, 0},
		{"zero", 0, 44, EINVAL_IBPACKET},
		{"truncated LRH", 11, 6, EINVAL_IBPACKET},
		{"truncated BTH", 11, 15, EINVAL_IBPACKET},
		{"truncated DETH", 11, 25, EINVAL_IBPACKET},
	};
	for (auto& c : cases) {
		bytes p(good.begin(), good.begin() + long(c.keep));
		if (c.keep >= 6)
			put_be16(&p[4], c.words);
		EXPECT_EQ(pull(p, &found, &len, &dest, &src), c.rc) << c.what;
	}
	// Headers, no pad and the ICRC exactly: an empty payload.
	bytes p = good;
	put_be16(&p[4], 8);
	p[IB_LRH_LEN + 1] = 0;
	ASSERT_EQ(pull(p, &found, &len, &dest, &src), 0);
	EXPECT_EQ(len, 0u);
}

TEST_F(IbPacket, UnsupportedHeadersAndUnknownQueuePairs) {
	ib_address_vector av{.qpn = qp->qpn, .qkey = 0, .lid = 2, .rate = 2, .sl = 0, .gid_present = 0, .gid = {}};
	ib_queue_pair* found;
	size_t len;
	ib_address_vector dest, src;
	bytes rc_op = wire(10, av);
	rc_op[IB_LRH_LEN] = 0x04;
	EXPECT_EQ(pull(rc_op, &found, &len, &dest, &src), ENOTSUP_IBPACKET);
	bytes raw = wire(10, av);
	raw[1] &= 0xf0;
	EXPECT_EQ(pull(raw, &found, &len, &dest, &src), ENOTSUP_IBPACKET);
	av.qpn = 0x7ffff0;
	EXPECT_EQ(pull(wire(10, av), &found, &len, &dest, &src), ENODEV_IBPACKET);
	EXPECT_EQ(found, nullptr);
}

TEST_F(IbPacket, MulticastLidWithGrhGoesByGroup) {
	ib_queue_pair* member;
	ASSERT_EQ(ib_create_qp(a->ibdev, IB_QPT_UD, 2, cq, 2, cq, nullptr, "member", &member), 0);
	ib_gid group = {{0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}};
	ASSERT_EQ(ib_mcast_attach(a->ibdev, member, &group), 0);
	ib_address_vector av{
		.qpn = 0xffffff, .qkey = 0, .lid = 0xc001, .rate = 2, .sl = 0, .gid_present = 1, .gid = group};
	ib_queue_pair* found;
	size_t len;
	ib_address_vector dest, src;
	ASSERT_EQ(pull(wire(10, av), &found, &len, &dest, &src), 0);
	EXPECT_EQ(found, member);
	// The permissive LID is not a multicast LID: it goes by QPN.
	av.lid = 0xffff;
	av.qpn = qp->qpn;
	ASSERT_EQ(pull(wire(10, av), &found, &len, &dest, &src), 0);
	EXPECT_EQ(found, qp);
	ib_mcast_detach(a->ibdev, member, &group);
	EXPECT_TRUE(list_empty(&member->mgids));
	ib_destroy_qp(a->ibdev, member);
}

// ---- subnet-management client ---------------------------------------------------------

int smc_fail_attr = 0;
int smc_calls = 0;
int smc_local_mad(ib_device*, ib_mad* mad) {
	smc_calls++;
	if (mad->attr_id() == smc_fail_attr)
		return EINVAL_IB;
	uint8_t* d = mad->data(SMP_DATA);
	switch (mad->attr_id()) {
	case IB_SMP_ATTR_NODE_INFO:
		memset(d + 12, 0x11, 8);
		break;
	case IB_SMP_ATTR_PORT_INFO:
		memset(d + 8, 0xfe, 8);
		put_be16(d + 16, 0x0042);
		put_be16(d + 18, 0x0007);
		d[29] = 3, d[30] = 3, d[31] = 2;
		d[32] = 0x33; // speed supported 3, state Armed
		d[35] = 0x21;
		d[36] = 0x05;
		break;
	case IB_SMP_ATTR_GUID_INFO:
		memset(d, 0x22, 8);
		break;
	case IB_SMP_ATTR_PKEY_TABLE:
		put_be16(d, 0x8001);
		break;
	}
	return 0;
}

int smc_notified = 0;
void smc_notify(ib_device*) { smc_notified++; }
IB_DRIVER("97") smc_watch = {.name = "smc", .probe = nullptr, .notify = smc_notify, .remove = nullptr};

TEST(IbSmc, FillsPortIdentityAndStopsAtFirstFailure) {
	ib_device dev{};
	dev.port = 1;
	smc_fail_attr = 0;
	smc_calls = 0;
	ASSERT_EQ(ib_smc_init(&dev, smc_local_mad), 0);
	EXPECT_EQ(dev.node_guid[0], 0x11);
	EXPECT_EQ(dev.gid.bytes[0], 0xfe);
	EXPECT_EQ(dev.gid.bytes[8], 0x22);
	EXPECT_EQ(dev.lid, 0x42);
	EXPECT_EQ(dev.sm_lid, 7);
	EXPECT_EQ(dev.port_state, IB_PORT_STATE_ARMED);
	EXPECT_EQ(dev.link_speed_supported, 3);
	EXPECT_EQ(dev.link_speed_enabled, 1);
	EXPECT_EQ(dev.link_speed_active, 2);
	EXPECT_EQ(dev.link_width_active, 2);
	EXPECT_EQ(dev.sm_sl, 5);
	EXPECT_EQ(dev.pkey, 0x8001);

	ib_device fresh{};
	fresh.lid = 0xffff;
	smc_fail_attr = IB_SMP_ATTR_PORT_INFO;
	smc_notified = 0;
	EXPECT_EQ(ib_smc_update(&fresh, smc_local_mad), EINVAL_IB);
	EXPECT_EQ(fresh.node_guid[0], 0x11);
	EXPECT_EQ(fresh.lid, 0xffff);
	EXPECT_EQ(fresh.gid.bytes[8], 0);
	EXPECT_EQ(smc_notified, 0);
	smc_fail_attr = 0;
	EXPECT_EQ(ib_smc_update(&fresh, smc_local_mad), 0);
	EXPECT_EQ(smc_notified, 1);
}

} // namespace
} // namespace tarn::ib_test
