// The VIA Rhine driver against a model of the chip: one register file behind an I/O
// and a memory BAR, MII registers with a PHY behind them, linked descriptor rings.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/rhine.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/net/rhine.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 9, 0);
const uint8_t MAC[6] = {0x00, 0x40, 0x63, 0xaa, 0xbb, 0xcc};
const uint8_t PEER[6] = {0x02, 0x00, 0x00, 0x44, 0x55, 0x66};
bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, PEER); }

nic_chip* make_rhine() { return new rhine_model(BDF); }
constexpr unsigned rhine_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
// Eight transmit descriptors, all of them usable. Receive descriptors give the chip
// 1535-byte buffers (control 0x008085ff); the length it reports counts the CRC, which
// may be cut from a frame that fills the buffer.
const nic_chip_kind rhine_kind = {.name = "vt6105",
				  .make = make_rhine,
				  .driver_name = "dlink-530tx",
				  .tx_ring = 8,
				  .link_state = true,
				  .hostile = rhine_hostile,
				  .counted = rhine_hostile,
				  .rx_trailer = 0,
				  .rx_bounds = {rx_len_max(1539, 1535), rx_len_min(18, 14)}};
INSTANTIATE_TEST_SUITE_P(rhine, nic_conformance, ::testing::Values(&rhine_kind), nic_chip_kind_name);

struct rhine_fixture : pci_nic_test<rhine_model> {
	void SetUp() override {
		pci_nic_test::SetUp(); // the chip takes 32-bit addresses
		make(BDF);
		model->set_mac(MAC);
	}
};

// Only the enable bit of its own revision opens the memory window.
TEST_F(rhine_fixture, memory_access_is_enabled_by_the_revision_s_register) {
	for (uint8_t revision : {0x1f, 0x20}) {
		SCOPED_TRACE(revision);
		make(BDF, revision);
		model->set_mac(MAC);
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, MAC, 6), 0);
		EXPECT_EQ(model->regs[0x78] & 0x20, revision == 0x1f ? 0x20 : 0);
		EXPECT_EQ(model->regs[0x7b] & 0x80, revision == 0x1f ? 0 : 0x80);
		EXPECT_EQ(model->reloads, 1u);
		EXPECT_EQ(model->phy[0] & 0x1200, 0x1200); // reset, autonegotiation restarted
		remove();
	}
}

TEST_F(rhine_fixture, failed_transmission_completes_with_an_error_and_the_ring_moves_on) {
	open();
	model->tx_fails = true;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	model->tx_fails = false;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(61, 2))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(model->sent.back(), frame(61, 2));
	EXPECT_EQ(netdev->tx_stats.good, 1u);
}

TEST_F(rhine_fixture, link_with_an_mii_error_is_a_link_error) {
	open();
	model->mii_error = true;
	model->set_link(false);
	netdev_poll(netdev);
	EXPECT_EQ(netdev->link_rc, RHINE_EIO);
	model->mii_error = false;
	model->set_link(true);
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
	model->set_link(false);
	netdev_poll(netdev);
	EXPECT_FALSE(netdev_link_ok(netdev));
	EXPECT_NE(netdev->link_rc, RHINE_EIO);
}

TEST_F(rhine_fixture, receive_overflow_drains_the_ring_and_counts) {
	open();
	for (unsigned i = 0; i < RHINE_RX_COUNT; i++)
		ASSERT_TRUE(model->receive(frame(60, uint8_t(i))));
	EXPECT_FALSE(model->receive(frame(60, 9))); // no descriptor: overflow
	model->regs[0x0c] = 0;                      // only the overflow bit
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), RHINE_RX_COUNT);
	EXPECT_EQ(netdev->rx_stats.bad, 1u);
}

TEST_F(rhine_fixture, auto_polling_that_never_starts_fails_open) {
	ASSERT_EQ(probe(), 0);
	model->autopoll_stuck = true;
	EXPECT_EQ(netdev_open(netdev), RHINE_ETIMEDOUT);
	model->autopoll_stuck = false;
	model->regs[0x71] |= 0x20;
	ASSERT_EQ(netdev_open(netdev), 0);
}

TEST_F(rhine_fixture, a_missing_window_is_refused) {
	model->fn.set_bar(1, 0, 0x100);
	EXPECT_EQ(probe(), RHINE_ENODEV);
	EXPECT_EQ(model->resets(), 0u);
}

} // namespace
