// The SiS 900 driver against the controller model: the address source by revision, the
// transceiver scan, the link modes behind the transmit and receive configuration, the
// receive status it trusts, padding and the transmit time-out, and the conformance suite.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include "tests/platform/models/sis900.h"
#include "tests/platform/nic_fixture.h"
#include "tests/unit/drivers/net/legacy_pci_test.h"
#include "drivers/net/sis900.h"

using namespace tarn;
using namespace tarn::test;

namespace {

using sis900_chip = static_area_mapped<sis900_model, sis900_dma_area>;

nic_chip* make_sis900() { return new sis900_chip; }
// One frame at a time, no link state; corrupted frames are dropped with a message,
// impossible lengths are counted; the CRC, which the chip's size counts, is not handed up.
// The frames the wrapper takes are those of the link: 18 to 1518 bytes with the CRC.
const nic_chip_kind sis900_kind = {.name = "sis900",
				   .make = make_sis900,
				   .driver_name = "sis900",
				   .tx_ring = 0,
				   .link_state = false,
				   .hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
				   .counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
				   .rx_trailer = 0,
				   .rx_bounds = {rx_len_max(1518, 1514), rx_len_min(18, 14)}};
INSTANTIATE_TEST_SUITE_P(sis900, nic_conformance, ::testing::Values(&sis900_kind), nic_chip_kind_name);

constexpr uint8_t EEPROM_MAC[6] = {0x00, 0x07, 0x95, 0x11, 0x22, 0x33};
constexpr uint8_t RELOAD_MAC[6] = {0x00, 0x07, 0x95, 0xaa, 0xbb, 0xcc};

struct Sis900Chip : pci_nic_test<sis900_chip> {
	void SetUp() override {
		pci_nic_test::SetUp();
		test_console::reset();
		make();
	}
	bool console_has(const std::string& text) const { return legacy_console().find(text) != std::string::npos; }
};

// Where the address comes from, by revision; without a source the probe finds nothing.
TEST_F(Sis900Chip, AddressByRevision) {
	const struct {
		uint8_t revision;
		uint16_t word0;
		bool grants;
		const uint8_t* mac; // null: not found
		const char* message;
	} cases[] = {
		{0x02, 0x0900, true, EEPROM_MAC, "Using SiS 900 Internal MII PHY as default"},
		{0x02, 0xffff, true, nullptr, "sis900_probe: Error EERPOM read FFFF\n"},
		{0x02, 0x0000, true, nullptr, "sis900_probe: Error EERPOM read 0\n"},
		{0x81, 0x0900, true, nullptr, "sis900_probe: Error MAC address not found\n"},
		{0x84, 0x0900, true, RELOAD_MAC, "Using SiS 900"},
		{0x90, 0x0900, true, RELOAD_MAC, "Using SiS 900"},
		{0x91, 0x0900, true, EEPROM_MAC, "Alternate function\n"},
		{0x91, 0x0900, false, nullptr, "sis900_probe: Error MAC address not found\n"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.revision);
		sis900_chip& chip = make(c.revision);
		chip.eeprom.words[0] = c.word0;
		memcpy(chip.reload_mac, RELOAD_MAC, 6);
		chip.grants_eeprom = c.grants;
		test_console::reset();
		int rc = probe();
		EXPECT_TRUE(console_has(c.message)) << legacy_console();
		if (!c.mac) {
			EXPECT_NE(rc, 0);
			continue;
		}
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, c.mac, 6), 0);
		EXPECT_EQ(bool(model->cr & 0x200), c.revision == 0x84);
		EXPECT_FALSE(model->granted); // a shared EEPROM is given back
		remove();
	}
}

// The last known transceiver on the bus is used; none known: not found.
TEST_F(Sis900Chip, TransceiverScan) {
	make().add_phy(5, 0x0015, 0xf441).regs[0x11] = 0xc001;
	model->add_phy(9, 0x1234, 0x5670); // unknown
	ASSERT_EQ(probe(), 0);
	EXPECT_TRUE(console_has("sis900_probe: SiS 900 Internal MII PHY transceiver found at address 1.\n"));
	EXPECT_TRUE(console_has("sis900_probe: ICS 1893 Integrated PHYceiver transceiver found at address 5.\n"));
	EXPECT_TRUE(console_has("sis900_probe: Using ICS 1893 Integrated PHYceiver as default\n"));
	EXPECT_TRUE(console_has("ics1893_read_mode: Media Link On 100mbps full-duplex \n"));
	remove();

	make().phys.clear();
	model->add_phy(3, 0x1234, 0x5670);
	test_console::reset();
	EXPECT_NE(probe(), 0);
	EXPECT_TRUE(console_has("sis900_probe: No MII transceivers found!\n"));
}

// What each link-mode routine reads becomes the transmit and receive configuration.
TEST_F(Sis900Chip, LinkModeSetsTheConfiguration) {
	const struct {
		uint16_t id1, id2;
		unsigned reg;
		uint16_t value;
		bool edb;
		uint32_t txcfg, rxcfg;
		const char* message;
	} cases[] = {
		{0x001d, 0x8000, 0x12, 0x01c0, false, 0xd0001030, 0x10000020,
		 "sis900_read_mode: Media Link On 100mbps full-duplex \n"},
		{0x001d, 0x8000, 0x12, 0x4000, true, 0x10501010, 0x00500030, "sis900_read_mode: Media Link Off\n"},
		{0x0000, 0x6b70, 0x01, 0x0004, false, 0x10001010, 0x00000030,
		 "amd79c901_read_mode:Media Link On 1mbps half-duplex \n"},
		{0x0000, 0x6b70, 0x18, 0x000d, false, 0xd0001030, 0x10000020,
		 "amd79c901_read_mode: Media Link On 100mbps full-duplex \n"},
		{0x0000, 0x8200, 0x01, 0x2004, false, 0x10001030, 0x00000020,
		 "rtl8201_read_mode: Media Link On 100mbps half-duplex \n"},
		{0x0101, 0x8f20, 0x01, 0x0001, false, 0x10001010, 0x00000030,
		 "vt6103_read_config_mode: Media Link Off\n"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.message);
		make().phys.clear();
		mdio_phy& phy = model->add_phy(1, c.id1, c.id2);
		phy.regs[1] = 0x7809;
		phy.regs[c.reg] = c.value;
		if (c.reg == 0x18)
			phy.regs[1] |= 0x0008;
		model->edb_master = c.edb;
		test_console::reset();
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(model->txcfg, c.txcfg) << std::hex << model->txcfg;
		EXPECT_EQ(model->rxcfg, c.rxcfg) << std::hex << model->rxcfg;
		EXPECT_TRUE(console_has(c.message)) << legacy_console();
		remove();
	}
}

// The size counts the CRC; what is left must hold a header and fit the buffer.
TEST_F(Sis900Chip, ReceiveStatusIsChecked) {
	constexpr uint32_t OWN = 1u << 31;
	const struct {
		uint32_t status;
		long delivered; // -1: dropped and counted; -2: dropped with a message
	} cases[] = {
		{OWN | 64, 60},   {OWN | 18, 14},    {OWN | 17, -1},
		{OWN | 3, -1},    {OWN | 0, -1},     {OWN | 1518, 1514},
		{OWN | 1519, -1}, {OWN | 0xfff, -1}, {OWN | 0x00400000 | 64, -2},
	};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases), [&](const auto& c) {
		return model->receive_frame(nic_frame(1514, 0x5a, netdev->hw_addr), c.status, true);
	});
	EXPECT_TRUE(console_has("sis900_poll: Corrupted packet received, buffer status = 80400040\n"));
}

// A short frame goes out padded with zeros; one the chip never sends gives up after 4 s.
TEST_F(Sis900Chip, TransmitPadsAndTimesOut) {
	open();
	bytes f = nic_frame(30, 0x77, netdev->hw_addr);
	ASSERT_EQ(netdev_tx(netdev, iob_of(f)), 0);
	ASSERT_FALSE(model->sent.empty());
	bytes padded = f;
	padded.resize(60, 0);
	memcpy(padded.data() + 6, netdev->hw_addr, 6);
	EXPECT_EQ(model->sent.back(), padded);

	model->hold_tx(true);
	unsigned long start = currticks();
	ASSERT_EQ(netdev_tx(netdev, iob_of(f)), 0);
	unsigned long waited = currticks() - start;
	EXPECT_GE(waited, 4 * TICKS_PER_SEC);
	EXPECT_LT(waited, 5 * TICKS_PER_SEC);
	EXPECT_TRUE(console_has("sis900_transmit: TX Timeout! Tx status 8000003C.\n")) << legacy_console();
}

} // namespace
