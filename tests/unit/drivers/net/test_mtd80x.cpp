// The MTD80x driver against a register-level model of the chip: self-clearing reset
// bits, circular descriptor lists, and 32-bit bus addresses.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/mtd80x.h"
#include "tests/platform/nic_fixture.h"
#include "core/errno.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 7, 0);
constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0x66);

nic_chip* make_mtd80x() { return new mtd80x_model(BDF); }
constexpr unsigned mtd80x_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
// The link is reported up once, at probe. Four transmit descriptors; receive descriptors
// give the chip 1522 bytes, and its length counts the CRC.
const nic_chip_kind mtd80x_kind = {.name = "mtd803",
				   .make = make_mtd80x,
				   .driver_name = "mtd803",
				   .tx_ring = 4,
				   .link_state = false,
				   .hostile = mtd80x_hostile,
				   .counted = mtd80x_hostile,
				   .rx_trailer = 0,
				   .rx_bounds = {rx_len_max(1522, 1518), rx_len_min(18, 14)}};
INSTANTIATE_TEST_SUITE_P(mtd80x, nic_conformance, ::testing::Values(&mtd80x_kind), nic_chip_kind_name);

struct mtd80x_fixture : pci_nic_test<mtd80x_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, mtd80x_model::MAC); }
};

TEST_F(mtd80x_fixture, probe_fails_cleanly_without_bar_or_reset) {
	model->stuck_reset = true;
	EXPECT_EQ(probe(), make_error(ETIMEDOUT, OBJECT));
	EXPECT_EQ(pci->priv, nullptr);
	make(BDF).fn.set_bar(0, 0, 0);
	EXPECT_EQ(error_code_of(probe()), ENODEV);
	make(BDF);
	ASSERT_EQ(probe(), 0);
	EXPECT_TRUE(netdev_link_ok(netdev));
}

// The length field counts the CRC; what is left must hold a header and fit the buffer.
TEST_F(mtd80x_fixture, receive_length_field_is_checked) {
	const struct {
		long field;
		long delivered; // -1: dropped and counted
	} cases[] = {{64, 60}, {18, 14}, {17, -1}, {3, -1}, {0, -1}, {1522, 1518}, {1523, -1}, {0xfff, -1}};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases),
			  [&](const auto& c) { return model->inject_rx(frame(1514, 0x5a), c.field); });
}

// Memory the chip cannot reach is refused before any descriptor changes hands.
TEST_F(mtd80x_fixture, transmit_beyond_4gib_is_refused_with_nothing_queued) {
	open();
	model->hold_tx(true);
	for (uint64_t start : {uint64_t(1) << 32, (uint64_t(1) << 32) - 30}) {
		io_buffer high{};
		high.head = high.data = bus_to_virt(start);
		high.tail = high.end = static_cast<char*>(high.data) + 60;
		EXPECT_EQ(netdev->op->transmit(netdev, &high), make_error(ENOTSUP, OBJECT)) << start;
	}
	// All four descriptors are still free.
	for (uint8_t i = 0; i < 4; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, i))), 0);
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 9))), make_error(ENOBUFS, OBJECT));
	model->hold_tx(false);
	netdev_poll(netdev);
	ASSERT_EQ(model->sent.size(), 4u);
	EXPECT_EQ(model->sent[0], frame(60, 0));
	EXPECT_EQ(model->tx_controls[0], 0xbe000000u | 60u << 11 | 60u);
}

// Engines that do not stop are reset before their rings are freed, so nothing the chip
// does afterwards lands in freed memory.
TEST_F(mtd80x_fixture, close_resets_engines_that_keep_running) {
	open();
	unsigned before = model->resets();
	model->never_stops = true;
	netdev_close(netdev);
	EXPECT_EQ(model->resets(), before + 1);
	EXPECT_FALSE(model->receive(frame(60, 1)));
	model->never_stops = false;
	ASSERT_EQ(netdev_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame(60, 2)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

} // namespace
