// The dmfe driver against the DM910x model, bound to its own record (the DM9102 driver's
// stands first): the serial ROM's media bytes, the HomePNA PHY set-up, the DM9009 and
// DM9132 cases, the receive length and the owned transmit slot, and the conformance suite.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include "tests/platform/models/davicom.h"
#include "tests/platform/nic_fixture.h"
#include "tests/unit/drivers/net/legacy_pci_test.h"
#include "drivers/net/davicom/dmfe.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// The chip with the driver's static area mapped and the PCI function the driver sees.
struct dmfe_chip : static_area_mapped<davicom_model, dmfe_dma_area> {
	pci_device_holder dev{busdevfn};
	explicit dmfe_chip(uint16_t device = 0x9102, uint8_t revision = 0x20)
	    : static_area_mapped<davicom_model, dmfe_dma_area>(device, revision) {}
};

int dmfe_bus_probe(nic_chip* chip, net_device** found) {
	pci_device* pci = &static_cast<dmfe_chip*>(chip)->dev.pci;
	*found = nullptr;
	int rc = pci_read_config(pci);
	if (rc != 0)
		return rc;
	if (!pci_bind_record(pci, "dmfe9100"))
		return -ENOENT;
	rc = pci_probe(pci);
	if (rc == 0)
		*found = static_cast<net_device*>(pci->priv);
	return rc;
}
void dmfe_bus_remove(nic_chip* chip, net_device*) { pci_remove(&static_cast<dmfe_chip*>(chip)->dev.pci); }

nic_chip* make_dmfe() { return new dmfe_chip; }
// One frame at a time, no link state; error frames are dropped with a message,
// impossible lengths are counted; the CRC, which the chip's length counts, is not handed
// up. The frames the wrapper takes are those of the link: 18 to 1518 bytes with the CRC.
const nic_chip_kind dmfe_kind = {
	.name = "dmfe",
	.make = make_dmfe,
	.driver_name = "dmfe9102",
	.tx_ring = 0,
	.link_state = false,
	.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
	.rx_trailer = 0,
	.bus_probe = dmfe_bus_probe,
	.bus_remove = dmfe_bus_remove,
	.rx_bounds = {rx_len_max(1518, 1514), rx_len_min(18, 14)},
};
INSTANTIATE_TEST_SUITE_P(dmfe, nic_conformance, ::testing::Values(&dmfe_kind), nic_chip_kind_name);

struct DmfeChip : pci_nic_test<dmfe_chip> {
	void SetUp() override {
		pci_nic_test::SetUp();
		test_console::reset();
		make();
	}
	int bus_probe(net_device** found) override { return dmfe_bus_probe(model.get(), found); }
	void bus_remove(net_device* nd) override { dmfe_bus_remove(model.get(), nd); }
	// The values the driver wrote to PHY register `reg`, in order.
	std::vector<uint16_t> phy_writes(unsigned reg) const {
		std::vector<uint16_t> out;
		for (auto& w : model->phys[davicom_model::PHY].writes)
			if (w.first == reg)
				out.push_back(w.second);
		return out;
	}
	uint16_t last_phy_write(unsigned reg) const {
		auto w = phy_writes(reg);
		return w.empty() ? 0xdead : w.back();
	}
};

// Every id the record lists goes to the DM9102 driver on the bus: this one is never bound.
TEST_F(DmfeChip, TheDm9102RecordTakesEveryId) {
	const std::pair<uint16_t, const char*> ids[] = {
		{0x9100, "davicom9100"}, {0x9102, "davicom9102"}, {0x9009, "davicom9009"}, {0x9132, "davicom9132"}};
	for (const auto& [device, name] : ids) {
		make(device);
		ASSERT_EQ(pci_read_config(pci), 0);
		ASSERT_EQ(pci_find_driver(pci), 0);
		EXPECT_STREQ(pci->id->name, name);
	}
}

// Revision and chip type choose the bus mode, the check mode and the PHY control word.
TEST_F(DmfeChip, RevisionAndChipTypeChooseTheSetUp) {
	const struct {
		uint16_t device;
		uint8_t revision;
		uint32_t cfg50;
		uint32_t cr0;
		uint16_t bmcr; // 0xdead: not written
		bool silly;
	} cases[] = {
		{0x9102, 0x20, 0, 0, 0x1200, true},
		{0x9102, 0x30, 0, 0xe00000, 0x1200, false},
		{0x9102, 0x31, 0x10000, 0xe00000, 0x1800, false},
		{0x9100, 0x31, 0x10000, 0xe00000, 0xdead, false},
		{0x9102, 0x30, 0x10000, 0xe00000, 0x1200, false},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.revision);
		make(c.device, c.revision).fn.set32(0x50, c.cfg50);
		test_console::reset();
		open();
		EXPECT_EQ(model->csr[0], c.cr0);
		EXPECT_EQ(last_phy_write(0), c.bmcr);
		ASSERT_TRUE(model->receive(nic_frame(60, 1, netdev->hw_addr)));
		netdev_poll(netdev);
		EXPECT_EQ(received().size(), 1u);
		EXPECT_EQ(legacy_console().find("Silly check mode") != std::string::npos, c.silly);
		remove();
	}
}

// A version 4.1 ROM names the abilities to advertise and the CR15 options; its media
// dwords would lie past the 128-byte ROM, so the media stay automatic.
TEST_F(DmfeChip, SromAbilitiesAndOptions) {
	const struct {
		uint8_t version;
		uint16_t capability;
		uint8_t byte40, byte43;
		uint16_t advertised;
		uint32_t cr15;
	} cases[] = {
		{0x03, 0x0005, 0x0f, 0x80, 0x01e1, 0x06},   {0x14, 0x0005, 0x00, 0x00, 0x00a1, 0x06},
		{0x14, 0x000f, 0x01, 0x80, 0x01e1, 0x446},  {0x14, 0x0002, 0x0e, 0x00, 0x0041, 0x9806},
		{0x14, 0x0000, 0x03, 0x80, 0x0001, 0x9c46}, // nothing left: the board's abilities, none
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.capability);
		dmfe_chip& chip = make();
		chip.set_srom_bytes(18, {c.version});
		chip.set_srom_bytes(34, {uint8_t(c.capability), uint8_t(c.capability >> 8)});
		chip.set_srom_bytes(40, {c.byte40});
		chip.set_srom_bytes(43, {c.byte43});
		chip.phys[1].reg[4] = 0x0c01;
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(last_phy_write(4), uint16_t(0x0c00 | c.advertised)) << std::hex << last_phy_write(4);
		EXPECT_EQ(model->csr[15], c.cr15) << std::hex << model->csr[15];
		remove();
	}
}

// The HomePNA PHY's control and noise registers, by its revision and kind.
TEST_F(DmfeChip, HomePnaSetUp) {
	const struct {
		uint16_t id, kind;
		uint16_t command, r11, r19; // r11 0: not written
	} cases[] = {
		{0xb900, 0x4404, 0x9005, 0x1234, 0xf019},
		{0xb901, 0x4404, 0x8005, 0x123b, 0xab08},
		{0xb902, 0x4404, 0x9005, 0x1238, 0xab03},
		{0xb900, 0x0000, 0x8005, 0, 0xab05},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.id);
		auto& phy = make().phys[1];
		phy.reg[3] = c.id;
		phy.reg[0x1f] = c.kind;
		phy.reg[0x11] = 0x1234;
		phy.reg[0x18] = 0x0011;
		phy.reg[0x19] = 0xab77;
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(phy_writes(0x10), std::vector<uint16_t>{c.command});
		EXPECT_EQ(phy_writes(0x11), c.r11 ? std::vector<uint16_t>{c.r11} : std::vector<uint16_t>{});
		EXPECT_EQ(phy_writes(0x19), std::vector<uint16_t>{c.r19});
		remove();
	}
	// Any other PHY is left alone.
	make().phys[1].reg[3] = 0x8f20;
	ASSERT_EQ(probe(), 0);
	EXPECT_TRUE(phy_writes(0x10).empty());
	EXPECT_TRUE(phy_writes(0x19).empty());
}

// The DM9009 holds the general-purpose port for 300 ms and clears PHY register 0x12 bit 12.
TEST_F(DmfeChip, Dm9009PortAndPhy) {
	make(0x9009).phys[1].reg[0x12] = 0x1f0f;
	unsigned long start = currticks();
	ASSERT_EQ(probe(), 0);
	EXPECT_GE(currticks() - start, 300 * TICKS_PER_SEC / 1000);
	EXPECT_EQ(model->writes[12], (std::vector<uint32_t>{0x180, 0x80, 0}));
	EXPECT_EQ(phy_writes(0x12), std::vector<uint16_t>{0x0f0f});
}

// The DM9132 reaches its PHY through 0x80 + 4 * register and takes no setup frame.
TEST_F(DmfeChip, Dm9132PhyAndNoSetupFrame) {
	make(0x9132).phys[1].reg[4] = 0x0001;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->setup_frames, 0u);
	EXPECT_GT(model->direct_phy_accesses, 0u);
	EXPECT_EQ(last_phy_write(4), 0x01e1);
	EXPECT_EQ(last_phy_write(0), 0x1200);
	EXPECT_EQ(model->csr[0], 0xe00000u);
	EXPECT_NE(legacy_console().find("DM9132"), std::string::npos);
	unsigned before = model->direct_phy_accesses;
	remove();
	EXPECT_GT(model->direct_phy_accesses, before);
	EXPECT_EQ(last_phy_write(0), 0x8000); // the disable resets the PHY
}

// The length counts the CRC; what is left must hold a header and fit the buffer. A
// fragment or an error frame is dropped with its message.
TEST_F(DmfeChip, ReceiveStatusIsChecked) {
	const struct {
		uint32_t status;
		long delivered; // -1: dropped and counted; -2: dropped silently
	} cases[] = {
		{64u << 16 | 0x300, 60},   {18u << 16 | 0x300, 14},     {17u << 16 | 0x300, -1},
		{3u << 16 | 0x300, -1},    {0u << 16 | 0x300, -1},      {1518u << 16 | 0x300, 1514},
		{1519u << 16 | 0x300, -1}, {0x3fffu << 16 | 0x300, -1}, {64u << 16 | 0x200, -2},
		{64u << 16 | 0x8300, -2},
	};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases), [&](const auto& c) {
		return model->receive_frame(nic_frame(1514, 0x5a, netdev->hw_addr), c.status, true);
	});
	std::string console = legacy_console();
	EXPECT_NE(console.find("strange Packet\n"), std::string::npos);
	EXPECT_NE(console.find("Error\n"), std::string::npos);
}

// Sixteen frames the chip still holds: the seventeenth waits for its slot and is dropped
// rather than written over the first; a short frame goes out padded with zeros.
TEST_F(DmfeChip, TransmitLeavesOwnedSlotsAlone) {
	open();
	size_t before = model->sent.size();
	model->hold_tx(true);
	for (unsigned i = 0; i < 17; i++) {
		bytes f = nic_frame(60, uint8_t(i), netdev->hw_addr);
		ASSERT_EQ(netdev_tx(netdev, iob_of(f)), 0);
	}
	model->hold_tx(false);
	ASSERT_EQ(model->sent.size(), before + 16);
	for (unsigned i = 0; i < 16; i++)
		EXPECT_EQ(model->sent[before + i][20], uint8_t(i)) << i;

	bytes shortf = nic_frame(54, 0x77, netdev->hw_addr);
	ASSERT_EQ(netdev_tx(netdev, iob_of(shortf)), 0);
	ASSERT_EQ(model->sent.size(), before + 17);
	bytes padded = shortf;
	padded.resize(60, 0);
	memcpy(padded.data() + 6, netdev->hw_addr, 6);
	EXPECT_EQ(model->sent.back(), padded);
}

} // namespace
