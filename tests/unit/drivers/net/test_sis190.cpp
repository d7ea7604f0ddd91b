// The SiS 190/191 driver against a model of the controller with PHYs on its management
// register and a fake SiS ISA bridge beside it on the bus.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/sis190.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/net/sis190.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 4, 0);
const uint8_t MAC[6] = {0x00, 0x0f, 0xea, 0x10, 0x20, 0x30};
const uint8_t PEER[6] = {0x02, 0x00, 0x00, 0x12, 0x13, 0x14};
bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, PEER); }
// PHY identifiers of the driver's table, and one it does not know.
constexpr uint16_t RTL8201[2] = {0x0000, 0x8200}, BCM5461[2] = {0x0020, 0x60c1}, UNKNOWN[2] = {0x1234, 0x5670};

nic_chip* make_sis190() {
	auto* m = new sis190_model(BDF);
	m->add_phy(1, RTL8201[0], RTL8201[1], true);
	return m;
}
// Eight transmit descriptors, all usable. Receive descriptors give the chip 0x600-byte
// buffers, and the length it reports counts the CRC, which may be cut from a frame that
// fills them; a frame is one fragment. Bad
// completions go back to the controller uncounted.
constexpr unsigned sis190_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_PARTIAL;
const nic_chip_kind sis190_kind = {
	.name = "sis190",
	.make = make_sis190,
	.driver_name = "sis190",
	.tx_ring = 8,
	.link_state = true,
	.hostile = sis190_hostile,
	.counted = 0,
	.rx_trailer = 0,
	.rx_bounds = {rx_len_max(0x604, 0x600), rx_len_min(18, 14), rx_parts_max(1, 60), rx_parts_min(1, 60)},
	.rx_bounds_uncounted = true};
INSTANTIATE_TEST_SUITE_P(sis190, nic_conformance, ::testing::Values(&sis190_kind), nic_chip_kind_name);

struct sis190_fixture : pci_nic_test<sis190_model> {
	void SetUp() override {
		pci_nic_test::SetUp(); // the controller takes 32-bit addresses
		make(BDF);
		model->set_mac(MAC);
	}
	sis190_model::phy_chip& phy(unsigned address) { return *model->phy_at(address); }
};

// Without an EEPROM the address comes through the bridge, whose ports are shown only
// while the driver has its configuration bit cleared, and hidden again after.
TEST_F(sis190_fixture, address_through_the_isa_bridge_when_the_eeprom_has_none) {
	model->add_phy(1, RTL8201[0], RTL8201[1], true);
	struct {
		bool present;
		uint16_t signature;
	} cases[] = {{false, 0}, {true, 0x0000}, {true, 0xffff}};
	for (auto c : cases) {
		SCOPED_TRACE(c.signature);
		model->eeprom_present = c.present;
		model->eeprom[0] = c.signature;
		const uint8_t cmos_mac[6] = {0x00, 0x11, 0x2f, 0xaa, 0xbb, 0xcc};
		memcpy(model->ports.cmos + 9, cmos_mac, 6);
		model->ports.cmos[0x12] = 0x80;
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, cmos_mac, 6), 0);
		EXPECT_EQ(model->bridge.get8(0x48), 0x02);
		// The bridge's RGMII flag shows in the RGMII delay writes at the link check.
		EXPECT_FALSE(model->rgmii_writes.empty());
		remove();
		model->rgmii_writes.clear();
	}
	// The controller says its address is not behind the bridge: no address at all.
	model->fn.set8(0x73, 0x00);
	EXPECT_EQ(probe(), SIS190_EIO_NO_MAC);
	model->fn.set8(0x73, 0x01);
	model->bridge.detach();
	EXPECT_EQ(probe(), SIS190_EIO_NO_BRIDGE);
}

// A PHY with link beats known PHYs without; of two with link the higher address wins;
// every PHY not chosen is isolated; with none of known type the first of the list.
TEST_F(sis190_fixture, phy_choice) {
	struct phy_spec {
		unsigned address;
		const uint16_t* id;
		bool link;
	};
	struct choice_case {
		std::vector<phy_spec> phys;
		unsigned chosen;
	} cases[] = {
		{{{1, RTL8201, false}, {3, BCM5461, true}, {5, RTL8201, false}}, 3},
		{{{1, RTL8201, true}, {3, BCM5461, true}}, 3},
		{{{2, UNKNOWN, true}, {4, RTL8201, false}}, 4},
		{{{2, UNKNOWN, true}, {6, UNKNOWN, true}}, 6},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.chosen);
		make(BDF);
		model->set_mac(MAC);
		for (auto& p : c.phys)
			model->add_phy(p.address, p.id[0], p.id[1], p.link);
		ASSERT_EQ(probe(), 0);
		for (auto& p : c.phys) {
			bool isolated = phy(p.address).regs[0] & 0x0400;
			EXPECT_EQ(isolated, p.address != c.chosen) << p.address;
		}
		// The chosen PHY got the advertisement and the autonegotiation restart.
		EXPECT_EQ(phy(c.chosen).regs[9], 0x0200);
		EXPECT_EQ(phy(c.chosen).regs[4], 0x01e1);
		remove();
	}
	make(BDF);
	model->set_mac(MAC);
	EXPECT_EQ(probe(), SIS190_EIO_NO_PHY);
}

// The link table: 1000 Mb/s only from the 1000BASE-T registers; a gigabit-capable
// partner at 100 Mb/s full duplex gets that row even when both advertise pause.
TEST_F(sis190_fixture, link_rows) {
	struct link_case {
		uint16_t lpa, exp, ctrl1000, stat1000;
		uint32_t control;
	} cases[] = {
		{0xc5e1, 0x0001, 0x0200, 0x0800, 0x07001c00}, // 1000 full
		{0xc5e1, 0x0001, 0x0100, 0x0400, 0x07000c00}, // 1000 half
		{0xc5e1, 0x0001, 0x0200, 0x0000, 0x04001800}, // the partner has no 1000: 100 full
		{0x4461, 0x0000, 0x0000, 0x0000, 0x04001400}, // 10 full
		{0x4001, 0x0000, 0x0000, 0x0000, 0x04000400}, // nothing in common
	};
	model->add_phy(1, RTL8201[0], RTL8201[1], true);
	for (auto& c : cases) {
		SCOPED_TRACE(c.control);
		open();
		phy(1).regs[5] = c.lpa;
		phy(1).regs[6] = c.exp;
		phy(1).regs[9] = c.ctrl1000;
		phy(1).regs[10] = c.stat1000;
		model->set_link(true);
		netdev_poll(netdev);
		EXPECT_EQ(model->regs[0x40 / 4] & 0x0f001c00, c.control);
		remove();
	}
}

TEST_F(sis190_fixture, recycled_completions_are_not_counted_and_the_ring_goes_on) {
	model->add_phy(1, RTL8201[0], RTL8201[1], true);
	open();
	ASSERT_TRUE(model->receive(frame(60, 1), -1, 2));
	ASSERT_TRUE(model->receive(frame(60, 2), 0x0700, -1));
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
	for (unsigned i = 0; i < 10; i++) {
		bytes in = frame(100 + i, uint8_t(i));
		ASSERT_TRUE(model->receive(in)) << i;
		netdev_poll(netdev);
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		EXPECT_EQ(got[0], in);
	}
}

// A slot the chip has given back still holds a buffer poll has not completed: a ninth
// frame is refused, and no buffer is lost.
TEST_F(sis190_fixture, ninth_frame_is_refused_until_poll_completes) {
	model->add_phy(1, RTL8201[0], RTL8201[1], true);
	open();
	for (unsigned i = 0; i < 8; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0) << i;
	EXPECT_EQ(model->sent.size(), 8u); // all sent, none completed yet
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 9))), SIS190_EINVAL_FULL);
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(netdev->tx_stats.good, 8u);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 10))), 0);
}

TEST_F(sis190_fixture, failed_transmission_completes_with_an_error) {
	model->add_phy(1, RTL8201[0], RTL8201[1], true);
	open();
	model->tx_fails = true;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
}

} // namespace
