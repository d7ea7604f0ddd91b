// The W89C840 driver against a register-level model of the chip: the receive status it
// trusts, the alternating transmit descriptors, re-initialisation on an error frame,
// duplex from the PHY, and the shared conformance suite.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/w89c840.h"
#include "tests/unit/drivers/net/legacy_pci_test.h"
#include "drivers/net/w89c840.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// The driver keeps its rings and buffers in static memory: the chip may reach them.
using mapped_w89c840 = static_area_mapped<w89c840_model, w89c840_dma_area>;

nic_chip* make_w89c840() { return new mapped_w89c840; }
// One frame at a time, no link state; an error frame re-initialises the chip rather than
// being counted, impossible lengths are counted. The length counts the CRC; the frames the
// wrapper takes are those of the link: 18 to 1518 bytes with it.
const nic_chip_kind w89c840_kind = {.name = "w89c840",
				    .make = make_w89c840,
				    .driver_name = "winbond840",
				    .tx_ring = 0,
				    .link_state = false,
				    .hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
				    .counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
				    .rx_trailer = 0,
				    .rx_bounds = {rx_len_max(1518, 1514), rx_len_min(18, 14)}};
INSTANTIATE_TEST_SUITE_P(w89c840, nic_conformance, ::testing::Values(&w89c840_kind), nic_chip_kind_name);

struct W89c840Chip : pci_nic_test<mapped_w89c840> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make();
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, w89c840_model::MAC); }
};

// The length field counts the CRC; what is left must hold a header and fit the buffer.
TEST_F(W89c840Chip, ReceiveStatusIsChecked) {
	constexpr uint32_t WHOLE = w89c840_model::RX_FIRST | w89c840_model::RX_LAST;
	const struct {
		uint32_t status;
		long delivered; // -1: dropped and counted; -2: dropped silently
	} cases[] = {
		{64u << 16 | WHOLE, 60},
		{18u << 16 | WHOLE, 14},
		{17u << 16 | WHOLE, -1},
		{3u << 16 | WHOLE, -1},
		{0u << 16 | WHOLE, -1},
		{1518u << 16 | WHOLE, 1514},
		{1519u << 16 | WHOLE, -1},
		{0x7ffu << 16 | WHOLE, -1},
		{0x08000000u | 64u << 16 | 0x7fff, -2},
		{64u << 16 | w89c840_model::RX_FIRST, -2},
	};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases),
			  [&](const auto& c) { return model->inject_rx(frame(1514, 0x5a), c.status); });
}

// An error frame sets the controller up afresh, and it receives again.
TEST_F(W89c840Chip, ErrorFrameReinitialises) {
	open();
	unsigned before = model->resets();
	ASSERT_TRUE(model->inject_rx(frame(60, 1), 64u << 16 | 0x8300));
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(model->resets(), before + 1);
	ASSERT_TRUE(model->receive(frame(60, 2)));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame(60, 2));
}

// Transmits alternate between the two descriptors; the second ends the ring.
TEST_F(W89c840Chip, TransmitDescriptorsAlternate) {
	open();
	for (uint8_t i = 0; i < 3; i++) {
		bytes out = frame(100, i);
		memcpy(out.data() + 6, netdev->hw_addr, 6);
		ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0);
		netdev_poll(netdev);
	}
	ASSERT_EQ(model->tx_controls.size(), 3u);
	EXPECT_EQ(model->tx_controls[0], 0x60000000u | 100);
	EXPECT_EQ(model->tx_controls[1], 0xe2000000u | 100);
	EXPECT_EQ(model->tx_controls[2], 0x60000000u | 100);
	EXPECT_EQ(model->tx_descs[1], model->tx_descs[0] + 16);
	EXPECT_EQ(model->tx_descs[2], model->tx_descs[0]);
}

// Duplex comes from what both ends offer; a partner word of all ones leaves half duplex.
TEST_F(W89c840Chip, DuplexFollowsTheLinkPartner) {
	const struct {
		uint16_t lpa;
		bool full;
	} cases[] = {{0x45e1, true}, {0x0061, true}, {0x0021, false}, {0x00a1, false}, {0xffff, false}};
	for (const auto& c : cases) {
		make().phys[0]->regs[5] = c.lpa;
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ((model->op & w89c840_model::OP_FULL_DUPLEX) != 0, c.full) << std::hex << c.lpa;
		EXPECT_EQ(memcmp(netdev->hw_addr, w89c840_model::MAC, 6), 0);
		remove();
	}
}

// Without a PHY the probe still returns, and the card is used.
TEST_F(W89c840Chip, ProbeGoesOnWithoutPhy) {
	model->phys.clear();
	open();
	ASSERT_TRUE(model->receive(frame(60, 4)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

} // namespace
