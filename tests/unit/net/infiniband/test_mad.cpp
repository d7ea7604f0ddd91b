// Management datagrams: transaction ids, directed-route return paths, the resend
// schedule, response matching, and the subnet management agent across the fabric.
#include "tests/unit/net/infiniband/ib_test.h"
#include "core/settings.h"

namespace tarn::ib_test {
namespace {

struct answer {
	int calls = 0;
	int rc = 1;
	bytes mad;
	unsigned long at = 0;
};
answer last_answer;

void record_answer(ib_device* ibdev, ib_mad_interface* mi, ib_mad_transaction* madx, int rc, ib_mad* mad,
		   ib_address_vector*) {
	last_answer.calls++;
	last_answer.rc = rc;
	last_answer.at = currticks();
	last_answer.mad = mad ? bytes(mad->bytes, mad->bytes + IB_MAD_SIZE) : bytes{};
	ib_destroy_madx(ibdev, mi, madx);
}
const ib_mad_transaction_operations record_op = {.complete = record_answer};

struct IbMad : ib_fixture {
	sim::port* a = nullptr;
	void SetUp() override {
		ib_fixture::SetUp();
		last_answer = answer{};
		open_sa();
		a = open_port(2);
	}
	void TearDown() override {
		delete_setting(nullptr, &hostname_setting);
		ib_fixture::TearDown();
	}
	// Sends an SMP from the subnet manager's port to port `a` and waits for the answer.
	bytes smp(uint8_t method, uint16_t attr, const bytes& data = {}, sim::port* from = nullptr, uint32_t mod = 0) {
		from = from ? from : sm;
		ib_mad mad{};
		ib_mad_init(&mad, IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, method, attr, mod);
		if (!data.empty())
			memcpy(mad.data(SMP_DATA), data.data(), data.size());
		ib_address_vector av{
			.qpn = 0, .qkey = 0, .lid = a->lid, .rate = 0, .sl = 0, .gid_present = 0, .gid = {}};
		last_answer = answer{};
		EXPECT_NE(ib_create_madx(from->ibdev, from->ibdev->smi, &mad, &av, &record_op), nullptr);
		run(4);
		if (last_answer.calls == 0) {
			// Unanswered: cancel it by closing nothing; destroy the transaction directly.
			ib_mad_interface* mi = from->ibdev->smi;
			while (!list_empty(&mi->madx))
				ib_destroy_madx(from->ibdev, mi, list_first_entry(&mi->madx, ib_mad_transaction, list));
			return {};
		}
		EXPECT_EQ(last_answer.rc, 0);
		return last_answer.mad;
	}
};

TEST_F(IbMad, ZeroTransactionIdsAreNumberedUnderOneHighWord) {
	ib_mad mad{};
	ib_mad_init(&mad, IB_MGMT_CLASS_SUBN_ADM, 2, IB_MGMT_METHOD_GET, IB_SA_ATTR_PATH_REC, 0);
	ib_address_vector av{.qpn = 1, .qkey = IB_QKEY_GSI, .lid = 1, .rate = 0, .sl = 0, .gid_present = 0, .gid = {}};
	ib_mad second = mad;
	ib_mad kept = mad;
	put_be32(kept.bytes + MAD_TID + 4, 0xabcdef);
	ASSERT_EQ(ib_mi_send(a->ibdev, a->ibdev->gsi, &mad, &av), 0);
	ASSERT_EQ(ib_mi_send(a->ibdev, a->ibdev->gsi, &second, &av), 0);
	ASSERT_EQ(ib_mi_send(a->ibdev, a->ibdev->gsi, &kept, &av), 0);
	EXPECT_EQ(get_be32(mad.bytes + MAD_TID), 0x5461726eu);
	EXPECT_EQ(get_be32(second.bytes + MAD_TID), 0x5461726eu);
	EXPECT_EQ(get_be32(second.bytes + MAD_TID + 4), get_be32(mad.bytes + MAD_TID + 4) + 1);
	EXPECT_EQ(get_be32(kept.bytes + MAD_TID), 0u);
	EXPECT_EQ(get_be32(kept.bytes + MAD_TID + 4), 0xabcdefu);
	auto sent = mads(IB_MGMT_CLASS_SUBN_ADM, IB_SA_ATTR_PATH_REC);
	ASSERT_EQ(sent.size(), 3u);
	EXPECT_EQ(bytes(sent[1].begin() + 8, sent[1].begin() + 16), bytes(second.bytes + 8, second.bytes + 16));
	run(2);
}

TEST_F(IbMad, DirectedRouteReturnPath) {
	ib_mad mad{};
	ib_mad_init(&mad, IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE, 1, IB_MGMT_METHOD_GET_RESP, IB_SMP_ATTR_NODE_INFO, 0);
	ib_address_vector av{.qpn = 0, .qkey = 0, .lid = 0xffff, .rate = 0, .sl = 0, .gid_present = 0, .gid = {}};
	mad.bytes[MAD_HOP_POINTER] = 64;
	EXPECT_EQ(ib_mi_send(a->ibdev, a->ibdev->smi, &mad, &av), EINVAL_MI_HOP);
	EXPECT_EQ(error_magnitude(EINVAL_MI_HOP), 0x1c206082u);
	mad.bytes[MAD_HOP_POINTER] = 1;
	ASSERT_EQ(ib_mi_send(a->ibdev, a->ibdev->smi, &mad, &av), 0);
	EXPECT_EQ(mad.bytes[193], 1);
	mad.bytes[MAD_HOP_POINTER] = 63;
	ASSERT_EQ(ib_mi_send(a->ibdev, a->ibdev->smi, &mad, &av), 0);
	EXPECT_EQ(mad.bytes[255], 1);
	EXPECT_EQ(mad.status() & IB_SMP_STATUS_D_INBOUND, IB_SMP_STATUS_D_INBOUND);
	run(2);
}

TEST_F(IbMad, UnansweredTransactionResendsThenTimesOut) {
	std::vector<unsigned long> sent_at;
	sim::the_fabric().observer = [&](sim::port*, const bytes& p) {
		sent_at.push_back(currticks());
		return mad_of(p).size() != 0; // swallow
	};
	ib_mad mad{};
	ib_mad_init(&mad, IB_MGMT_CLASS_SUBN_ADM, 2, IB_MGMT_METHOD_GET, IB_SA_ATTR_PATH_REC, 0);
	unsigned long t0 = currticks();
	ASSERT_NE(ib_create_madx(a->ibdev, a->ibdev->gsi, &mad, nullptr, &record_op), nullptr);
	for (unsigned long t = 0; t <= 17000 && last_answer.calls == 0; t += 16) {
		virtual_clock_set(t0 + t);
		run(1);
	}
	std::vector<unsigned long> expect = {0, 256, 768, 1792, 3840, 7936};
	ASSERT_EQ(sent_at.size(), expect.size());
	for (size_t i = 0; i < expect.size(); i++)
		EXPECT_EQ(sent_at[i] - t0, expect[i]) << i;
	EXPECT_EQ(last_answer.rc, ETIMEDOUT_MI);
	EXPECT_EQ(last_answer.at - t0, 16128u);
	// The request went to the subnet manager on QP1.
	EXPECT_EQ(sm->lid, 1);
}

TEST_F(IbMad, ResponsesMatchIdMethodClassAndAttribute) {
	// The SA port answers nothing; this test plays the answers itself.
	sa().silent = true;
	ib_mad req{};
	ib_mad_init(&req, IB_MGMT_CLASS_SUBN_ADM, 2, IB_MGMT_METHOD_GET, IB_SA_ATTR_PATH_REC, 0);
	put_be32(req.bytes + MAD_TID + 4, 0x77);
	ASSERT_NE(ib_create_madx(a->ibdev, a->ibdev->gsi, &req, nullptr, &record_op), nullptr);
	run(1);
	ib_address_vector to_a{
		.qpn = 1, .qkey = IB_QKEY_GSI, .lid = 2, .rate = 0, .sl = 0, .gid_present = 0, .gid = {}};
	const struct {
		const char* what;
		uint8_t method;
		uint16_t attr;
		uint8_t mgmt_class;
		uint8_t tid_xor; // into the id's last byte
		bool matches;
	} cases[] = {
		{"a request with the same id", IB_MGMT_METHOD_GET, IB_SA_ATTR_PATH_REC, IB_MGMT_CLASS_SUBN_ADM, 0,
		 false},
		{"another attribute", IB_MGMT_METHOD_GET_RESP, IB_SA_ATTR_MC_MEMBER_REC, IB_MGMT_CLASS_SUBN_ADM, 0,
		 false},
		{"another class", IB_MGMT_METHOD_GET_RESP, IB_SA_ATTR_PATH_REC, IB_MGMT_CLASS_CM, 0, false},
		{"another id", IB_MGMT_METHOD_GET_RESP, IB_SA_ATTR_PATH_REC, IB_MGMT_CLASS_SUBN_ADM, 0x01, false},
		{"the response", IB_MGMT_METHOD_GET_RESP, IB_SA_ATTR_PATH_REC, IB_MGMT_CLASS_SUBN_ADM, 0, true},
	};
	for (auto& c : cases) {
		ib_mad resp = req;
		resp.bytes[MAD_TID + 7] ^= c.tid_xor;
		resp.bytes[MAD_METHOD] = c.method;
		resp.bytes[MAD_MGMT_CLASS] = c.mgmt_class;
		put_be16(resp.bytes + MAD_ATTR_ID, c.attr);
		ASSERT_EQ(ib_mi_send(sm->ibdev, sm->ibdev->gsi, &resp, &to_a), 0);
		run(2);
		EXPECT_EQ(last_answer.calls, c.matches ? 1 : 0) << c.what;
	}
}

TEST_F(IbMad, AgentAnswersNodeInfoPortInfoAndPkeyTable) {
	bytes ni = smp(IB_MGMT_METHOD_GET, IB_SMP_ATTR_NODE_INFO);
	ASSERT_FALSE(ni.empty());
	EXPECT_EQ(ni[MAD_METHOD], IB_MGMT_METHOD_GET_RESP);
	const uint8_t* d = &ni[SMP_DATA];
	EXPECT_EQ(d[2], 1); // channel adapter
	EXPECT_EQ(d[3], 2); // ports without a hardware device count as one HCA
	EXPECT_EQ(memcmp(d + 12, a->ibdev->node_guid, 8), 0);
	EXPECT_EQ(memcmp(d + 20, a->ibdev->gid.guid(), 8), 0);
	EXPECT_EQ(d[36], 1);

	bytes pi = smp(IB_MGMT_METHOD_GET, IB_SMP_ATTR_PORT_INFO);
	ASSERT_FALSE(pi.empty());
	d = &pi[SMP_DATA];
	EXPECT_EQ(get_be16(d + 16), 2);
	EXPECT_EQ(get_be16(d + 18), 1);
	EXPECT_EQ(d[29], 2);
	EXPECT_EQ(d[32], (1 << 4) | IB_PORT_STATE_ACTIVE);
	EXPECT_EQ(d[33], 0x22);
	EXPECT_EQ(d[36] >> 4, 4);
	// A LID not yet known is answered as none (0), never as the permissive LID.
	a->ibdev->lid = IB_LID_PERMISSIVE;
	pi = smp(IB_MGMT_METHOD_GET, IB_SMP_ATTR_PORT_INFO);
	ASSERT_FALSE(pi.empty());
	EXPECT_EQ(get_be16(&pi[SMP_DATA + 16]), 0);
	a->ibdev->lid = 2;

	bytes pk = smp(IB_MGMT_METHOD_GET, IB_SMP_ATTR_PKEY_TABLE);
	ASSERT_FALSE(pk.empty());
	EXPECT_EQ(get_be16(&pk[SMP_DATA]), 0xffff);
	EXPECT_EQ(get_be16(&pk[MAD_STATUS]), 0);
}

TEST_F(IbMad, SetsStoreAnswerUnsupportedAndComeOnlyFromTheManager) {
	bytes set(60, 0);
	put_be16(&set[16], 0x0055);
	put_be16(&set[18], 0x0001);
	set[36] = 0x03;
	bytes pi = smp(IB_MGMT_METHOD_SET, IB_SMP_ATTR_PORT_INFO, set);
	ASSERT_FALSE(pi.empty());
	EXPECT_EQ(a->ibdev->lid, 0x55);
	EXPECT_EQ(a->ibdev->sm_sl, 3);
	EXPECT_EQ(get_be16(&pi[MAD_STATUS]), IB_MGMT_STATUS_UNSUPPORTED_METHOD_ATTR);
	a->ibdev->lid = 2;

	// From another LID the Set is not taken.
	sim::port* rogue = open_port(9);
	bytes pk(2, 0);
	put_be16(pk.data(), 0x8001);
	EXPECT_TRUE(smp(IB_MGMT_METHOD_SET, IB_SMP_ATTR_PKEY_TABLE, pk, rogue).empty());
	EXPECT_EQ(a->ibdev->pkey, 0xffff);
	bytes ok = smp(IB_MGMT_METHOD_SET, IB_SMP_ATTR_PKEY_TABLE, pk);
	ASSERT_FALSE(ok.empty());
	EXPECT_EQ(a->ibdev->pkey, 0x8001);
	EXPECT_EQ(get_be16(&ok[SMP_DATA]), 0x8001);
}

// The port has one GUID and one P_Key, so only block 0 of each table (the modifier's low
// 16 bits for P_Keys) exists: another block is refused with status 0x001C and nothing
// stored. In a PortInfo Set, 0 leaves the link width or speed enabled as it is and all
// ones (255, 15) asks for what the port supports; the SM's SL is the low nibble of its byte.
TEST_F(IbMad, AgentTablesAndSettingsAtTheirEdges) {
	const struct {
		const char* what;
		uint8_t method;
		uint16_t attr;
		uint32_t mod;
		uint16_t status;
	} blocks[] = {
		{"GUIDInfo block 0", IB_MGMT_METHOD_GET, IB_SMP_ATTR_GUID_INFO, 0, 0},
		{"GUIDInfo block 1", IB_MGMT_METHOD_GET, IB_SMP_ATTR_GUID_INFO, 1, 0x001c},
		{"P_KeyTable block 0", IB_MGMT_METHOD_GET, IB_SMP_ATTR_PKEY_TABLE, 0, 0},
		{"P_KeyTable block 0 of switch port 1", IB_MGMT_METHOD_GET, IB_SMP_ATTR_PKEY_TABLE, 0x00010000, 0},
		{"P_KeyTable block 1", IB_MGMT_METHOD_GET, IB_SMP_ATTR_PKEY_TABLE, 1, 0x001c},
		{"P_KeyTable Set of block 1", IB_MGMT_METHOD_SET, IB_SMP_ATTR_PKEY_TABLE, 1, 0x001c},
	};
	bytes key(2);
	put_be16(key.data(), 0x8001);
	for (auto& c : blocks) {
		bytes r = smp(c.method, c.attr, key, nullptr, c.mod);
		ASSERT_EQ(r.size(), IB_MAD_SIZE) << c.what;
		EXPECT_EQ(get_be16(&r[MAD_STATUS]), c.status) << c.what;
		EXPECT_EQ(get_be32(&r[MAD_ATTR_MOD]), c.mod) << c.what;
		bytes first(r.begin() + SMP_DATA, r.begin() + SMP_DATA + 8);
		if (c.status)
			EXPECT_EQ(first, bytes(8, 0)) << c.what;
		else if (c.attr == IB_SMP_ATTR_GUID_INFO)
			EXPECT_EQ(first, bytes(a->ibdev->gid.guid(), a->ibdev->gid.guid() + 8)) << c.what;
		else
			EXPECT_EQ(get_be16(first.data()), 0xffff) << c.what;
	}
	EXPECT_EQ(a->ibdev->pkey, 0xffff);

	a->ibdev->link_width_supported = 3; // 1x and 4x
	a->ibdev->link_speed_supported = 7; // SDR, DDR and QDR
	a->ibdev->link_width_enabled = 2;
	a->ibdev->link_speed_enabled = 1;
	const struct {
		uint8_t width, speed; // bytes 29 and 35 of the Set
		uint8_t mtu_sl;       // byte 36
		uint8_t width_enabled, speed_enabled, sm_sl;
	} sets[] = {
		{0x00, 0x00, 0x00, 2, 1, 0},  {0x01, 0x02, 0x03, 1, 2, 3},      {0xff, 0x0f, 0xf5, 3, 7, 5},
		{0x00, 0xf0, 0x4f, 3, 7, 15}, {0xfe, 0x0e, 0x40, 0xfe, 0xe, 0},
	};
	for (auto& c : sets) {
		bytes set(60, 0);
		put_be16(&set[16], a->lid);
		put_be16(&set[18], sm->lid);
		set[29] = c.width;
		set[35] = c.speed;
		set[36] = c.mtu_sl;
		bytes r = smp(IB_MGMT_METHOD_SET, IB_SMP_ATTR_PORT_INFO, set);
		ASSERT_FALSE(r.empty()) << int(c.width);
		EXPECT_EQ(a->ibdev->link_width_enabled, c.width_enabled) << int(c.width);
		EXPECT_EQ(a->ibdev->link_speed_enabled, c.speed_enabled) << int(c.speed);
		EXPECT_EQ(a->ibdev->sm_sl, c.sm_sl) << int(c.mtu_sl);
		EXPECT_EQ(r[SMP_DATA + 29], c.width_enabled) << int(c.width);
		EXPECT_EQ(r[SMP_DATA + 35] & 0xf, c.speed_enabled) << int(c.speed);
	}
}

// A manager that takes over reaches the port by directed route (permissive source LID)
// while the port still names the old manager: its Sets are taken, and from then on a
// LID-routed Set is taken only from the new manager's LID.
TEST_F(IbMad, DirectedRouteSetsAreTakenAfterTheManagerIsKnown) {
	ASSERT_EQ(a->ibdev->sm_lid, 1);
	// One SMP delivered to port `a` from `slid`; what `a` answered (empty: nothing).
	auto deliver = [&](uint8_t mgmt_class, uint8_t method, uint16_t attr, const bytes& data, uint16_t slid) {
		ib_mad mad{};
		ib_mad_init(&mad, mgmt_class, 1, method, attr, 0);
		memcpy(mad.data(SMP_DATA), data.data(), data.size());
		if (mgmt_class == IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE) {
			mad.bytes[MAD_HOP_POINTER] = mad.bytes[MAD_HOP_COUNT] = 1;
			put_be16(mad.bytes + 32, 0xffff); // DrSLID, DrDLID: permissive
			put_be16(mad.bytes + 34, 0xffff);
		}
		uint16_t dlid = mgmt_class == IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE ? 0xffff : a->lid;
		size_t before = sim::the_fabric().packets.size();
		sim::deliver(a, sim::ud_packet(dlid, slid, 0, 0, 0, mad.bytes, IB_MAD_SIZE));
		run(2);
		auto& sent = sim::the_fabric().packets;
		return sent.size() > before ? mad_of(sent.back()) : bytes{};
	};
	bytes set(60, 0);
	put_be16(&set[16], 0x0021);
	put_be16(&set[18], 0x0007);
	bytes pi = deliver(IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE, IB_MGMT_METHOD_SET, IB_SMP_ATTR_PORT_INFO, set, 0xffff);
	ASSERT_FALSE(pi.empty());
	EXPECT_EQ(pi[MAD_METHOD], IB_MGMT_METHOD_GET_RESP);
	EXPECT_EQ(get_be16(&pi[SMP_DATA + 16]), 0x21);
	EXPECT_EQ(get_be16(&pi[SMP_DATA + 18]), 7);
	EXPECT_EQ(pi[SMP_DR_RETURN_PATH + 1], 1);
	EXPECT_EQ(a->ibdev->lid, 0x21);
	EXPECT_EQ(a->ibdev->sm_lid, 7);

	bytes pk(2, 0);
	put_be16(pk.data(), 0x8002);
	pk = deliver(IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE, IB_MGMT_METHOD_SET, IB_SMP_ATTR_PKEY_TABLE, pk, 0xffff);
	EXPECT_EQ(a->ibdev->pkey, 0x8002);
	// The old manager, and any other LID, no longer sets anything; the new one does.
	put_be16(&set[16], 0x0033);
	EXPECT_TRUE(deliver(IB_MGMT_CLASS_SUBN_LID_ROUTED, IB_MGMT_METHOD_SET, IB_SMP_ATTR_PORT_INFO, set, 1).empty());
	EXPECT_TRUE(deliver(IB_MGMT_CLASS_SUBN_LID_ROUTED, IB_MGMT_METHOD_SET, IB_SMP_ATTR_PORT_INFO, set, 9).empty());
	EXPECT_EQ(a->ibdev->lid, 0x21);
	EXPECT_FALSE(deliver(IB_MGMT_CLASS_SUBN_LID_ROUTED, IB_MGMT_METHOD_SET, IB_SMP_ATTR_PORT_INFO, set, 7).empty());
	EXPECT_EQ(a->ibdev->lid, 0x33);
	// A directed-route response is never taken for a request.
	set[16] = 0x44;
	EXPECT_TRUE(
		deliver(IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE, IB_MGMT_METHOD_GET_RESP, IB_SMP_ATTR_PORT_INFO, set, 0xffff)
			.empty());
	EXPECT_EQ(a->ibdev->lid, 0x33);
}

TEST_F(IbMad, AgentNeverAnswersResponsesOrOtherMethods) {
	for (uint8_t method : {0x81, 0x03, 0x86}) { // GetResp, Send, another response
		size_t before = sim::the_fabric().packets.size();
		ib_mad mad{};
		ib_mad_init(&mad, IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, method, IB_SMP_ATTR_NODE_INFO, 0);
		ib_address_vector av{.qpn = 0, .qkey = 0, .lid = 2, .rate = 0, .sl = 0, .gid_present = 0, .gid = {}};
		ASSERT_EQ(ib_mi_send(sm->ibdev, sm->ibdev->smi, &mad, &av), 0);
		run(2);
		EXPECT_EQ(sim::the_fabric().packets.size(), before + 1) << int(method);
	}
}

TEST_F(IbMad, NodeDescriptionWithAndWithoutHostname) {
	bytes nd = smp(IB_MGMT_METHOD_GET, IB_SMP_ATTR_NODE_DESC);
	ASSERT_FALSE(nd.empty());
	EXPECT_STREQ(reinterpret_cast<const char*>(&nd[SMP_DATA]), "Tarn 00:02:c9:03:00:01:00:02 ()");
	ASSERT_EQ(settings_store(nullptr, &hostname_setting, "tarnbox", 7), 0);
	nd = smp(IB_MGMT_METHOD_GET, IB_SMP_ATTR_NODE_DESC);
	ASSERT_FALSE(nd.empty());
	EXPECT_STREQ(reinterpret_cast<const char*>(&nd[SMP_DATA]), "Tarn tarnbox 00:02:c9:03:00:01:00:02 ()");
}

// A MAD is exactly 256 bytes of base version 1; the agent answers only its class (the
// low 7 bits: a directed-route SMP is class 1 too), class version and attributes; a
// directed-route answer needs a hop pointer below 64 for its return path. Each at its edge.
TEST_F(IbMad, ReceivedMadsAtTheirEdges) {
	const struct {
		const char* what;
		size_t len;
		void (*edit)(ib_mad& m);
		bool answered;
	} cases[] = {
		{"256 bytes", 256, nullptr, true},
		{"255 bytes", 255, nullptr, false},
		{"257 bytes", 257, nullptr, false},
		{"base version 0", 256, [](ib_mad& m) { m.bytes[MAD_BASE_VERSION] = 0; }, false},
		{"base version 2", 256, [](ib_mad& m) { m.bytes[MAD_BASE_VERSION] = 2; }, false},
		{"class version 2", 256, [](ib_mad& m) { m.bytes[MAD_CLASS_VERSION] = 2; }, false},
		{"class 0x02 (another class)", 256, [](ib_mad& m) { m.bytes[MAD_MGMT_CLASS] = 0x02; }, false},
		{"attribute 0x0017 (not the agent's)", 256, [](ib_mad& m) { put_be16(m.bytes + MAD_ATTR_ID, 0x0017); },
		 false},
		{"directed route, hop pointer 63", 256,
		 [](ib_mad& m) {
			 m.bytes[MAD_MGMT_CLASS] = IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE;
			 m.bytes[MAD_HOP_POINTER] = 63;
			 m.bytes[MAD_HOP_COUNT] = 62;
		 },
		 true},
		{"directed route, hop pointer 64", 256,
		 [](ib_mad& m) {
			 m.bytes[MAD_MGMT_CLASS] = IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE;
			 m.bytes[MAD_HOP_POINTER] = 64;
			 m.bytes[MAD_HOP_COUNT] = 63;
		 },
		 false},
	};
	for (auto& c : cases) {
		uint8_t payload[260] = {};
		auto& mad = *reinterpret_cast<ib_mad*>(payload);
		ib_mad_init(&mad, IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_MGMT_METHOD_GET, IB_SMP_ATTR_NODE_INFO, 0);
		put_be32(mad.bytes + MAD_TID + 4, 0x1234);
		if (c.edit)
			c.edit(mad);
		size_t before = sim::the_fabric().packets.size();
		sim::deliver(a, sim::ud_packet(a->lid, 1, 0, 0, 0, payload, c.len));
		run(2);
		auto& sent = sim::the_fabric().packets;
		ASSERT_EQ(sent.size(), before + (c.answered ? 1 : 0)) << c.what;
		if (!c.answered)
			continue;
		bytes answer = mad_of(sent.back());
		ASSERT_EQ(answer.size(), IB_MAD_SIZE) << c.what;
		EXPECT_EQ(answer[MAD_METHOD], IB_MGMT_METHOD_GET_RESP) << c.what;
		EXPECT_EQ(get_be32(&answer[MAD_TID + 4]), 0x1234u) << c.what;
		if (mad.mgmt_class() == IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE) {
			EXPECT_EQ(answer[255], a->ibdev->port) << "the return path's last byte";
		}
	}
}

TEST_F(IbMad, ClosingCancelsPendingTransactions) {
	ib_mad mad{};
	ib_mad_init(&mad, IB_MGMT_CLASS_SUBN_ADM, 2, IB_MGMT_METHOD_GET, IB_SA_ATTR_PATH_REC, 0);
	ASSERT_NE(ib_create_madx(a->ibdev, a->ibdev->gsi, &mad, nullptr, &record_op), nullptr);
	ib_close(a->ibdev);
	EXPECT_EQ(last_answer.calls, 1);
	EXPECT_EQ(last_answer.rc, ECANCELED_MI);
	EXPECT_TRUE(last_answer.mad.empty());
}

} // namespace
} // namespace tarn::ib_test
