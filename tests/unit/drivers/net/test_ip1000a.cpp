// The IP1000A driver against a model of the controller: descriptor lists with their
// done bits, the EEPROM word register, and an MDIO PHY on the PHY control lines.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/ip1000a.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/net/ip1000a.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 8, 0);
const uint8_t MAC[6] = {0x00, 0x0b, 0xad, 0x01, 0x02, 0x03};

nic_chip* make_ip1000a() { return new ip1000a_model(BDF); }
constexpr unsigned icplus_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
// Four transmit descriptors, all usable; each receive fragment gives the chip 1514 bytes.
const nic_chip_kind icplus_kind = {.name = "ip1000a",
				   .make = make_ip1000a,
				   .driver_name = "ip1000a",
				   .tx_ring = 4,
				   .link_state = true,
				   .hostile = icplus_hostile,
				   .counted = icplus_hostile,
				   .rx_trailer = 0,
				   .rx_bounds = {rx_len_max(1514, 1514), rx_len_min(14, 14)}};
INSTANTIATE_TEST_SUITE_P(icplus, nic_conformance, ::testing::Values(&icplus_kind), nic_chip_kind_name);

struct icplus_fixture : pci_nic_test<ip1000a_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF, 5u);
		model->set_mac(MAC);
	}
	bool phy_written(unsigned reg) {
		for (auto& f : model->phy.frames)
			if (f.write && f.reg == reg && f.phy == model->phy.address)
				return true;
		return false;
	}
};

// The PHY is found at its address; only a gigabit PHY gets 1000 Mb/s advertised before
// its reset.
TEST_F(icplus_fixture, probe_finds_the_phy_and_advertises_gigabit_only_when_present) {
	for (bool gigabit : {true, false}) {
		SCOPED_TRACE(gigabit);
		make(BDF, 5u);
		model->set_mac(MAC);
		model->gigabit_phy = gigabit;
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, MAC, 6), 0);
		EXPECT_EQ(phy_written(ICPLUS_MII_GBCR), gigabit);
		if (gigabit) {
			EXPECT_EQ(model->phy.regs[ICPLUS_MII_GBCR], ICPLUS_MII_GBCR_1000FULL);
		}
		EXPECT_TRUE(phy_written(0)); // the reset
		EXPECT_EQ(model->phy.contention, 0u);
		remove();
	}
}

TEST_F(icplus_fixture, no_phy_fails_the_probe) {
	model->phy.address = 32; // answers nowhere
	EXPECT_NE(probe(), 0);
	EXPECT_EQ(pci->priv, nullptr);
}

TEST_F(icplus_fixture, link_event_alone_reports_the_link_and_refills) {
	open();
	ASSERT_TRUE(model->receive(nic_frame(60, 1, MAC)));
	// Only the link bit: the frame waits, the link is reported.
	uint16_t keep = model->int_status();
	model->regs[0x5e] = 0, model->regs[0x5f] = 0;
	model->set_link(false);
	netdev_poll(netdev);
	EXPECT_FALSE(netdev_link_ok(netdev));
	EXPECT_TRUE(received().empty());
	model->raise(keep);
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

TEST_F(icplus_fixture, transmit_status_is_popped_once_per_completion_poll) {
	open();
	ASSERT_EQ(netdev_tx(netdev, iob_of(nic_frame(60, 2, MAC))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(model->tx_status_pops, 1u);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

TEST_F(icplus_fixture, reset_that_never_ends_fails_the_probe) {
	model->reset_stuck = true;
	EXPECT_EQ(probe(), ICPLUS_ETIMEDOUT);
}

} // namespace
