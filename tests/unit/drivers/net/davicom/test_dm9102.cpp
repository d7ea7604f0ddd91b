// The DM9102 driver against the 21x4x model carrying Davicom ids: the receive length it
// trusts, the link wait and its HomePNA fallback, the DM9009 case, and the shared
// conformance suite.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/davicom.h"
#include "tests/platform/nic_fixture.h"
#include "tests/unit/drivers/net/legacy_pci_test.h"
#include "drivers/net/davicom/dm9102.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// The DM910x model; the driver's static rings and buffers are mapped for it.
using davicom_chip = static_area_mapped<davicom_model, davicom_dma_area>;

nic_chip* make_dm9102() { return new davicom_chip; }
// One frame at a time, no link state; error frames are dropped silently, impossible
// lengths are counted; the CRC, which the chip's length counts, is not handed up. The
// frames the wrapper takes are those of the link: 18 to 1518 bytes with the CRC.
const nic_chip_kind dm9102_kind = {.name = "dm9102",
				   .make = make_dm9102,
				   .driver_name = "davicom9102",
				   .tx_ring = 0,
				   .link_state = false,
				   .hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
				   .counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
				   .rx_trailer = 0,
				   .rx_bounds = {rx_len_max(1518, 1514), rx_len_min(18, 14)}};
INSTANTIATE_TEST_SUITE_P(dm9102, nic_conformance, ::testing::Values(&dm9102_kind), nic_chip_kind_name);

struct Dm9102Chip : pci_nic_test<davicom_chip> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make();
	}
	uint32_t last_mode() const { return model->writes[6].empty() ? 0 : model->writes[6].back(); }
	bool mode_written(uint32_t mask, uint32_t value) const {
		for (uint32_t v : model->writes[6])
			if ((v & mask) == value)
				return true;
		return false;
	}
};

TEST_F(Dm9102Chip, TheSromAddressIsLoaded) {
	ASSERT_EQ(probe(), 0);
	uint8_t mac[6];
	for (unsigned i = 0; i < 6; i++)
		mac[i] = model->srom_byte(20 + i);
	EXPECT_EQ(memcmp(netdev->hw_addr, mac, 6), 0);
	EXPECT_GE(model->setup_frames, 1u);
	EXPECT_EQ(memcmp(model->filter[0], mac, 6), 0);
}

// Link and autonegotiation complete: duplex from PHY register 0x11; none within the
// wait: the HomePNA mode, and the probe still returns.
TEST_F(Dm9102Chip, LinkWaitChoosesTheMode) {
	const struct {
		bool link;
		uint16_t dscsr;
		uint32_t mode;
	} cases[] = {{true, 0x8000, 0x200200}, {true, 0x0000, 0x200000}, {false, 0x8000, 0x240000}};
	for (const auto& c : cases) {
		make().phys[1].reg[0x11] = c.dscsr;
		model->set_link(c.link);
		ASSERT_EQ(probe(), 0);
		EXPECT_TRUE(mode_written(0xffffffff, c.mode)) << std::hex << c.mode;
		remove();
	}
}

// The Tulip driver lists the DM9100 too: this driver, ahead of it, takes it.
TEST_F(Dm9102Chip, TheDm9100BindsHere) {
	make(0x9100);
	ASSERT_EQ(probe(), 0);
	ASSERT_NE(pci->id, nullptr);
	EXPECT_STREQ(pci->id->name, "davicom9100");
}

// The DM9009 clears PHY control and does not wait for a link.
TEST_F(Dm9102Chip, Dm9009SkipsTheLinkWait) {
	make(0x9009).set_link(false);
	ASSERT_EQ(probe(), 0);
	EXPECT_TRUE(mode_written(0xffffffff, 0x200000));
	EXPECT_FALSE(mode_written(1u << 18, 1u << 18));
	bool cleared = false;
	for (auto& w : model->phys[1].writes)
		cleared = cleared || (w.first == 0 && w.second == 0);
	EXPECT_TRUE(cleared);
}

} // namespace

namespace {

// The length field counts the CRC; what is left must hold a header and fit the buffer.
TEST_F(Dm9102Chip, ReceiveLengthIsChecked) {
	const struct {
		uint32_t field;
		long delivered; // -1: dropped and counted
	} cases[] = {{64, 60}, {18, 14}, {17, -1}, {3, -1}, {0, -1}, {1518, 1514}, {1519, -1}, {0x3fff, -1}};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases), [&](const auto& c) {
		return model->receive_frame(nic_frame(1514, 0x5a, netdev->hw_addr), c.field << 16 | 0x0300, true);
	});
}

} // namespace
