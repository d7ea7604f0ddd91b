// The JMicron driver against a register-level model of the chip: the PHY behind SMI,
// the EEPROM reload, engines started and stopped by link-change events.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/jme.h"
#include "tests/platform/nic_fixture.h"
#include "core/errno.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Runs the shared NIC conformance suite over two device ids, then checks what is particular to
// this driver with its own fixture. A test sets up frames, link state or ring faults in the model,
// lets netdev_poll carry them through the driver, and compares the model's registers and sent
// frames with the netdev's queues and counters. Opening the device is not enough to move traffic:
// the first poll after it takes the link event and starts the engines, so most tests begin with
// open_with_link.
constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 8, 0);
constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0x5b);

nic_chip* make_jme() { return new jme_model(BDF); }
nic_chip* make_jmfe() { return new jme_model(BDF, 0x0260); }
constexpr unsigned jme_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS | RX_PARTIAL;
// Sixteen transmit descriptors; each receive descriptor gives the chip 1526 bytes, and a
// frame must come in exactly one.
constexpr nic_chip_kind jme_kind_of(const char* name, nic_chip* (*make)(), const char* driver) {
	// The two kinds differ only in name, factory and driver name, so both device ids are held to
	// the same ring size and receive bounds.
	return {.name = name,
		.make = make,
		.driver_name = driver,
		.tx_ring = 16,
		.link_state = true,
		.hostile = jme_hostile,
		.counted = jme_hostile,
		.rx_trailer = 0,
		.starts_at_link_poll = true,
		.rx_bounds = {rx_len_max(1526, 1526), rx_len_min(14, 14), rx_parts_max(1, 60), rx_parts_min(1, 60)}};
}
const nic_chip_kind jme_kind = jme_kind_of("jmc250", make_jme, "jme");
const nic_chip_kind jmfe_kind = jme_kind_of("jmc260", make_jmfe, "jmfe");
INSTANTIATE_TEST_SUITE_P(jme, nic_conformance, ::testing::Values(&jme_kind, &jmfe_kind), nic_chip_kind_name);

struct jme_fixture : pci_nic_test<jme_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, jme_model::MAC); }
	// A failed ASSERT in here returns from this helper only, so the calling test would carry on
	// without a link.
	void open_with_link() {
		open();
		netdev_poll(netdev);
		ASSERT_TRUE(netdev_link_ok(netdev));
	}
	size_t queued() { return nic_tx_queued(netdev); }
};

TEST_F(jme_fixture, nothing_moves_until_the_link_event) {
	open();
	EXPECT_FALSE(netdev_link_ok(netdev));
	EXPECT_FALSE(model->receive(frame(60, 1)));
	// The engines are off: the frame waits, and the chip is never started without a ring.
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), 0);
	EXPECT_TRUE(model->sent.empty());
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	// The frame queued before the link came up is completed as an error by the poll that starts
	// the engines, not sent late.
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	EXPECT_TRUE(model->sent.empty());

	ASSERT_TRUE(model->receive(frame(60, 3)));
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 4))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
	netdev_poll(netdev);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], frame(60, 4));
}

TEST_F(jme_fixture, held_transmits_end_with_enolink_when_the_link_returns) {
	open_with_link();
	model->hold_tx(true);
	for (uint8_t i = 0; i < 16; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, i))), 0);
	// The sixteen held frames fill the ring, so the seventeenth is refused at once and counted as
	// bad.
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 0xff))), make_error(EOVERFLOW, OBJECT));
	model->set_link(false);
	netdev_poll(netdev);
	EXPECT_FALSE(netdev_link_ok(netdev));
	// Losing the link completes nothing; the held frames stay queued until the poll that sees the
	// link return.
	EXPECT_EQ(queued(), 16u);
	model->hold_tx(false);
	model->set_link(true);
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
	EXPECT_EQ(queued(), 0u);
	EXPECT_TRUE(model->sent.empty());
	// Sixteen frames cancelled at link-up and the one refused on the full ring: 16 + 1 = 17.
	EXPECT_EQ(netdev->tx_stats.bad, 17u);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 0x42))), 0);
	netdev_poll(netdev);
	ASSERT_EQ(model->sent.size(), 1u);
}

// Whatever the chip claims to have used, only descriptors the driver owns are re-armed
// and the ring carries on.
TEST_F(jme_fixture, bad_receive_completions_rearm_their_descriptors) {
	const struct {
		const char* name;
		unsigned parts;
		int used;
		unsigned rearmed;
	} cases[] = {{"two_descriptors", 2, -1, 2}, {"count_zero", 1, 0, 1}, {"count_past_ring", 1, 100, 1}};
	open_with_link();
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		// Taken before the injection, because the model's position moves on as it uses
		// descriptors.
		uint32_t first = model->rx.cur;
		unsigned bad = netdev->rx_stats.bad;
		ASSERT_TRUE(model->inject_rx(frame(200, 1), c.parts, -1, 0, c.used));
		netdev_poll(netdev);
		EXPECT_TRUE(received().empty());
		// One bad frame counts once, even when it covered two descriptors.
		EXPECT_EQ(netdev->rx_stats.bad, bad + 1);
		for (unsigned i = 0; i < c.rearmed; i++)
			EXPECT_TRUE(model->desc(model->rx, (first + i) % 16)[3] & jme_model::OWN) << i;
		// A good frame after each bad one shows that driver and chip still agree on the next
		// descriptor.
		ASSERT_TRUE(model->receive(frame(60, 2)));
		netdev_poll(netdev);
		EXPECT_EQ(received().size(), 1u);
	}
}

// A frame that finds the ring used up stops the receive queue; the poll that takes the
// frames back refills the ring and starts the queue again.
TEST_F(jme_fixture, a_receive_ring_run_empty_is_refilled_and_started_again) {
	open_with_link();
	// The second round needs all sixteen descriptors again, so a refill that restored only some of
	// them would fail here.
	for (unsigned round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		std::vector<bytes> in;
		for (unsigned i = 0; i < 16; i++) {
			// Length and fill both vary, so a lost, repeated or reordered frame shows: frame 3 of
			// round 1 has 63 bytes filled with 19.
			in.push_back(frame(60 + i, uint8_t(16 * round + i)));
			ASSERT_TRUE(model->receive(in.back())) << i;
		}
		EXPECT_FALSE(model->receive(frame(60, 0xff)));
		EXPECT_FALSE(model->rx.started);
		netdev_poll(netdev);
		EXPECT_EQ(received(), in);
		EXPECT_TRUE(model->rx.started);
		bytes next = frame(100, uint8_t(0x80 + round));
		ASSERT_TRUE(model->receive(next));
		netdev_poll(netdev);
		EXPECT_EQ(received(), std::vector<bytes>{next});
	}
}

TEST_F(jme_fixture, link_configures_speed_duplex_and_revision_patches) {
	constexpr uint32_t UP = (1u << 10) | (1u << 11), FULL = 1u << 13, M100 = 1u << 14, M1000 = 2u << 14;
	// Rows with the same link word separate the chips: UP alone gives gpreg1 0x20 and a PHY write
	// of 4 at revision 0x11, but 0 and no write at revision 0x02.
	const struct {
		uint16_t device;
		uint8_t rev;
		uint32_t word;
		uint32_t ghc, gpreg1;
		int comm2; // PHY register 0x1b written at link, -1: not
	} cases[] = {
		{0x0250, 0x11, UP | M100 | FULL, 0xa00060, 0x40, 0},
		{0x0250, 0x11, UP | M100, 0xa00020, 0x60, 0},
		{0x0250, 0x11, UP | M1000 | FULL, 0x500070, 0, 4},
		{0x0250, 0x11, UP, 0xa00010, 0x20, 4},
		{0x0250, 0x02, UP, 0xa00010, 0, -1},
		{0x0260, 0x11, UP | M100, 0xa00020, 0, -1},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.device << " " << unsigned(c.rev) << " " << c.word);
		make(BDF, c.device, c.rev).link_word = c.word;
		open();
		// Drops the writes made while probing and opening, so that only those of the link poll are
		// judged.
		model->phy_writes.clear();
		netdev_poll(netdev);
		ASSERT_TRUE(netdev_link_ok(netdev));
		EXPECT_EQ(model->reg(jme_model::GHC), c.ghc);
		EXPECT_EQ(model->reg(jme_model::GPREG1), c.gpreg1);
		// Keeps the last value written to the register; -1 survives only if there was no write.
		int comm2 = -1;
		for (auto& [r, v] : model->phy_writes)
			if (r == 0x1b)
				comm2 = v;
		EXPECT_EQ(comm2, c.comm2);
		// Depends on duplex alone: with bit 13 of the link word set 0x60000323 is expected,
		// otherwise 0x6000033f, whatever the speed.
		EXPECT_EQ(model->reg(0x014), c.word & FULL ? 0x60000323u : 0x6000033fu);
	}
}

TEST_F(jme_fixture, probe_reloads_the_eeprom_and_sizes_reads) {
	model->reload_stuck = true;
	EXPECT_EQ(probe(), make_error(EIO, OBJECT));
	EXPECT_EQ(pci->priv, nullptr);
	const struct {
		uint8_t dcsr;
		uint32_t txcs;
	} cases[] = {{0x00, 0x14}, {0x10, 0x24}, {0x20, 0x34}, {0x5f, 0x34}};
	for (const auto& c : cases) {
		// A new model also clears the stuck reload; the byte and the address must be in place
		// before the device is opened below.
		make(BDF).fn.set8(0x59, c.dcsr);
		const uint8_t other[6] = {0x02, 0x44, 0x55, 0x66, 0x77, 0x88};
		memcpy(model->eeprom_mac, other, 6); // what the reload puts in the address registers
		open_with_link();
		EXPECT_EQ(memcmp(netdev->hw_addr, other, 6), 0);
		// Read after the link poll, so bit 0 is expected on top of the table's value: 0x24 becomes
		// 0x25.
		EXPECT_EQ(model->reg(jme_model::TXCS), c.txcs | 1) << unsigned(c.dcsr);
	}
}

} // namespace
