// The VIA Velocity driver against a model of the controller: receive descriptors
// announced in groups of four, 64-byte transmit descriptors, and an MII engine that
// must not be polling while the driver talks to the PHY.
#include <gtest/gtest.h>
#include <string.h>
#include <algorithm>
#include <vector>
#include "tests/platform/models/velocity.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/net/velocity.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 10, 0);
const uint8_t MAC[6] = {0x00, 0x40, 0x63, 0x01, 0x02, 0x03};
const uint8_t PEER[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, PEER); }

nic_chip* make_velocity() { return new velocity_model(BDF); }
constexpr unsigned velocity_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
// Eight transmit descriptors, all usable. Receive descriptors give the chip 1535-byte
// buffers (0x85ff0000); the length it reports counts the CRC, which may be cut from a
// frame that fills the buffer.
const nic_chip_kind velocity_kind = {.name = "vt6122",
				     .make = make_velocity,
				     .driver_name = "vt6122",
				     .tx_ring = 8,
				     .link_state = true,
				     .hostile = velocity_hostile,
				     .counted = velocity_hostile,
				     .rx_trailer = 0,
				     .rx_bounds = {rx_len_max(1539, 1535), rx_len_min(18, 14)}};
INSTANTIATE_TEST_SUITE_P(velocity, nic_conformance, ::testing::Values(&velocity_kind), nic_chip_kind_name);

struct velocity_fixture : pci_nic_test<velocity_model> {
	void SetUp() override {
		pci_nic_test::SetUp(); // the controller takes 32-bit addresses
		make(BDF);
		model->set_mac(MAC);
	}
};

TEST_F(velocity_fixture, probe_talks_to_the_phy_only_with_polling_stopped) {
	ASSERT_EQ(probe(), 0);
	EXPECT_GT(model->mii_accesses, 0u);
	EXPECT_EQ(model->polling_accesses, 0u);
	EXPECT_TRUE(model->polling()); // restarted after the last access
	EXPECT_EQ(model->phy[9] & 0x0300, 0x0300);
	EXPECT_EQ(model->phy[0] & 0x0040, 0x0040);
}

// An access that never finishes still leaves the controller polling again.
TEST_F(velocity_fixture, polling_restarts_after_an_access_that_timed_out) {
	model->mii_stuck = true;
	EXPECT_EQ(probe(), VELOCITY_ETIMEDOUT);
	auto& w = model->miicr_writes;
	auto command = std::find_if(w.begin(), w.end(), [](uint8_t v) { return v & 0x60; });
	ASSERT_NE(command, w.end());
	ASSERT_NE(command + 1, w.end());
	EXPECT_EQ(command[1], 0x80);
}

// After two frames the refill fills two slots of a group still half with the
// controller: none of them is handed over, and none is taken as a frame, until the
// group is whole again.
TEST_F(velocity_fixture, receive_takes_only_descriptors_handed_over) {
	open();
	std::vector<bytes> in;
	for (unsigned i = 0; i < 2; i++) {
		in.push_back(frame(60 + i, uint8_t(i)));
		ASSERT_TRUE(model->receive(in.back()));
	}
	netdev_poll(netdev);
	EXPECT_EQ(received(), in);
	in.clear();
	// Six more fill the rest of the ring; the two refilled slots are not the chip's yet.
	for (unsigned i = 0; i < 6; i++) {
		in.push_back(frame(70 + i, uint8_t(0x10 + i)));
		ASSERT_TRUE(model->receive(in.back())) << i;
	}
	EXPECT_FALSE(model->receive(frame(80, 0x20)));
	netdev_poll(netdev);
	EXPECT_EQ(received(), in);
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
	// Now both groups are whole and the ring runs on.
	for (unsigned i = 0; i < 12; i++) {
		bytes f = frame(90 + i, uint8_t(0x30 + i));
		ASSERT_TRUE(model->receive(f)) << i;
		netdev_poll(netdev);
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		EXPECT_EQ(got[0], f);
	}
}

TEST_F(velocity_fixture, failed_transmission_completes_with_an_error) {
	open();
	model->tx_fails = true;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.bad, 2u);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

TEST_F(velocity_fixture, irq_sets_and_clears_the_interrupt_enable) {
	open();
	netdev_irq(netdev, 1);
	EXPECT_EQ(model->regs[0x0b] & 0x02, 0x02);
	netdev_irq(netdev, 0);
	EXPECT_EQ(model->regs[0x0b] & 0x02, 0);
}

} // namespace
