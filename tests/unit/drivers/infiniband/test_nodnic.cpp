// The Connect-IB family's NODNIC mode against the adapter model: probe and remove, the
// Ethernet ports through the NIC suite, and the port and device layers' own cases.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/mlx_nodnic.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/infiniband/nodnic/nodnic_hca.h"
#include "tests/platform/virtual_clock.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 10, 0);

nic_chip* make_nodnic() { return new mlx_nodnic_model(BDF); }

// The PCI device's record is the NODNIC layer's; the first port's net device is the
// suite's.
net_device* first_port(pci_device* pci) { return pci_priv<nodnic_hca>(pci)->port[0].netdev; }

pci_device_holder* suite_pci;
int nodnic_bus_probe(nic_chip* chip, net_device** found) {
	static std::unique_ptr<pci_device_holder> holder;
	holder = std::make_unique<pci_device_holder>(chip->busdevfn);
	suite_pci = holder.get();
	int rc = pci_bus_probe(&suite_pci->pci);
	*found = rc == 0 ? first_port(&suite_pci->pci) : nullptr;
	return rc;
}
void nodnic_bus_remove(nic_chip*, net_device*) { pci_remove(&suite_pci->pci); }

constexpr unsigned nodnic_hostile =
	RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS | RX_UNKNOWN_BUFFER;
const nic_chip_kind nodnic_kind = {
	.name = "connectx4_nodnic",
	.make = make_nodnic,
	.driver_name = "ConnectX-4",
	.tx_ring = 64,
	.link_state = false, // link loss is not looked for while open
	.hostile = nodnic_hostile,
	.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.rx_trailer = 0,
	.bus_probe = nodnic_bus_probe,
	.bus_remove = nodnic_bus_remove,
	.no_reset_at_probe = false,
	// Receive WQEs of 2048 bytes; a frame holds at least its Ethernet header.
	.rx_bounds = {rx_len_max(2048, 2048), rx_len_min(14, 14)},
};
INSTANTIATE_TEST_SUITE_P(connectx4_nodnic, nic_conformance, ::testing::Values(&nodnic_kind), nic_chip_kind_name);

} // namespace

namespace {

struct nodnic_fixture : pci_nic_test<mlx_nodnic_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	int bus_probe(net_device** found) override {
		int rc = pci_bus_probe(pci);
		*found = rc == 0 ? first_port(pci) : nullptr;
		return rc;
	}
	nodnic_hca* record() { return pci_priv<nodnic_hca>(pci); }
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, mlx_nodnic_model::MAC); }
};

TEST_F(nodnic_fixture, ports_by_count_and_type) {
	ASSERT_EQ(probe(), 0);
	ASSERT_NE(record()->port[1].netdev, nullptr);
	EXPECT_EQ(record()->port_mask, 3);
	EXPECT_EQ(record()->port[1].netdev->hw_addr[5], mlx_nodnic_model::MAC[5] + 1);
	EXPECT_EQ(model->port_mtu.size(), 1u) << "only port 1 gets its MTU";
	EXPECT_EQ(model->port_mtu[1], 1522u);
	EXPECT_EQ(std::count(model->icmd_opcodes.begin(), model->icmd_opcodes.end(), 0x9003), 2);
	remove();
	EXPECT_FALSE(model->interface_on);
	EXPECT_EQ(model->semaphore, 0u);

	make(BDF).first_word &= ~1u; // one port
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(record()->port_mask, 1);
	EXPECT_EQ(record()->port[1].netdev, nullptr);
	remove();

	// A port in InfiniBand mode is refused: nothing stays registered, the interface is off.
	make(BDF).pw(1, 0x00) &= ~(1u << 4);
	EXPECT_EQ(probe(), make_error(ENOTSUP, NODNIC_HCA_OBJECT));
	EXPECT_EQ(pci->priv, nullptr);
	EXPECT_EQ(find_netdev("net0"), nullptr);
	EXPECT_FALSE(model->interface_on);
	// An adapter without the NODNIC interface is driven through its command queue
	// (test_connectib.cpp).
}

// The remove knows the mode from probe: it never waits on the gateway semaphore its own
// context holds.
TEST_F(nodnic_fixture, remove_does_not_ask_the_adapter_again) {
	ASSERT_EQ(probe(), 0);
	unsigned long long before = virtual_clock_usecs();
	remove();
	EXPECT_LT(virtual_clock_usecs() - before, 2000000ull);
	EXPECT_EQ(model->disables, 1u);
}

// A doorbell that cannot be rung leaves nothing of the frame in the ring.
TEST_F(nodnic_fixture, failed_doorbell_rolls_the_post_back) {
	open();
	model->fn.fail_all = true;
	EXPECT_NE(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	model->fn.fail_all = false;
	EXPECT_EQ(nic_tx_queued(netdev), 0u);
	for (uint8_t i = 0; i < 64; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, i))), 0) << unsigned(i);
	netdev_poll(netdev);
	ASSERT_EQ(model->sent.size(), 64u);
	EXPECT_EQ(model->sent[0], frame(60, 0));
}

TEST_F(nodnic_fixture, uar_doorbells_alternate_and_arm_the_cq) {
	model->support_word = 1u << 31 | 1u << 29 | 1u << 27; // receive record, UAR send, CQ record
	open();
	EXPECT_NE(record()->device.uar, nullptr);
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(18 + i, i))), 0);
	netdev_poll(netdev);
	ASSERT_EQ(model->sent.size(), 3u);
	EXPECT_EQ(model->sent[0], frame(18, 0)) << "a frame of 18 bytes is all inline";
	EXPECT_EQ(model->sent[2], frame(20, 2));
	uint64_t uar = uint64_t(mlx_nodnic_model::UAR_PAGE_OFFSET) << 12;
	ASSERT_EQ(model->uar_writes.size(), 3u);
	EXPECT_EQ(model->uar_writes[0].first, uar + 0x800);
	EXPECT_EQ(model->uar_writes[1].first, uar + 0x900);
	EXPECT_EQ(model->uar_writes[2].first, uar + 0x800);
	// Receives come through the receive doorbell record.
	ASSERT_TRUE(model->receive(frame(60, 7)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);

	netdev_irq(netdev, 1);
	ASSERT_EQ(model->uar_writes.size(), 4u);
	EXPECT_EQ(model->uar_writes[3].first, uar + 0x20);
	uint64_t arm = model->uar_writes[3].second;
	EXPECT_EQ(__builtin_bswap32(uint32_t(arm >> 32)), mlx_nodnic_model::CQN[0]);
	EXPECT_EQ(__builtin_bswap32(uint32_t(arm)) & 0xffffff, 4u) << "consumer index after four completions";
}

TEST_F(nodnic_fixture, irq_without_uar_arms_through_the_port_block) {
	model->support_word = 1u << 27; // CQ record, but no UAR page
	open();
	EXPECT_EQ(record()->device.uar, nullptr);
	ASSERT_TRUE(model->receive(frame(60, 7)));
	netdev_poll(netdev);
	netdev_irq(netdev, 1);
	EXPECT_TRUE(model->uar_writes.empty());
	EXPECT_EQ(model->pw(0, 0x78) >> 8, 1u);
	netdev_close(netdev);
	netdev_irq(netdev, 0);
	EXPECT_GE(model->irq_off_writes, 1u) << "interrupts go off even when closed";
}

TEST_F(nodnic_fixture, port_layer_fields_filters_and_queues) {
	open();
	nodnic_port* port = &record()->port[0].port;
	EXPECT_EQ(nodnic_port_set(port, NODNIC_FIELD_MAC_FILTERS, 0x20), MLX_INVALID_PARAMETER);
	uint8_t macs[6][8] = {};
	for (unsigned i = 0; i < 6; i++)
		macs[i][0] = 0x01, macs[i][5] = uint8_t(i + 1);
	for (unsigned i = 0; i < 5; i++)
		ASSERT_EQ(nodnic_port_add_mac_filter(port, macs[i]), MLX_SUCCESS) << i;
	EXPECT_EQ(model->pw(0, 0x04) & 0x1f, 0x1fu);
	EXPECT_EQ(nodnic_port_add_mac_filter(port, macs[0]), MLX_FAILED) << "the same value twice";
	EXPECT_EQ(nodnic_port_add_mac_filter(port, macs[5]), MLX_FAILED) << "a sixth value";
	EXPECT_EQ(nodnic_port_remove_mac_filter(port, macs[2]), MLX_SUCCESS);
	EXPECT_EQ(model->pw(0, 0x04) & 0x1f, 0x1bu);
	EXPECT_EQ(nodnic_port_remove_mac_filter(port, macs[2]), MLX_FAILED);

	nodnic_port_qp* qp = nullptr;
	EXPECT_EQ(nodnic_port_create_qp(port, 2, 4096, 64, 4096, 64, &qp), MLX_INVALID_PARAMETER);
	EXPECT_EQ(qp, nullptr);
	EXPECT_EQ(nodnic_port_create_qp(port, 4, 65537, 64, 4096, 64, &qp), MLX_INVALID_PARAMETER);
}

// A receive completion naming the send queue is a stray: dropped and counted.
TEST_F(nodnic_fixture, a_completion_for_another_queue_is_a_stray) {
	open();
	unsigned stray = record()->port[0].ibdev->stray_completions;
	ASSERT_TRUE(model->inject_rx(0, frame(60, 1), -1, false, mlx_nodnic_model::SEND_QPN[0]));
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(record()->port[0].ibdev->stray_completions, stray + 1);
}

// The doorbells an adapter may offer: registers, the receive doorbell record, the UAR
// send records.
const struct {
	const char* what;
	uint32_t support;
} doorbell_modes[] = {
	{"doorbell registers", 0},
	{"receive doorbell record", 1u << 31},
	{"UAR send doorbell records", 1u << 29},
};

// An error completion fails the one buffer it names, not the port: whichever doorbells
// the adapter offers, a send held across it completes and later frames still go out and
// come in.
TEST_F(nodnic_fixture, an_error_completion_fails_only_its_buffer) {
	for (const auto& m : doorbell_modes) {
		remove(); // the old adapter goes before the new one takes its place
		make(BDF).support_word = m.support;
		open();
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), 0) << m.what;
		model->hold_tx(true);
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 3))), 0) << m.what;
		ASSERT_TRUE(model->inject_rx(0, frame(60, 4), -1, true)) << m.what;
		netdev_poll(netdev);
		EXPECT_EQ(nic_error_count(netdev->rx_stats, EIO_NODNIC), 1u) << m.what;
		EXPECT_EQ(netdev->tx_stats.bad, 0u) << m.what << ": the held send is not the error's";
		EXPECT_EQ(nic_tx_queued(netdev), 1u) << m.what;
		model->hold_tx(false);
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 5))), 0) << m.what;
		ASSERT_TRUE(model->receive(frame(70, 6))) << m.what;
		netdev_poll(netdev);
		EXPECT_EQ(model->sent, (std::vector<bytes>{frame(60, 2), frame(60, 3), frame(60, 5)})) << m.what;
		EXPECT_EQ(nic_tx_queued(netdev), 0u) << m.what;
		EXPECT_EQ(netdev->tx_stats.good, 3u) << m.what;
		EXPECT_EQ(received(), std::vector<bytes>{frame(70, 6)}) << m.what;
	}
}

// An error entry of the send queue's number fails the oldest send, not a receive: its
// slot is free again, so the whole ring takes frames afterwards, and close does not wait
// for it.
TEST_F(nodnic_fixture, a_failed_send_gives_its_slot_back) {
	for (const auto& m : doorbell_modes) {
		remove();
		make(BDF).support_word = m.support;
		open();
		model->tx_errors = 1;
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0) << m.what;
		netdev_poll(netdev);
		EXPECT_TRUE(model->sent.empty()) << m.what;
		EXPECT_EQ(nic_error_count(netdev->tx_stats, EIO_NODNIC), 1u) << m.what;
		EXPECT_EQ(nic_tx_queued(netdev), 0u) << m.what;
		EXPECT_EQ(netdev->rx_stats.bad, 0u) << m.what << ": no receive failed in its place";
		// Every slot of the ring, the failed one's included, takes a frame.
		model->hold_tx(true);
		std::vector<bytes> out;
		for (uint8_t i = 0; i < 64; i++) {
			out.push_back(frame(60, uint8_t(0x10 + i)));
			ASSERT_EQ(netdev_tx(netdev, iob_of(out.back())), 0) << m.what << " " << unsigned(i);
		}
		model->hold_tx(false);
		netdev_poll(netdev);
		EXPECT_EQ(model->sent, out) << m.what;
		EXPECT_EQ(netdev->tx_stats.good, 64u) << m.what;
		ASSERT_TRUE(model->receive(frame(70, 2))) << m.what;
		netdev_poll(netdev);
		EXPECT_EQ(received(), std::vector<bytes>{frame(70, 2)}) << m.what;
		model->tx_errors = 1;
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 3))), 0) << m.what;
		unsigned long long before = virtual_clock_usecs();
		netdev_close(netdev);
		EXPECT_LT(virtual_clock_usecs() - before, 1000000ull) << m.what << ": close drains at once";
		EXPECT_EQ(nic_error_count(netdev->tx_stats, EIO_NODNIC), 2u) << m.what;
	}
}

// After a completion, in order or naming a later WQE than the oldest posted (which then
// takes that slot), an error fails the oldest buffer still posted, not the first slot
// nor the one just refilled, and the ring goes on receiving round and round.
TEST_F(nodnic_fixture, an_error_after_a_completion_fails_the_oldest_buffer) {
	for (uint32_t skew : {0u, 1u}) {
		remove();
		make(BDF);
		open();
		unsigned stray = record()->port[0].ibdev->stray_completions;
		model->rx_counter_skew = skew;
		ASSERT_TRUE(model->receive(frame(60, 1))) << skew;
		model->rx_counter_skew = 0;
		netdev_poll(netdev);
		received(); // a skewed entry hands up a buffer the frame was not written to
		ASSERT_TRUE(model->inject_rx(0, frame(60, 2), -1, true)) << skew;
		netdev_poll(netdev);
		EXPECT_EQ(nic_error_count(netdev->rx_stats, EIO_NODNIC), 1u) << skew << ": the oldest buffer failed";
		EXPECT_EQ(record()->port[0].ibdev->stray_completions, stray) << skew;
		for (uint8_t i = 0; i < 140; i++) {
			ASSERT_TRUE(model->receive(frame(60, uint8_t(0x20 + i)))) << skew << " " << unsigned(i);
			netdev_poll(netdev);
			ASSERT_EQ(received(), std::vector<bytes>{frame(60, uint8_t(0x20 + i))})
				<< skew << " " << unsigned(i);
		}
	}
}

// The receive doorbell tells the adapter exactly how many buffers are posted, through
// the register or the record: the ring's 64 take 64 frames before a poll, a 65th finds
// none, and every frame arrives intact.
TEST_F(nodnic_fixture, receive_doorbell_names_every_posted_buffer) {
	for (uint32_t support : {0u, 1u << 31}) {
		remove();
		make(BDF).support_word = support;
		open();
		std::vector<bytes> sent;
		for (uint8_t i = 0; i < 64; i++) {
			sent.push_back(frame(60 + i, i));
			ASSERT_TRUE(model->receive(sent.back())) << support << " " << unsigned(i);
		}
		EXPECT_FALSE(model->receive(frame(60, 0xee))) << support;
		netdev_poll(netdev);
		EXPECT_EQ(received(), sent) << support;
		// The refilled ring takes the next frame.
		ASSERT_TRUE(model->receive(frame(61, 0x77))) << support;
		netdev_poll(netdev);
		EXPECT_EQ(received(), std::vector<bytes>{frame(61, 0x77)}) << support;
	}
}

} // namespace

namespace {

// The link is read at open and looked for again by each poll until it is up.
TEST_F(nodnic_fixture, link_up_reaches_the_stack_from_poll) {
	model->set_port_link(0, false);
	open();
	EXPECT_FALSE(netdev_link_ok(netdev));
	netdev_poll(netdev);
	EXPECT_FALSE(netdev_link_ok(netdev));
	model->set_port_link(0, true);
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
}

} // namespace

namespace {

// The send doorbell belongs to the queue pair: one made without a doorbell record
// rings the register even after an earlier one of the port had a record.
TEST_F(nodnic_fixture, send_doorbell_is_chosen_per_queue_pair) {
	model->support_word = 1u << 29; // UAR send doorbells
	open();
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(model->pw(0, 0x88), 0u) << "the record, not the register";
	netdev_close(netdev);
	record()->device.uar_offset = 0; // the next queue pair gets no record
	ASSERT_EQ(netdev_open(netdev), 0);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(model->pw(0, 0x88), 1u << 8);
	ASSERT_EQ(model->sent.size(), 2u);
	EXPECT_EQ(model->sent[1], frame(60, 2));
}

} // namespace
