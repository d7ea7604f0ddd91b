// UD header push and pull: lengths and pads, the LRH length against what arrived, and
// delivery by QPN or multicast group; the subnet-management client.
#include "tests/unit/net/infiniband/ib_test.h"

namespace tarn::ib_test {
namespace {

// Builds UD datagrams with the stack's own header push, completes them as they would look on the
// wire, and feeds them back through the header pull on the same port. The fixture opens a port
// with LID 2 and one UD queue pair whose send and receive sides share a completion queue. Most
// tests take a good packet from wire(), change or cut some bytes, and compare the return code and
// the addresses that pull() reports. The last test needs no port: it runs the subnet-management
// client on a bare device against a scripted MAD handler whose state lives in the smc_ globals.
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
		// The queue pair goes before the completion queue it was created on.
		ib_destroy_qp(a->ibdev, qp);
		ib_destroy_cq(a->ibdev, cq);
		ib_fixture::TearDown();
	}
	bytes push(ib_queue_pair* from, size_t len, const ib_address_vector& av) {
		io_buffer* iob = alloc_iob(IB_MAX_HEADER_SIZE + len);
		// The whole header allowance is reserved in front of the payload, because ib_push_headers
		// prepends to the data already in the buffer.
		iob_reserve(iob, IB_MAX_HEADER_SIZE);
		memset(iob_put(iob, len), 0xab, len);
		EXPECT_EQ(ib_push_headers(a->ibdev, iob, from, len, &av), 0);
		// After the push, data points at the LRH, so the copy holds headers and payload but
		// neither pad nor ICRC.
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
		// (0 - len) & 3 is the number of bytes up to the next multiple of four: 10 gives 2, 256
		// gives 0 and 1 gives 3. Pad and ICRC are all zero bytes, so the pulls that succeed here
		// show that ib_pull_headers does not check the ICRC value.
		p.insert(p.end(), ((0 - len) & 3) + IB_ICRC_LEN, 0);
		return p;
	}
};

TEST_F(IbPacket, HeaderLengthsAndPads) {
	// The LRH length counts 4-byte words from the LRH through the ICRC: 8 + 12 + 8 + 10 + 2 + 4 =
	// 44 bytes, or 11 words. A GRH adds 40 bytes, giving 21. The GRH's own length is in bytes and
	// starts after it: 12 + 8 + 10 + 2 + 4 = 36.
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
		// Read before the push, which advances the counter.
		uint32_t psn = qp->send.psn;
		bytes p = push(qp, c.payload, av);
		size_t bth = IB_LRH_LEN + (c.grh ? IB_GRH_LEN : 0);
		ASSERT_EQ(p.size(), bth + IB_BTH_LEN + IB_DETH_LEN + c.payload);
		EXPECT_EQ(get_be16(&p[4]), c.lrh_words) << c.payload;
		// The service level is the high nibble; the low two bits say what follows the LRH, 3 for a
		// GRH and 2 for a BTH.
		EXPECT_EQ(p[1], (5 << 4) | (c.grh ? 3 : 2));
		EXPECT_EQ(get_be16(&p[2]), 3);
		// The source LID is the sending port's own, not anything from the address vector.
		EXPECT_EQ(get_be16(&p[6]), 2);
		if (c.grh) {
			EXPECT_EQ(get_be16(&p[IB_LRH_LEN + 4]), c.grh_payload);
			EXPECT_EQ(p[IB_LRH_LEN + 6], 0x1b);
		}
		EXPECT_EQ(p[bth], 0x64);
		// The pad count sits in bits 4 and 5 of the byte after the opcode.
		EXPECT_EQ((p[bth + 1] >> 4) & 3, c.pad);
		EXPECT_EQ(get_be32(&p[bth + 4]), 0x123u);
		EXPECT_EQ(get_be32(&p[bth + 8]), psn & 0xffffff);
		EXPECT_EQ(get_be32(&p[bth + 12]), 0x42u);
		EXPECT_EQ(get_be32(&p[bth + 16]), qp->qpn);
		EXPECT_EQ(qp->send.psn, psn + 1);
	}
}

// The PSN is 24 bits: after 0xffffff the next packet carries 0.
TEST_F(IbPacket, PsnWrapsAt24Bits) {
	ib_address_vector av{.qpn = 0x123, .qkey = 0x42, .lid = 3, .rate = 2, .sl = 0, .gid_present = 0, .gid = {}};
	qp->send.psn = 0xffffff;
	EXPECT_EQ(get_be32(&push(qp, 4, av)[IB_LRH_LEN + 8]), 0xffffffu);
	EXPECT_EQ(get_be32(&push(qp, 4, av)[IB_LRH_LEN + 8]), 0u);
}

TEST_F(IbPacket, SmiSendsOnVirtualLane15FromQp0) {
	ib_address_vector av{.qpn = 0, .qkey = 0, .lid = 3, .rate = 2, .sl = 0, .gid_present = 0, .gid = {}};
	// The subnet-management queue pair picks the lane; the address vector has no field for it.
	bytes p = push(a->ibdev->smi->qp, 256, av);
	EXPECT_EQ(p[0] >> 4, 15);
	EXPECT_EQ(get_be32(&p[IB_LRH_LEN + IB_BTH_LEN + 4]), 0u);
}

// The port sends to its own queue pair, so the source reported must be this port's LID, GID and
// QPN, while the destination GID is the one put in the address vector. Byte 15 is set to 9 to tell
// the two GIDs apart.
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
	// The good packet needs 28 bytes of headers, 2 of pad and 4 of ICRC, 34 in all. A length of 8
	// words (32 bytes) is therefore too short, while 9 words (36 bytes) passes with 2 payload
	// bytes left.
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
		// The length field is bytes 4 and 5, so the packet must keep at least 6 bytes to be
		// written to.
		if (c.keep >= 6)
			put_be16(&p[4], c.words);
		EXPECT_EQ(pull(p, &found, &len, &dest, &src), c.rc) << c.what;
	}
	// Headers, no pad and the ICRC exactly: an empty payload.
	bytes p = good;
	put_be16(&p[4], 8);
	// Clears the pad count of 2 left from the 10-byte payload; with it, 8 words would be too
	// short. Now 28 + 4 = 32 bytes fit exactly, and the 12 bytes that arrived beyond them are
	// ignored.
	p[IB_LRH_LEN + 1] = 0;
	ASSERT_EQ(pull(p, &found, &len, &dest, &src), 0);
	EXPECT_EQ(len, 0u);
}

// Each header at its edges: cut one byte short of its size (LRH 8, GRH 40, BTH 12, DETH
// 8), the link next header and opcode next to the ones taken, and the reserved and
// neighbouring bits around the fields read (the 11-bit packet length, the 2-bit pad
// count, the 24-bit QPNs, the 4-bit service level), which change nothing.
TEST_F(IbPacket, HeaderFieldsAtTheirEdges) {
	ib_address_vector av{.qpn = qp->qpn, .qkey = 0, .lid = 2, .rate = 2, .sl = 0, .gid_present = 0, .gid = {}};
	ib_address_vector with_grh = av;
	with_grh.gid_present = 1;
	const struct {
		const char* what;
		bool grh;
		size_t keep; // bytes of the packet that arrive (0: all)
		// Runs after the cut, with byte offsets for a packet without GRH: BTH at 8, DETH at 20.
		void (*edit)(bytes& p);
		int rc;
		uint8_t sl;
	} cases[] = {
		{"LRH of 7 bytes", false, 7, nullptr, EINVAL_IBPACKET, 0},
		{"GRH of 39 bytes", true, 8 + 39, nullptr, EINVAL_IBPACKET, 0},
		{"BTH of 11 bytes", false, 8 + 11, nullptr, EINVAL_IBPACKET, 0},
		{"DETH of 7 bytes", false, 8 + 12 + 7, nullptr, EINVAL_IBPACKET, 0},
		{"the last byte the LRH length counts missing", false, 43, nullptr, EINVAL_IBPACKET, 0},
		{"link next header 1 (raw IPv6)", false, 0, [](bytes& p) { p[1] = (p[1] & 0xfc) | 1; },
		 ENOTSUP_IBPACKET, 0},
		{"opcode 0x65 (SEND with immediate)", false, 0, [](bytes& p) { p[8] = 0x65; }, ENOTSUP_IBPACKET, 0},
		{"opcode 0x64 with a GRH", true, 0, nullptr, 0, 0},
		{"reserved bits above the packet length", false, 0, [](bytes& p) { p[4] |= 0xf8; }, 0, 0},
		{"solicited, migration and version bits beside the pad", false, 0, [](bytes& p) { p[9] |= 0xcf; }, 0,
		 0},
		{"reserved byte above the destination QPN", false, 0, [](bytes& p) { p[12] = 0xff; }, 0, 0},
		{"reserved byte above the source QPN", false, 0, [](bytes& p) { p[24] = 0xff; }, 0, 0},
		{"service level 15 and virtual lane 15", false, 0, [](bytes& p) { p[0] = 0xf0, p[1] |= 0xf0; }, 0, 15},
	};
	for (auto& c : cases) {
		bytes p = wire(10, c.grh ? with_grh : av);
		if (c.keep)
			p.resize(c.keep);
		if (c.edit)
			c.edit(p);
		// Reset for each case so that a result left from the previous one cannot satisfy the
		// checks.
		ib_queue_pair* found = nullptr;
		size_t len = 0;
		ib_address_vector dest, src;
		EXPECT_EQ(pull(p, &found, &len, &dest, &src), c.rc) << c.what;
		if (c.rc != 0)
			continue;
		EXPECT_EQ(found, qp) << c.what;
		EXPECT_EQ(len, 10u) << c.what;
		EXPECT_EQ(dest.qpn, qp->qpn) << c.what;
		EXPECT_EQ(src.qpn, qp->qpn) << c.what;
		EXPECT_EQ(src.sl, c.sl) << c.what;
		EXPECT_EQ(src.gid_present, c.grh ? 1u : 0u) << c.what;
	}
}

TEST_F(IbPacket, UnsupportedHeadersAndUnknownQueuePairs) {
	ib_address_vector av{.qpn = qp->qpn, .qkey = 0, .lid = 2, .rate = 2, .sl = 0, .gid_present = 0, .gid = {}};
	ib_queue_pair* found;
	size_t len;
	ib_address_vector dest, src;
	bytes rc_op = wire(10, av);
	// Opcode 0x04 is the reliable-connection SEND, not the UD one.
	rc_op[IB_LRH_LEN] = 0x04;
	EXPECT_EQ(pull(rc_op, &found, &len, &dest, &src), ENOTSUP_IBPACKET);
	bytes raw = wire(10, av);
	// Clears the low two bits, so the next header reads as 0, a raw packet without a BTH.
	raw[1] &= 0xf0;
	EXPECT_EQ(pull(raw, &found, &len, &dest, &src), ENOTSUP_IBPACKET);
	av.qpn = 0x7ffff0;
	EXPECT_EQ(pull(wire(10, av), &found, &len, &dest, &src), ENODEV_IBPACKET);
	// The test never sets this pointer itself, so the null has to come from the failed pull.
	EXPECT_EQ(found, nullptr);
}

TEST_F(IbPacket, MulticastLidWithGrhGoesByGroup) {
	ib_queue_pair* member;
	ASSERT_EQ(ib_create_qp(a->ibdev, IB_QPT_UD, 2, cq, 2, cq, nullptr, "member", &member), 0);
	ib_gid group = {{0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}};
	ASSERT_EQ(ib_mcast_attach(a->ibdev, member, &group), 0);
	// Multicast LIDs are 0xC000 to 0xFFFE; the permissive LID 0xFFFF is none. A datagram
	// to a multicast LID goes by its group only when a GRH names the group.
	const struct {
		uint16_t dlid;
		bool grh;
		bool by_group;
	} cases[] = {
		{0xbfff, true, false}, {0xc000, true, true},  {0xc001, true, true},
		{0xfffe, true, true},  {0xffff, true, false}, {0xc000, false, false},
	};
	for (auto& c : cases) {
		// Group cases carry QPN 0xffffff, the multicast QPN, so the member can be found only
		// through the GID. The other cases carry qp's number along with the same group GID, which
		// must then be ignored.
		ib_address_vector av{.qpn = c.by_group ? 0xffffffu : qp->qpn,
				     .qkey = 0,
				     .lid = c.dlid,
				     .rate = 2,
				     .sl = 0,
				     .gid_present = c.grh,
				     .gid = group};
		ib_queue_pair* found;
		size_t len;
		ib_address_vector dest, src;
		ASSERT_EQ(pull(wire(10, av), &found, &len, &dest, &src), 0) << std::hex << c.dlid;
		EXPECT_EQ(found, c.by_group ? member : qp) << std::hex << c.dlid << " " << c.grh;
	}
	// Detached before it is destroyed, and the list check confirms that no group entry still hangs
	// on the queue pair.
	ib_mcast_detach(a->ibdev, member, &group);
	EXPECT_TRUE(list_empty(&member->mgids));
	ib_destroy_qp(a->ibdev, member);
}

// ---- subnet-management client ---------------------------------------------------------

int smc_fail_attr = 0;
int smc_calls = 0;
// Stands in for the device's local MAD handler and writes each answer into the request itself. The
// attribute named by smc_fail_attr is refused; 0 matches none of those answered here, so it means
// no failure.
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
		// LID, then the subnet manager's LID.
		put_be16(d + 16, 0x0042);
		put_be16(d + 18, 0x0007);
		d[29] = 3, d[30] = 3, d[31] = 2;
		d[32] = 0x73; // speed supported 7, state Armed
		// Active speed 2 in the high nibble, enabled speed 1 in the low one.
		d[35] = 0x21;
		d[36] = 0x05;
		break;
	case IB_SMP_ATTR_GUID_INFO:
		// Becomes the low half of the GID, bytes 8 to 15; the 0xfe prefix from the port info is
		// the high half.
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
// A driver entry with only a notify hook, which lets the test count the notifications.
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
	EXPECT_EQ(dev.link_speed_supported, 7);
	EXPECT_EQ(dev.link_speed_enabled, 1);
	EXPECT_EQ(dev.link_speed_active, 2);
	EXPECT_EQ(dev.link_width_active, 2);
	EXPECT_EQ(dev.sm_sl, 5);
	EXPECT_EQ(dev.pkey, 0x8001);

	ib_device fresh{};
	// A marker value: it must survive the update in which the port info is refused.
	fresh.lid = 0xffff;
	smc_fail_attr = IB_SMP_ATTR_PORT_INFO;
	smc_notified = 0;
	EXPECT_EQ(ib_smc_update(&fresh, smc_local_mad), EINVAL_IB);
	// The node GUID is filled although the update failed, so node info was fetched before port
	// info. The GUID half of the GID stays zero, and no driver is notified until an update
	// succeeds.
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
