// The ENA driver against a model of the device: an admin engine with ids and phase,
// queues it creates in host memory, and completion queues it may make shorter.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/ena.h"
#include "tests/platform/nic_fixture.h"
#include "core/errno.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 9, 0);
constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0x68);

nic_chip* make_ena() { return new ena_model(BDF); }
constexpr unsigned ena_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER;
// Receive buffers as long as the device's largest frame, 1514 bytes as the model
// answers it.
const nic_chip_kind ena_kind = {.name = "ena",
				.make = make_ena,
				.driver_name = "ena-vf",
				.tx_ring = 16,
				.link_state = false,
				.hostile = ena_hostile,
				.counted = ena_hostile,
				.rx_trailer = 0,
				.rx_bounds = {rx_len_max(1514, 1514), rx_len_min(14, 14)}};
INSTANTIATE_TEST_SUITE_P(ena, nic_conformance, ::testing::Values(&ena_kind), nic_chip_kind_name);

struct ena_fixture : pci_nic_test<ena_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, ena_model::MAC); }
	// Sends `n` frames, one poll after each.
	void send(unsigned n) {
		for (unsigned i = 0; i < n; i++) {
			ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0) << i;
			netdev_poll(netdev);
		}
	}
};

TEST_F(ena_fixture, probe_takes_address_and_frame_size_from_the_device) {
	model->max_frame = 9216;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(netdev->mtu, 9202u);
	EXPECT_EQ(netdev->max_pkt_len, 9216u);
	EXPECT_TRUE(netdev_link_ok(netdev));
	EXPECT_EQ(model->opcodes, (std::vector<uint8_t>{8}));
}

// Admin failures: the device's status, a response for another request, and a feature
// answer no buffer can hold. Each probe failure leaves nothing behind.
TEST_F(ena_fixture, admin_errors_fail_probe_cleanly) {
	model->fail_opcode = 8;
	EXPECT_EQ(probe(), make_error(EIO, OBJECT));
	make(BDF).wrong_id = true;
	EXPECT_EQ(probe(), make_error(EILSEQ, OBJECT));
	make(BDF).max_frame = 13;
	EXPECT_EQ(error_code_of(probe()), EINVAL);
	EXPECT_EQ(pci->priv, nullptr);
	EXPECT_GE(model->resets(), 2u);
}

// A mismatched id still consumes the response: the next command lines up again.
TEST_F(ena_fixture, admin_consumer_advances_past_a_mismatched_id) {
	ASSERT_EQ(probe(), 0);
	model->wrong_id = true;
	EXPECT_EQ(netdev_open(netdev), make_error(EILSEQ, OBJECT));
	ASSERT_EQ(netdev_open(netdev), 0);
	send(3);
	EXPECT_EQ(model->sent.size(), 3u);
}

// Seventeen transmits: the ring takes sixteen, and after a completion pass the next
// entry (index 0) carries phase 0.
TEST_F(ena_fixture, transmit_phase_flips_after_sixteen) {
	open();
	model->hold_tx(true);
	for (uint8_t i = 0; i < 16; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, i))), 0);
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 16))), make_error(ENOBUFS, OBJECT));
	model->hold_tx(false);
	netdev_poll(netdev);
	send(2);
	ASSERT_EQ(model->tx_phases.size(), 18u);
	EXPECT_EQ(model->tx_phases[15], 1);
	EXPECT_EQ(model->tx_phases[16], 0);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

// A transmit completion queue of four entries is walked with its own count.
TEST_F(ena_fixture, short_transmit_completion_queue_is_walked_by_its_count) {
	model->cq_actual[0] = 4;
	open();
	send(11);
	EXPECT_EQ(model->sent.size(), 11u);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

// Queues the driver cannot follow refuse open, and leave no queue on the device.
TEST_F(ena_fixture, unusable_queues_refuse_open) {
	ASSERT_EQ(probe(), 0);
	model->cq_actual[1] = 8; // receive buffers are indexed by sixteen
	EXPECT_EQ(netdev_open(netdev), make_error(ENOTSUP, OBJECT));
	model->cq_actual[1] = 0;
	model->cq_actual[0] = 32; // more than the ring holds
	EXPECT_EQ(netdev_open(netdev), make_error(ENOTSUP, OBJECT));
	model->cq_actual[0] = 0;
	model->bad_doorbell = ena_model::BAR_SIZE;
	EXPECT_EQ(error_code_of(netdev_open(netdev)), EINVAL);
	for (unsigned i = 0; i < 2; i++)
		EXPECT_FALSE(model->sqs[i].live || model->cqs[i].live) << i;
	model->bad_doorbell = 0;
	EXPECT_EQ(netdev_open(netdev), 0);
}

} // namespace
