// The ThunderLAN driver against the adapter model: the EEPROM without acknowledge, the
// PHY scan and the choice of PHY, the unmanaged OC-2325, bounded waits without a cable,
// the receive lengths it trusts, a busy transmit list, and the conformance suite.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include "tests/platform/models/tlan.h"
#include "tests/platform/nic_fixture.h"
#include "tests/unit/drivers/net/legacy_pci_test.h"
#include "drivers/net/tlan.h"

using namespace tarn;
using namespace tarn::test;

namespace {

using tlan_chip = static_area_mapped<tlan_model, tlan_dma_area>;

nic_chip* make_tlan() { return new tlan_chip; }
// One frame at a time, no link state; impossible lengths are counted. The frames the
// wrapper takes are those of the link: 14 to 1514 bytes.
const nic_chip_kind tlan_kind = {.name = "tlan",
				 .make = make_tlan,
				 .driver_name = "netel100",
				 .tx_ring = 0,
				 .link_state = false,
				 .hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
				 .counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
				 .rx_trailer = 0,
				 .rx_bounds = {rx_len_max(1514, 1514), rx_len_min(14, 14)}};
INSTANTIATE_TEST_SUITE_P(tlan, nic_conformance, ::testing::Values(&tlan_kind), nic_chip_kind_name);

constexpr unsigned DIO_NET_MASK = 0x03, DIO_CONFIG = 0x04, DIO_LED = 0x44;

struct TlanChip : pci_nic_test<tlan_chip> {
	void SetUp() override {
		pci_nic_test::SetUp();
		test_console::reset();
		make();
	}
	bool console_has(const char* text) const { return legacy_console().find(text) != std::string::npos; }
	bool wrote(unsigned phy, unsigned reg) {
		for (auto& f : model->mii_frames())
			if (f.write && f.phy == phy && f.reg == reg)
				return true;
		return false;
	}
};

// No acknowledge to the device address: code 1, and the address stays zero.
TEST_F(TlanChip, EepromWithoutAcknowledge) {
	model->eeprom_absent = true;
	ASSERT_EQ(probe(), 0);
	EXPECT_TRUE(console_has("TLAN: netel100: Error reading MAC from eeprom: 1\n"));
	const uint8_t zero[6] = {};
	EXPECT_EQ(memcmp(netdev->hw_addr, zero, 6), 0);
}

// The PHY the board uses decides the network mask and configuration; a board flagged to
// fall back to its internal PHY does so when only 10 Mbit/s is agreed.
TEST_F(TlanChip, PhyChoice) {
	const struct {
		uint16_t device;
		bool external;
		uint16_t partner; // the external PHY's link partner
		uint8_t mask;
		bool internal_config;
	} cases[] = {
		{0xae32, false, 0x45e1, 0xb0, true}, // internal only
		{0xae32, true, 0x45e1, 0x30, false}, // external in use
		{0x0013, true, 0x45e1, 0x30, false}, // OC-2183, 100 Mbit/s agreed
		{0x0013, true, 0x0021, 0xb0, true},  // OC-2183, 10 half only: the internal PHY
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.device);
		make(uint16_t(c.device == 0x0013 ? 0x108d : 0x0e11), c.device);
		if (c.external)
			model->add_phy(1).regs[5] = c.partner;
		test_console::reset();
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(model->dio[DIO_NET_MASK], c.mask);
		EXPECT_EQ(bool(model->dio[DIO_CONFIG] & 0x80), c.internal_config);
		EXPECT_EQ(console_has("PHY found at 1 "), c.external);
		EXPECT_TRUE(console_has("PHY found at 1F "));
		EXPECT_EQ(model->dio[DIO_LED], 1);
		remove();
	}
	// The fallback brought the internal PHY up after the external one.
	EXPECT_TRUE(wrote(1, 4));
	EXPECT_TRUE(wrote(31, 4));
}

// The OC-2325's PHY is unmanaged: no management frame at all, and it counts as linked.
TEST_F(TlanChip, UnmanagedOc2325) {
	make(0x108d, 0x0012, 0xf8);
	test_console::reset();
	open();
	EXPECT_TRUE(model->mii_frames().empty());
	EXPECT_EQ(model->dio[DIO_LED], 1);
	EXPECT_EQ(model->dio[DIO_NET_MASK], 0x30);
	EXPECT_EQ(netdev->hw_addr[0], 0x00);
	EXPECT_EQ(netdev->hw_addr[5], 0x56);
	ASSERT_TRUE(model->receive(nic_frame(60, 1, netdev->hw_addr)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

// No cable, or no PHY at all: the probe gives up waiting in bounded time; without a
// cable a frame is refused while the PHY is not online.
TEST_F(TlanChip, NoLinkIsBounded) {
	for (bool no_phy : {false, true}) {
		SCOPED_TRACE(no_phy);
		make();
		if (no_phy)
			model->phys.clear();
		else
			model->set_link(false);
		test_console::reset();
		unsigned long start = currticks();
		ASSERT_EQ(probe(), 0);
		EXPECT_LT(currticks() - start, 60 * TICKS_PER_SEC);
		if (no_phy) {
			EXPECT_TRUE(console_has("TLAN:  Cannot initialize device, no PHY was found!\n"));
		} else {
			EXPECT_TRUE(console_has("TLAN:  Giving autonegotiation more time.\n"));
			ASSERT_EQ(netdev_open(netdev), 0);
			ASSERT_EQ(netdev_tx(netdev, iob_of(nic_frame(60, 1, netdev->hw_addr))), 0);
			EXPECT_TRUE(model->sent.empty());
			EXPECT_TRUE(console_has("PHY is not ready\n"));
		}
		remove();
	}
}

// The frame size from the list must hold a header and fit the wrapper's buffer.
TEST_F(TlanChip, ReceiveLengthIsChecked) {
	const struct {
		long size;
		long delivered; // -1: dropped and counted
	} cases[] = {{60, 60},     {14, 14},   {13, -1},   {3, -1},     {0, -1},
		     {1514, 1514}, {1515, -1}, {1600, -1}, {0xffff, -1}};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases), [&](const auto& c) {
		return model->receive_frame(nic_frame(1514, 0x5a, netdev->hw_addr), c.size);
	});
}

// Both lists held by the chip: a third frame is dropped with the busy message and the
// lists are left as they are; once the chip lets go, both frames leave and the next
// transmit finds its list again.
TEST_F(TlanChip, BusyTransmitLeavesTheList) {
	open();
	model->hold_tx(true);
	for (uint8_t fill : {1, 2, 3})
		ASSERT_EQ(netdev_tx(netdev, iob_of(nic_frame(60, fill, netdev->hw_addr))), 0);
	EXPECT_TRUE(console_has("is busy (Head="));
	EXPECT_TRUE(console_has("TX Time Out"));
	model->hold_tx(false);
	ASSERT_EQ(model->sent.size(), 2u);
	EXPECT_EQ(model->sent[0][20], 1);
	EXPECT_EQ(model->sent[1][20], 2);
	ASSERT_EQ(netdev_tx(netdev, iob_of(nic_frame(60, 4, netdev->hw_addr))), 0);
	ASSERT_EQ(model->sent.size(), 3u);
	EXPECT_EQ(model->sent[2][20], 4);
}

} // namespace
