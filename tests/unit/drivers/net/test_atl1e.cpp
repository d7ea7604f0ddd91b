// The Atheros L1E driver against a register-level model of the chip: the PHY behind
// MDIO, the transmit ring, and receive pages of headed records with write-offset words.
#include <gtest/gtest.h>
#include <algorithm>
#include <string.h>
#include <vector>
#include "tests/platform/models/atl1e.h"
#include "tests/platform/nic_fixture.h"
#include "core/errno.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 9, 0);
constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0x51);

nic_chip* make_l1e() { return new atl1e_model(BDF); }
nic_chip* make_l2e_b() { return new atl1e_model(BDF, 0x1066, 0xf0, false); }
constexpr unsigned atl1e_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
// A record's length counts the FCS; the first record of a page may run to the end of its
// 9728 bytes, its 16-byte header included.
const nic_chip_kind l1e_kind = {.name = "l1e",
				.make = make_l1e,
				.driver_name = "atl1e_26",
				.tx_ring = 31,
				.link_state = true,
				.hostile = atl1e_hostile,
				.counted = atl1e_hostile,
				.rx_trailer = 0,
				.starts_at_link_poll = true,
				.rx_bounds = {rx_len_max(9712, 9708), rx_len_min(18, 14)}};
const nic_chip_kind l2e_kind = {.name = "l2e_b",
				.make = make_l2e_b,
				.driver_name = "atl1e_66",
				.tx_ring = 31,
				.link_state = true,
				.hostile = atl1e_hostile,
				.counted = atl1e_hostile,
				.rx_trailer = 0,
				.starts_at_link_poll = true,
				.rx_bounds = {rx_len_max(9712, 9708), rx_len_min(18, 14)}};
INSTANTIATE_TEST_SUITE_P(atl1e, nic_conformance, ::testing::Values(&l1e_kind, &l2e_kind), nic_chip_kind_name);

struct atl1e_fixture : pci_nic_test<atl1e_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, atl1e_model::MAC); }
	void open_with_link() {
		open();
		netdev_poll(netdev);
		ASSERT_TRUE(netdev_link_ok(netdev));
	}
	size_t queued() { return nic_tx_queued(netdev); }
};

TEST_F(atl1e_fixture, records_are_padded_to_32_bytes) {
	open_with_link();
	ASSERT_TRUE(model->receive(frame(60, 1)));
	ASSERT_TRUE(model->receive(frame(60, 2)));
	EXPECT_EQ(model->record_offset, 96u);
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0], frame(60, 1));
	EXPECT_EQ(got[1], frame(60, 2));
}

// Records of 512 bytes fill a page exactly: each page is handed back as it ends.
TEST_F(atl1e_fixture, a_page_that_ends_at_its_size_is_handed_back) {
	open_with_link();
	for (unsigned round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		unsigned page = model->cur_page;
		for (unsigned i = 0; i < 16; i++) {
			ASSERT_TRUE(model->receive(frame(492, uint8_t(i))));
			if (i < 15)
				netdev_poll(netdev);
		}
		EXPECT_EQ(model->record_offset + 512, 8192u);
		EXPECT_FALSE(model->valid[page]);
		netdev_poll(netdev);
		EXPECT_TRUE(model->valid[page]);
		EXPECT_EQ(model->cur_page, page ^ 1);
		auto got = received();
		ASSERT_EQ(got.size(), 16u);
		EXPECT_EQ(got[15], frame(492, 15));
	}
}

// The chip's numbering skipping ahead: receive carries on from the record it met.
TEST_F(atl1e_fixture, a_sequence_gap_is_counted_and_receive_carries_on) {
	open_with_link();
	ASSERT_TRUE(model->inject_rx(frame(60, 1), -1, 0, 0, 3));
	ASSERT_TRUE(model->receive(frame(60, 2)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 2u);
	EXPECT_EQ(netdev->rx_stats.bad, 1u);
}

TEST_F(atl1e_fixture, transmit_needs_link_and_room) {
	open();
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 0))), make_error(EINVAL, OBJECT));
	netdev_poll(netdev);
	model->hold_tx(true);
	for (uint8_t i = 0; i < 31; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, i))), 0);
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 0xff))), make_error(EBUSY, OBJECT));
}

// A consumer index the ring cannot have ends nothing; one past the queued frames ends
// only those.
TEST_F(atl1e_fixture, completions_stop_at_what_was_queued) {
	open_with_link();
	model->hold_tx(true);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), 0);
	for (uint32_t cons : {40u, 0xffffu}) {
		model->put(atl1e_model::TPD_CONS, cons, 2);
		model->put(atl1e_model::ISR, 1u << 17);
		netdev_poll(netdev);
		EXPECT_EQ(queued(), 2u) << cons;
	}
	model->put(atl1e_model::TPD_CONS, 10, 2);
	model->put(atl1e_model::ISR, 1u << 17);
	netdev_poll(netdev);
	EXPECT_EQ(queued(), 0u);
	EXPECT_EQ(netdev->tx_stats.good, 2u);
}

TEST_F(atl1e_fixture, bring_down_cancels_unsent_frames) {
	open_with_link();
	model->hold_tx(true);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), 0);
	netdev_close(netdev);
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	EXPECT_EQ(netdev->tx_stats.bad, 2u);
	model->hold_tx(false);
	EXPECT_TRUE(model->sent.empty());
}

// A DMA time-out restarts the controller, and a new negotiation brings the link back.
TEST_F(atl1e_fixture, recovery_from_a_dma_timeout_regains_the_link) {
	open_with_link();
	unsigned resets = model->resets();
	model->put(atl1e_model::ISR, 1u << 10);
	// The model's PHY ends the negotiation its reset restarts at once: its link cause
	// arrives after the poll's acknowledge, for the next poll.
	causes.may_stand_after_next_poll();
	netdev_poll(netdev);
	EXPECT_GT(model->resets(), resets);
	netdev_poll(netdev);
	ASSERT_TRUE(netdev_link_ok(netdev));
	ASSERT_TRUE(model->receive(frame(60, 7)));
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 8))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
	ASSERT_EQ(model->sent.size(), 1u);
}

TEST_F(atl1e_fixture, l2e_revision_b_skips_its_missing_registers) {
	const struct {
		uint8_t revision;
		bool gigabit;
		bool written;
		int ctrl1000; // value written to PHY register 9, -1: never
	} cases[] = {
		{0xb0, true, true, 0x200}, {0xb0, false, true, 0}, {0xef, false, true, 0}, {0xf0, true, false, -1}};
	for (const auto& c : cases) {
		SCOPED_TRACE(unsigned(c.revision));
		make(BDF, 0x1026, c.revision, c.gigabit);
		open_with_link();
		for (uint32_t reg : {0x1582u, 0x1584u, 0x15a4u, 0x15a8u}) {
			bool seen =
				std::find(model->written.begin(), model->written.end(), reg) != model->written.end();
			EXPECT_EQ(seen, c.written) << std::hex << reg;
		}
		int ctrl1000 = -1;
		for (auto& [r, v] : model->phy_writes)
			if (r == 9)
				ctrl1000 = v;
		EXPECT_EQ(ctrl1000, c.ctrl1000);
	}
}

} // namespace
