// The nForce driver against a register-level model of the controller: the PHY behind
// MII registers, the station address in either order, and both descriptor rings.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/nforce.h"
#include "tests/platform/nic_fixture.h"
#include "core/errno.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Puts two generations of the controller through the shared conformance suite, then tests address
// order, PHY scan, register window, padding, polling and link speed one by one. make() builds a
// model from a device id and an address order, and a test changes its registers, BARs or PHY
// before probe() or open(), where the driver reads them. Results are read back from the model's
// registers, its log of PHY reads and the descriptors it shares with the driver.
constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 10, 0);
constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0x3a);

// The first generation stores the address reversed; the MCP79 in natural order.
nic_chip* make_nforce() { return new nforce_model(BDF, 0x01c3, false); }
nic_chip* make_mcp79() { return new nforce_model(BDF, 0x0ab0, true); }
constexpr unsigned nforce_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
// Thirty-two transmit descriptors; each receive descriptor gives the chip 1578 bytes.
constexpr nic_chip_kind nforce_kind_of(const char* name, nic_chip* (*make)(), const char* driver) {
	// Both generations differ here only in factory and driver name, so a limit changed in this
	// place changes for both.
	return {.name = name,
		.make = make,
		.driver_name = driver,
		.tx_ring = 32,
		.link_state = true,
		.hostile = nforce_hostile,
		.counted = nforce_hostile,
		.rx_trailer = 0,
		.rx_bounds = {rx_len_max(1578, 1578), rx_len_min(14, 14)}};
}
// The suite keeps the addresses of these objects as its parameters, so they need static storage.
const nic_chip_kind nforce_kind = nforce_kind_of("nforce", make_nforce, "nForce");
const nic_chip_kind mcp79_kind = nforce_kind_of("mcp79", make_mcp79, "MCP79");
INSTANTIATE_TEST_SUITE_P(nforce, nic_conformance, ::testing::Values(&nforce_kind, &mcp79_kind), nic_chip_kind_name);

struct nforce_fixture : pci_nic_test<nforce_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF, 0x01c3, false);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, nforce_model::MAC); }
};

TEST_F(nforce_fixture, address_order_follows_the_generation_and_its_flag) {
	const struct {
		uint16_t device;
		bool natural_mac;
		bool reversed_flag; // transmit poll bit 15
		bool natural_read;
	} cases[] = {{0x01c3, false, false, false}, {0x01c3, true, true, true}, {0x0ab0, true, false, true}};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.device);
		make(BDF, c.device, c.natural_mac);
		if (c.reversed_flag)
			model->reg(nforce_model::TX_POLL) = 1u << 15;
		ASSERT_EQ(probe(), 0);
		uint8_t want[6];
		// The address comes out forward when the driver reads in the order the model stored it,
		// and reversed otherwise. In all three rows the two agree, so MAC itself is expected.
		for (unsigned i = 0; i < 6; i++)
			want[i] = c.natural_read == c.natural_mac ? nforce_model::MAC[i] : nforce_model::MAC[5 - i];
		EXPECT_EQ(memcmp(netdev->hw_addr, want, 6), 0);
	}
	make(BDF, 0x01c3, true);
	// With both address registers zero there is no station address to use, and the probe must
	// fail.
	model->reg(nforce_model::MAC_A) = 0, model->reg(nforce_model::MAC_B) = 0;
	EXPECT_EQ(probe(), make_error(EADDRNOTAVAIL, OBJECT));
}

TEST_F(nforce_fixture, phy_scan_ends_at_address_zero) {
	model->phy_addr = 0;
	open();
	ASSERT_GE(model->phy_reads_at.size(), 32u);
	// Addresses 1 to 31 are tried first: read 0 is at address 1 and read 30 at 31, which leaves
	// address 0 for the 32nd read.
	for (unsigned i = 0; i < 31; i++)
		EXPECT_EQ(model->phy_reads_at[i], i + 1);
	EXPECT_EQ(model->phy_reads_at[31], 0u);
	EXPECT_EQ(model->reg(nforce_model::ADAPTER_CTRL) >> 24, 0u);
	EXPECT_TRUE(netdev_link_ok(netdev));
	// MII addresses run from 0 to 31, so a PHY at 32 never answers.
	make(BDF, 0x01c3, false).phy_addr = 32; // nothing answers anywhere
	EXPECT_EQ(probe(), make_error(ENODEV, OBJECT));
}

// The window is the first memory BAR big enough for the generation's registers.
TEST_F(nforce_fixture, window_is_found_by_size) {
	make(BDF, 0x0ab0, true);
	// Bit 0 of the value marks a port BAR. BAR 1 is memory but has only 512 bytes, so the search
	// must go on to BAR 2.
	model->fn.set_bar(0, 0xe001, 0x100);     // ports
	model->fn.set_bar(1, 0xfe9e0000, 0x200); // memory, too small for 1540 bytes
	model->fn.set_bar(2, uint32_t(nforce_model::BAR), nforce_model::BAR_SIZE);
	ASSERT_EQ(probe(), 0);
	remove();
	make(BDF, 0x0ab0, true).fn.set_bar(0, 0xfe9e0000, 0x200);
	EXPECT_EQ(probe(), make_error(EINVAL, OBJECT));
}

TEST_F(nforce_fixture, short_frames_are_padded_and_lengths_sent_less_one) {
	open();
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(42, 5))), 0);
	ASSERT_EQ(model->tx_flags.size(), 1u);
	// The low 16 bits hold the length less one: 42 bytes are padded to 60, giving 59.
	EXPECT_EQ(model->tx_flags[0] & 0xffff, 59u);
	bytes want = frame(42, 5);
	want.resize(60, 0);
	EXPECT_EQ(model->sent[0], want);
}

TEST_F(nforce_fixture, a_poll_without_status_touches_nothing) {
	open();
	ASSERT_TRUE(model->receive(frame(60, 1)));
	model->reg(nforce_model::IRQ_STATUS) = 0;
	uint32_t* d = model->desc(nforce_model::RX_RING, 0);
	// Copied, because desc() points at the live descriptor and comparing it with itself would
	// prove nothing.
	uint32_t before[2] = {d[0], d[1]};
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(d[0], before[0]);
	EXPECT_EQ(d[1], before[1]);
	model->reg(nforce_model::IRQ_STATUS) = 2;
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
	EXPECT_TRUE(model->desc(nforce_model::RX_RING, 0)[1] & nforce_model::OWN); // refilled
}

// Only 100 Mbit/s half duplex in common: the controller is set up for it.
TEST_F(nforce_fixture, link_speed_from_common_abilities) {
	// In the partner's ability word bits 8 and 7 are 100 Mbit/s full and half duplex, bits 6 and 5
	// the same for 10, so 0x0081 leaves 100 half. The low part of the speed word is 0x64 for 100
	// Mbit/s and 0x3e8 for 10.
	const struct {
		uint16_t partner;
		uint32_t speed;
		bool half;
	} cases[] = {
		{0x0081, 0x10064, true}, {0x0101, 0x10064, false}, {0x0041, 0x103e8, false}, {0x0021, 0x103e8, true}};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.partner);
		make(BDF, 0x01c3, false).partner = c.partner;
		open();
		EXPECT_EQ(model->reg(nforce_model::LINK_SPEED), c.speed);
		// Duplex shows in two registers, and both must agree: the bit is set for half duplex and
		// clear for full.
		EXPECT_EQ((model->reg(nforce_model::PHY_IFACE) >> 8) & 1, c.half ? 1u : 0u);
		EXPECT_EQ(model->reg(0x080) & 2, c.half ? 2u : 0u);
	}
}

} // namespace
