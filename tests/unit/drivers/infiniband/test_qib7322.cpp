// The IBA7322 driver against its register-level model: both ports of one adapter, wired
// to each other.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>
#include "tests/platform/models/qib7322.h"
#include "tests/platform/sim_fabric.h"
#include "tests/platform/virtual_clock.h"
#include "tests/unit/drivers/infiniband/qib_test.h"
#include "core/malloc.h"
#include "net/infiniband/mad.h"
#include "drivers/infiniband/qib.h"
#include "support/endian.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// An odd GUID: OR-ing in the port index would give both ports the same one.
constexpr uint8_t GUID[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x73, 0x22, 0x0b};
// Also the value the probe test expects to find in the PCI header again after the chip's reset.
constexpr uint64_t BAR = 0xe0000000;
using adapter = qib_adapter<qib7322_model>;

// Holds one adapter whose two ports are wired to each other. make() can rebuild it with another
// board number in the middle of a test, and remove() may be called any number of times, which
// TearDown relies on.
struct Qib7322 : testing::Test {
	std::unique_ptr<adapter> a;
	size_t heap_before = 0;
	void SetUp() override {
		virtual_clock_set(100000);
		io_unclaimed_accesses = 0;
		dma_heap_below_4gib();
		recvs.clear();
		sends.clear();
		heap_before = heap_statistics.used_bytes;
		make();
	}
	// The default board 6 has both ports without consulting the active-port register. The new
	// adapter is wired to itself: 3 - port turns 1 into 2 and 2 into 1.
	void make(uint8_t board = 6) {
		if (a)
			remove();
		a = std::make_unique<adapter>(PCI_BUSDEVFN(0, 0, 6, 0), BAR, GUID, board);
		// Port 1's cable runs to port 2.
		a->model->wire = [this](unsigned port, const bytes& p) { a->model->receive(p, 0, 3 - port); };
	}
	void TearDown() override {
		remove();
		EXPECT_TRUE(list_empty(&ib_devices));
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << "heap blocks left behind";
		EXPECT_EQ(io_unclaimed_accesses, 0u);
		a.reset();
	}
	void remove() {
		// Without driver data the adapter was never probed or is already removed, and there is
		// nothing to undo.
		if (a && a->dev->pci.priv)
			pci_remove(&a->dev->pci);
		// The IB device went with the driver, so the pointer must not be used again.
		if (a)
			a->ibdev = nullptr;
	}
	// The IB devices of both ports, in port order.
	std::vector<ib_device*> ports() {
		std::vector<ib_device*> out;
		list_for_each_entry(ibdev, &ib_devices, ib_device, list) {
			// The list is global, so only devices whose parent is this adapter count.
			if (ibdev->dev == &a->dev->pci.dev)
				out.push_back(ibdev);
		}
		return out;
	}
};

TEST_F(Qib7322, probe_resets_reads_the_guid_and_registers_both_ports) {
	// Both presets have bits 9 to 11 (0x0e00) set along with others, so the checks below show that
	// the probe clears just these: 0x0e05 becomes 0x0005, and 0xffff becomes 0xf1ff. The second
	// one sits on lane 4, to cover more than the first lane.
	a->model->serdes[2 << 16 | 4] = 0x0e05;
	a->model->serdes[3 << 16 | (4 << 7) | 4] = 0xffff;
	ASSERT_EQ(a->probe(), 0);
	EXPECT_STREQ(a->dev->pci.dev.driver_name, "iba7322");
	EXPECT_EQ(a->model->resets, 1u);
	EXPECT_EQ(a->model->fn.get32(0x10), uint32_t(BAR)); // the header came back after the reset
	auto p = ports();
	ASSERT_EQ(p.size(), 2u);
	for (unsigned i = 0; i < 2; i++) {
		EXPECT_EQ(p[i]->port, i + 1);
		EXPECT_EQ(bytes(p[i]->node_guid, p[i]->node_guid + 8), bytes(GUID, GUID + 8));
		// The node GUID is shared, but each port adds its index to form its own GID: the last byte
		// is 0x0b for port 1 and 0x0c for port 2.
		EXPECT_EQ(get_be64(p[i]->gid.guid()), get_be64(GUID) + i);
		EXPECT_EQ(p[i]->link_width_supported, 2u);
	}
	EXPECT_NE(memcmp(p[0]->gid.guid(), p[1]->gid.guid(), 8), 0);
	// Data bits 9-11 of register 4 cleared on every lane of groups 2 and 3, the rest kept.
	EXPECT_EQ(a->model->serdes[2 << 16 | 4], 0x0005);
	EXPECT_EQ(a->model->serdes[3 << 16 | (4 << 7) | 4], 0xf1ff);
	EXPECT_EQ(a->model->reg(qib7322_model::SEND_CTRL), 4u);
}

TEST_F(Qib7322, ports_present_by_board_or_active_register) {
	// Board 6 has both ports even with the register at 0, while board 1 goes by its bits: 0x04
	// gives port 1, 0x20 gives port 2, and 0x09 has a bit for each.
	const struct {
		uint8_t board;
		uint64_t active;
		std::vector<uint32_t> ports;
	} cases[] = {
		{6, 0, {1, 2}}, {1, 0x09, {1, 2}}, {1, 0x04, {1}}, {1, 0x20, {2}}, {1, 0, {}},
	};
	for (auto& c : cases) {
		make(c.board);
		a->model->active_ports = c.active;
		// The probe succeeds even when no port is present; it then registers no IB device.
		ASSERT_EQ(a->probe(), 0) << std::hex << c.active;
		std::vector<uint32_t> got;
		for (auto* ibdev : ports())
			got.push_back(ibdev->port);
		EXPECT_EQ(got, c.ports) << std::hex << c.active;
		remove();
		EXPECT_EQ(heap_statistics.used_bytes, heap_before);
	}
}

TEST_F(Qib7322, no_eeprom_is_no_device) {
	a->model->eeprom.device_address = 0x57;
	EXPECT_EQ(error_code_of(a->probe()), unsigned(ENODEV));
	EXPECT_TRUE(ports().empty());
	a->model->eeprom.device_address = 0x50;
	// The same adapter is probed again, so the failed attempt must have left it in a state that a
	// new probe can start from.
	EXPECT_EQ(a->probe(), 0);
}

TEST_F(Qib7322, port_two_gets_contexts_one_three_five_then_enoent) {
	ASSERT_EQ(a->probe(), 0);
	// The port is not opened, so its three contexts are all still free.
	ib_device* p2 = ports()[1];
	ib_completion_queue* cq;
	ASSERT_EQ(ib_create_cq(p2, 4, &cq_ops, &cq), 0);
	ib_queue_pair* qps[3];
	for (unsigned i = 0; i < 3; i++) {
		ASSERT_EQ(ib_create_qp(p2, IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &qps[i]), 0);
		// QP numbers count within a port: contexts 1, 3 and 5 get 0, 2 and 4, just as contexts 0,
		// 2 and 4 do on port 1.
		EXPECT_EQ(qps[i]->qpn, 2 * i);
		unsigned ctx = 2 * i + 1;
		EXPECT_TRUE(a->model->reg(qib7322_model::port_reg(2, qib7322_model::P_RCV_CTRL)) & (1u << ctx));
		// A context is switched on in two places: bit ctx of the port's own register and bit ctx +
		// 20 of the shared one, so bits 5 and 25 for context 5.
		EXPECT_TRUE(a->model->reg(qib7322_model::RCV_CTRL) & (1u << (ctx + 20)));
	}
	ib_queue_pair* fourth = nullptr;
	EXPECT_EQ(error_code_of(ib_create_qp(p2, IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &fourth)), unsigned(ENOENT));
	// Port 1 still has its own three.
	ib_device* p1 = ports()[0];
	ib_completion_queue* cq1;
	ib_queue_pair* q1;
	ASSERT_EQ(ib_create_cq(p1, 4, &cq_ops, &cq1), 0);
	ASSERT_EQ(ib_create_qp(p1, IB_QPT_UD, 2, cq1, 2, cq1, &qp_ops, "q", &q1), 0);
	EXPECT_EQ(q1->qpn, 0u);
	EXPECT_TRUE(a->model->reg(qib7322_model::port_reg(1, qib7322_model::P_RCV_CTRL)) & 1u);
	ib_destroy_qp(p1, q1);
	ib_destroy_cq(p1, cq1);
	for (auto* qp : qps)
		ib_destroy_qp(p2, qp);
	// 0x2a is bits 1, 3 and 5, the three contexts of port 2.
	EXPECT_EQ(a->model->reg(qib7322_model::port_reg(2, qib7322_model::P_RCV_CTRL)) & 0x2a, 0u);
	ib_destroy_cq(p2, cq);
}

// Adds two opened ports with LIDs 2 and 3. The ports are closed before the base class removes the
// driver, since closing needs the IB devices to exist.
struct Qib7322Link : Qib7322 {
	ib_device *p1 = nullptr, *p2 = nullptr;
	ib_completion_queue *cq1 = nullptr, *cq2 = nullptr;
	void SetUp() override {
		Qib7322::SetUp();
		ASSERT_EQ(a->probe(), 0);
		p1 = ports()[0];
		p2 = ports()[1];
		p1->lid = 2;
		p2->lid = 3;
		ASSERT_EQ(ib_open(p1), 0);
		ASSERT_EQ(ib_open(p2), 0);
	}
	void TearDown() override {
		ib_close(p1);
		ib_close(p2);
		Qib7322::TearDown();
	}
	// Makes a queue pair on its own completion queue and posts its receive buffers. It uses EXPECT
	// because ASSERT cannot be used in a function that returns a value; the caller gets null if
	// creation failed, and has to destroy both objects.
	ib_queue_pair* qp(ib_device* port, ib_queue_pair_type type, ib_completion_queue** cq) {
		ib_queue_pair* q = nullptr;
		EXPECT_EQ(ib_create_cq(port, 8, &cq_ops, cq), 0);
		EXPECT_EQ(ib_create_qp(port, type, 4, *cq, 4, *cq, &qp_ops, "t", &q), 0);
		if (q) {
			q->qkey = 0x22222222;
			ib_refill_recv(port, q);
		}
		return q;
	}
};

// With SMI and GSI made by the open, each port has one context left for a UD queue pair.
TEST_F(Qib7322Link, ud_send_from_port_two_arrives_at_port_one_byte_for_byte) {
	ib_queue_pair* q1 = qp(p1, IB_QPT_UD, &cq1);
	ib_queue_pair* q2 = qp(p2, IB_QPT_UD, &cq2);
	// SMI and GSI hold QP numbers 0 and 2, so the third context gives 4 on either port. The
	// expected packet below names QP 4 on both sides for this reason.
	ASSERT_EQ(q1->qpn, 4u);
	ib_address_vector av{};
	av.lid = 2;
	av.qpn = q1->qpn;
	av.qkey = 0x22222222;
	bytes data = payload(100);
	bytes expected = sim::ud_packet(2, 3, 4, 4, 0x22222222, data.data(), data.size());
	put_be32(&expected[16], q2->send.psn & 0xffffff);
	ASSERT_EQ(post_payload(p2, q2, av, data), 0);
	ASSERT_EQ(a->model->sent.size(), 1u);
	EXPECT_EQ(a->model->sent[0], expected);
	// 28 bytes of headers, 100 of payload and 4 more make 132 bytes, or 33 words in the low bits.
	EXPECT_EQ(a->model->pbcs[0], (uint64_t(1) << 58) | (28 + 100 + 4) / 4);
	ib_poll_cq(p2, cq2);
	EXPECT_EQ(sends, (std::vector<int>{0}));
	ib_poll_cq(p1, cq1);
	ASSERT_EQ(recvs.size(), 1u);
	EXPECT_EQ(recvs[0].rc, 0);
	EXPECT_EQ(recvs[0].qp, q1);
	EXPECT_EQ(recvs[0].data, data);
	EXPECT_EQ(recvs[0].source.lid, 3u);
	// Context 5 (port 2's third) was untouched; context 4 (port 1's) handed its head back.
	EXPECT_EQ(a->model->reg(qib_chip::USER + 4 * qib_chip::USER_STRIDE + 8), (uint64_t(1) << 32) | (96 / 4));
	for (auto [port, q, cq] : {std::tuple{p1, q1, cq1}, std::tuple{p2, q2, cq2}}) {
		ib_destroy_qp(port, q);
		ib_destroy_cq(port, cq);
	}
}

TEST_F(Qib7322Link, smi_sends_through_its_one_dedicated_buffer) {
	// The open's SMI owns port 1's context 0; its sends use buffer 0xa0 only.
	ib_queue_pair* q = ib_find_qp_qpn(p1, 0);
	ASSERT_NE(q, nullptr);
	ASSERT_EQ(q->type, IB_QPT_SMI);
	a->model->hold_tx = true;
	ib_address_vector av{};
	av.lid = 3;
	av.qpn = 0;
	bytes mad(256, 0); // of no class the peer's agents answer
	ASSERT_EQ(post_payload(p1, q, av, mad), 0);
	// The first send still occupies the only buffer, so the second is refused at once and must not
	// be queued.
	EXPECT_EQ(error_code_of(post_payload(p1, q, av, mad)), unsigned(ENOBUFS));
	a->model->release_tx();
	ASSERT_EQ(a->model->sent.size(), 1u);
	EXPECT_EQ(a->model->pbcs[0] >> 63, 1u); // the SMI's packets go on VL15
	EXPECT_EQ(a->model->bufs.count(0xa0), 1u);
	// The buffer can be used again only after this poll has completed the first send; the next
	// post depends on it.
	ib_poll_cq(p1, q->send.cq);
	ASSERT_EQ(post_payload(p1, q, av, mad), 0);
	EXPECT_EQ(a->model->sent.size(), 2u);
	ib_poll_cq(p1, q->send.cq);
}

TEST_F(Qib7322Link, smi_receive_takes_one_entry_per_poll) {
	ib_queue_pair* smi2 = ib_find_qp_qpn(p2, 0);
	ASSERT_NE(smi2, nullptr);
	bytes mad(256, 0);
	mad[0] = 1, mad[1] = 0x81, mad[2] = 1, mad[3] = 0x7f; // an SMP of a method the SMA ignores
	bytes smp = sim::ud_packet(3, 2, 0, 0, 0, mad.data(), mad.size());
	// Two receive buffers: the third entry arrives once the first poll has refilled.
	ASSERT_TRUE(a->model->receive(smp, 0, 2));
	ASSERT_TRUE(a->model->receive(smp, 0, 2));
	// The driver's own queue state is read here because the SMA sends no answer that the test
	// could count instead. The head is in bytes and moves by 96 per entry.
	auto& recv = *static_cast<qib_recv_work_queue*>(smi2->recv.drv_priv);
	ib_poll_cq(p2, smi2->recv.cq);
	// Two entries are waiting, but one poll takes only the first.
	EXPECT_EQ(recv.head, 96u);
	ASSERT_TRUE(a->model->receive(smp, 0, 2));
	ib_poll_cq(p2, smi2->recv.cq);
	EXPECT_EQ(recv.head, 2u * 96);
	ib_poll_cq(p2, smi2->recv.cq);
	EXPECT_EQ(recv.head, 3u * 96);
	ib_poll_cq(p2, smi2->recv.cq);
	// The queue is empty now, so a further poll must leave the head where it was.
	EXPECT_EQ(recv.head, 3u * 96);
}

TEST_F(Qib7322Link, link_changes_reach_each_port) {
	// Each port has two LED bits, 0 and 1 for port 1, 2 and 3 for port 2. Port 1 is left active,
	// so its 0x3 stays in the values for port 2: 0xb is 0x8 + 0x3. The cases therefore depend on
	// their order.
	const struct {
		unsigned port, state;
		uint8_t port_state;
		uint64_t leds;
	} cases[] = {
		{1, 0, IB_PORT_STATE_DOWN, 0},   {1, 1, IB_PORT_STATE_INIT, 0x2},   {1, 3, IB_PORT_STATE_ACTIVE, 0x3},
		{2, 1, IB_PORT_STATE_INIT, 0xb}, {2, 3, IB_PORT_STATE_ACTIVE, 0xf}, {2, 0, IB_PORT_STATE_DOWN, 0x3},
	};
	for (auto& c : cases) {
		ib_device* ibdev = c.port == 1 ? p1 : p2;
		a->model->set_link(c.port, c.state);
		ib_poll_eq(ibdev);
		EXPECT_EQ(ibdev->port_state, c.port_state) << c.port << c.state;
		EXPECT_EQ(a->model->reg(qib7322_model::EXT_CTRL) & 0xf, c.leds) << c.port << c.state;
		EXPECT_EQ(a->model->reg(qib7322_model::port_reg(c.port, qib7322_model::P_ERR_STATUS)), 0u);
	}
}

TEST_F(Qib7322Link, set_port_info_takes_states_one_to_four_and_reports_a_time_out) {
	ib_mad mad{};
	const struct {
		uint8_t field;
		bool obey;
		unsigned errno_value, state_after;
	} cases[] = {{0x02, true, 0, 1}, {0x24, true, 0, 3}, {0x09, true, EINVAL, 3}, {0x01, false, ETIMEDOUT, 3}};
	for (auto& c : cases) {
		a->model->obey_link_cmd = c.obey;
		mad.bytes[0x60] = c.field;
		EXPECT_EQ(error_code_of(ib_set_port_info(p2, &mad)), c.errno_value) << int(c.field);
		EXPECT_EQ(a->model->link_state[1], c.state_after) << int(c.field);
		// Index 0 is port 1, which the fixture's open brought to link state 3. Commands meant for
		// port 2 must not move it.
		EXPECT_EQ(a->model->link_state[0], 3u) << int(c.field);
	}
}

} // namespace
