// The Sundance driver against a register-level model of the chip: the receive status
// it trusts, the PHY scan's limit, the strapped 100 Mb/s full-duplex override, and the
// shared conformance suite.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/sundance.h"
#include "tests/unit/drivers/net/legacy_pci_test.h"
#include "drivers/net/sundance.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// The driver keeps its rings and buffers in static memory: the chip may reach them.
using mapped_sundance = static_area_mapped<sundance_model, sundance_dma_area>;

nic_chip* make_sundance() { return new mapped_sundance; }
// One frame at a time, no link state; error frames are dropped silently, impossible
// lengths are counted. The length leaves the CRC out; the frames the wrapper takes are
// those of the link: 14 to 1514 bytes.
const nic_chip_kind sundance_kind = {.name = "sundance",
				     .make = make_sundance,
				     .driver_name = "sundance",
				     .tx_ring = 0,
				     .link_state = false,
				     .hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
				     .counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
				     .rx_trailer = 0,
				     .rx_bounds = {rx_len_max(1514, 1514), rx_len_min(14, 14)}};
INSTANTIATE_TEST_SUITE_P(sundance, nic_conformance, ::testing::Values(&sundance_kind), nic_chip_kind_name);

TEST(SundanceRx, StatusDecidesWhatIsHandedUp) {
	const struct {
		uint32_t status;
		int expected; // -1 dropped silently, -2 dropped and counted
	} cases[] = {
		{0x8000 | 60, 60},     {0x8000 | 14, 14},
		{0x8000 | 1514, 1514}, {0x8000 | 13, -2},
		{0x8000 | 3, -2},      {0x8000, -2},
		{0x8000 | 1515, -2},   {0x8000 | 0x1fff, -2},
		{0xc000 | 60, -1},     {0x8000 | 0x100000 | 60, -1},
	};
	for (const auto& c : cases)
		EXPECT_EQ(sundance_rx_length(c.status), c.expected) << std::hex << c.status;
}

struct SundanceChip : pci_nic_test<mapped_sundance> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make();
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, sundance_model::MAC); }
	static bool read_of(const mdio_phy& p, unsigned reg) {
		for (const auto& f : p.frames)
			if (!f.write && f.phy == p.address && f.reg == reg)
				return true;
		return false;
	}
};

// An error frame gives its descriptor back and the ring moves on past it.
TEST_F(SundanceChip, ErrorFrameIsRecycledAndTheRingMovesOn) {
	open();
	for (int round = 0; round < 2; round++) {
		ASSERT_TRUE(model->inject_rx(frame(60, 1), 60 | 0x4000));
		ASSERT_TRUE(model->receive(frame(70, 2)));
		netdev_poll(netdev);
		netdev_poll(netdev);
		auto got = received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], frame(70, 2));
	}
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
}

// Four PHYs at most are recorded: the fifth answering address is never asked for its
// advertisement, and the last recorded one's decides the duplex.
TEST_F(SundanceChip, PhyScanStopsAtFour) {
	for (unsigned a : {3u, 7u, 9u, 12u})
		model->add_phy(a);
	model->phys[3]->regs[4] = 0x0021; // the fourth: 10 Mb/s half duplex only
	model->phys[4]->regs[4] = 0x01e1;
	ASSERT_EQ(probe(), 0);
	EXPECT_TRUE(read_of(*model->phys[3], 4));
	EXPECT_FALSE(read_of(*model->phys[4], 4));
	EXPECT_EQ(model->reg16(0x50) & 0x20, 0);
}

// A chip strapped to 100 Mb/s full duplex overrides autonegotiation on the PHY in use.
TEST_F(SundanceChip, StrappedSpeedForcesTheFirstPhy) {
	model->asic |= sundance_model::ASIC_SPEED_FORCE;
	ASSERT_EQ(probe(), 0);
	bool forced = false;
	for (const auto& f : model->phys[0]->frames)
		forced = forced || (f.write && f.phy == 1 && f.reg == 0 && f.value == 0x2100);
	EXPECT_TRUE(forced);
	EXPECT_EQ(model->reg16(0x50) & 0x120, 0x120);
	EXPECT_EQ(model->reg16(0x66), 0xffff);
}

// Neither a missing PHY nor a stuck EEPROM stops the probe.
TEST_F(SundanceChip, ProbeGoesOnWithoutPhyOrEeprom) {
	model->phys.clear();
	open();
	EXPECT_EQ(memcmp(netdev->hw_addr, sundance_model::MAC, 6), 0);
	ASSERT_TRUE(model->receive(frame(60, 4)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

} // namespace

namespace {

// Duplex comes from what both ends offer, read over the management lines.
TEST_F(SundanceChip, DuplexFollowsTheLinkPartner) {
	const struct {
		uint16_t lpa;
		uint16_t mac_ctrl;
	} cases[] = {{0x45e1, 0x120}, {0x0061, 0x120}, {0x0021, 0}, {0x00a1, 0}};
	for (const auto& c : cases) {
		make().phys[0]->regs[5] = c.lpa;
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(model->reg16(0x50) & 0x120, c.mac_ctrl) << std::hex << c.lpa;
		remove();
	}
}

} // namespace
