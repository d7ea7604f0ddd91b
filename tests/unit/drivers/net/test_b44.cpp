// The BCM4401 driver against a register-level model of the chip: the backplane core's
// reset, the window switch to the PCI core, and rings reached through the 1 GiB window.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/b44.h"
#include "tests/platform/nic_fixture.h"
#include "core/errno.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 8, 0);
constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0x4d);
constexpr uint64_t GIB = uint64_t(1) << 30;

nic_chip* make_b44() {
	dma_heap_below(GIB);
	return new b44_model(BDF);
}
constexpr unsigned b44_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
// Seven frames in flight: an eighth would make the full ring look empty to the core.
// Receive descriptors give the core 1600 bytes (0x640) behind its 30-byte header; the
// header's length counts the FCS, which may be cut from a frame that fills them.
const nic_chip_kind b44_kind = {.name = "bcm4401",
				.make = make_b44,
				.driver_name = "BCM4401",
				.tx_ring = 7,
				.link_state = false,
				.hostile = b44_hostile,
				.counted = b44_hostile,
				.rx_trailer = 0,
				.rx_bounds = {rx_len_max(1604, 1600), rx_len_min(4, 0)}};
INSTANTIATE_TEST_SUITE_P(bcm4401, nic_conformance, ::testing::Values(&b44_kind), nic_chip_kind_name);

struct b44_fixture : pci_nic_test<b44_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		dma_heap_below(GIB);
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, b44_model::MAC); }
};

TEST_F(b44_fixture, probe_routes_the_core_and_restores_the_window) {
	model->fn.set_bar(0, 0, 0);
	EXPECT_EQ(probe(), make_error(ENOMEM, OBJECT));
	EXPECT_EQ(pci->priv, nullptr);
	make(BDF);
	ASSERT_EQ(probe(), 0);
	EXPECT_TRUE(model->core_up());
	EXPECT_EQ(model->fn.get32(0x80), b44_model::ENET_CORE);
	EXPECT_EQ(model->pci_intvec & 2, 2u);
	EXPECT_EQ(model->pci_flags & 0xc, 0xcu);
	EXPECT_TRUE(netdev_link_ok(netdev));
	// Open resets the PHY through MDIO and fills the address table.
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(model->mdio_ctrl, 0x8du);
	EXPECT_EQ(model->cam[0][1], 0x10000u | 0x0010u);
	EXPECT_EQ(model->cam[0][0], 0x1844012cu);
	EXPECT_EQ(model->cam[63][1], 0x10000u);
	EXPECT_EQ(model->rx_ctrl, 0x3du);
}

// The header length counts the FCS; what is left must fit the 1600 bytes after the header.
TEST_F(b44_fixture, receive_header_length_is_checked) {
	const struct {
		long field;
		uint16_t flags;
		long delivered; // -1: dropped and counted
	} cases[] = {{64, 0, 60},     {4, 0, 0},   {3, 0, -1},  {1604, 0, 1600}, {1605, 0, -1},
		     {0xffff, 0, -1}, {64, 1, -1}, {64, 8, -1}, {64, 0x10, 60}};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases),
			  [&](const auto& c) { return model->inject_rx(frame(60, 0x5a), c.field, c.flags); });
}

// Memory outside the window is refused before any descriptor changes hands.
TEST_F(b44_fixture, transmit_beyond_1gib_is_refused_with_nothing_queued) {
	open();
	model->hold_tx(true);
	for (uint64_t start : {GIB, GIB - 30}) {
		io_buffer high{};
		high.head = high.data = bus_to_virt(start);
		high.tail = high.end = static_cast<char*>(high.data) + 60;
		EXPECT_EQ(netdev->op->transmit(netdev, &high), make_error(ENOTSUP, OBJECT)) << start;
	}
	for (uint8_t i = 0; i < 7; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, i))), 0);
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 9))), make_error(ENOBUFS, OBJECT));
	model->hold_tx(false);
	netdev_poll(netdev);
	ASSERT_EQ(model->sent.size(), 7u);
	EXPECT_EQ(model->sent[0], frame(60, 0));
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

// An error interrupt rebuilds the core and its rings; frames lost with the old ring are
// completed, and traffic carries on.
TEST_F(b44_fixture, error_interrupt_recovers) {
	open();
	model->hold_tx(true);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	unsigned resets = model->resets();
	model->istat |= 1u << 12;
	netdev_poll(netdev);
	EXPECT_GT(model->resets(), resets);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	model->hold_tx(false);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), 0);
	ASSERT_TRUE(model->receive(frame(60, 3)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], frame(60, 2));
}

} // namespace
