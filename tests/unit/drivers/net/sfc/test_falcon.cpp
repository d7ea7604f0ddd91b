// The Falcon driver and its board half against a model of the board: oword registers,
// a self-clearing reset, rings reached through the buffer table, an event writer, an
// SPI host over flash and EEPROM images, GPIO I2C parts and clause-45/22 PHYs.
#include <gtest/gtest.h>
#include <array>
#include <map>
#include <string.h>
#include <vector>
#include "tests/platform/models/falcon.h"
#include "tests/platform/nic_fixture.h"
#include "core/errno.h"
#include "core/settings.h"
#include "net/if_ether.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 2, 0, 0);
constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0x24);
constexpr int E_NOMEM = -0x31244089, E_TIMEDOUT = -0x4c244092, E_NOBUFS = -0x2a244089, E_AGAIN = -0x06244086;
constexpr int E_INVAL = -0x1c244082, E_IO = -0x1d244098;
constexpr uint32_t EV_TX = 2u << 28, EV_RX_OK = 1u << 24;
constexpr uint32_t GM_REG = 0x0e00;

// A frame the controller marks bad is dropped without a count; the link is reported up
// at probe and open only.
constexpr nic_chip_kind falcon_kind_for(const char* name, nic_chip* (*make)(), const char* driver) {
	return {.name = name,
		.make = make,
		.driver_name = driver,
		.tx_ring = 511,
		.link_state = false,
		.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
		.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
		.rx_trailer = 0,
		.no_reset_at_probe = true,
		// Receive descriptors give the chip 1600 bytes.
		.rx_bounds = {rx_len_max(1600, 1600), rx_len_min(14, 14)},
		// Transmit events name a descriptor of the 512-entry ring.
		.tx_index_ring = 512};
}
const nic_chip_kind falcon_kind = falcon_kind_for(
	"falcon_b0", []() -> nic_chip* { return new falcon_model(BDF); }, "falconb0");
// An A1 FPGA board with a 10G MAC: the other queue-table addresses and end-of-poll step.
const nic_chip_kind falcon_a1_kind = falcon_kind_for(
	"falcon_a1",
	[]() -> nic_chip* {
		falcon_model::board b;
		b.revision = 0, b.asic = false, b.board_type = 2;
		return new falcon_model(BDF, b);
	},
	"falcon");
INSTANTIATE_TEST_SUITE_P(falcon, nic_conformance, ::testing::Values(&falcon_kind, &falcon_a1_kind), nic_chip_kind_name);

struct falcon_fixture : pci_nic_test<falcon_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	falcon_model& board(void (*edit)(falcon_model::board&)) {
		falcon_model::board b;
		edit(b);
		return make(BDF, b);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, falcon_model::MAC); }
	uint64_t event_at(unsigned index) { return model->ring(model->evq_id) + 8 * index; }
	uint32_t gm(unsigned n) { return model->regs[GM_REG + 16 * n][0]; }
};

// ---- storage and board discovery --------------------------------------------------------

// The configuration store is the flash when there is one; the option store lives on
// the EEPROM only.
TEST_F(falcon_fixture, storage_decides_the_address_source_and_the_option_store) {
	const struct {
		bool flash, eeprom, small;
		bool nvo;
	} cases[] = {{true, true, false, true},
		     {true, false, false, false},
		     {false, true, false, true},
		     {true, true, true, true}};
	for (auto& c : cases) {
		SCOPED_TRACE(testing::Message() << c.flash << c.eeprom << c.small);
		falcon_model::board b;
		b.flash = c.flash, b.eeprom = c.eeprom, b.small_eeprom = c.small;
		make(BDF, b);
		// The other device holds another address, which must not be the one taken.
		if (c.flash && c.eeprom && !c.small) {
			const uint8_t other[6] = {0x00, 0x0f, 0x53, 9, 9, 9};
			memcpy(model->eeprom->mem.data() + 0x310, other, 6);
		}
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, falcon_model::MAC, 6), 0);
		settings* nvo = settings_find_child(netdev_settings(netdev), "nvo");
		EXPECT_EQ(nvo != nullptr, c.nvo);
		bool eeprom_used = false;
		for (auto& op : model->spi_log)
			eeprom_used |= !op.flash;
		EXPECT_EQ(eeprom_used, c.eeprom);
		if (c.small) {
			// Address bit 8 travels in the command; one address byte follows.
			falcon_model::spi_op want = {false, 0x0b, 1, 0x50};
			EXPECT_NE(std::find(model->spi_log.begin(), model->spi_log.end(), want), model->spi_log.end());
		}
		remove();
	}
	falcon_model::board none;
	none.flash = none.eeprom = false;
	make(BDF, none);
	EXPECT_EQ(probe(), E_IO);
}

TEST_F(falcon_fixture, option_store_is_written_through_the_spi_host) {
	ASSERT_EQ(probe(), 0);
	settings* nvo = settings_find_child(netdev_settings(netdev), "nvo");
	ASSERT_NE(nvo, nullptr);
	ASSERT_EQ(settings_store_formatted(nvo, &filename_setting, "boot/falcon.efi"), 0);
	remove();
	ASSERT_EQ(probe(), 0);
	nvo = settings_find_child(netdev_settings(netdev), "nvo");
	ASSERT_NE(nvo, nullptr);
	char buf[32];
	ASSERT_GT(settings_fetch_string(nvo, &filename_setting, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "boot/falcon.efi");
	// The store starts at 0x100 of the EEPROM; the flash was never written.
	EXPECT_NE(model->eeprom->mem[0x100], 0xff);
	EXPECT_EQ(model->flash->programs, 0u);
}

TEST_F(falcon_fixture, bad_board_descriptions_are_refused) {
	const struct {
		unsigned at;
		uint8_t value;
		int rc;
	} cases[] = {
		{0x3a2, 1, E_INVAL},    // version 1
		{0x3a0, 0x1d, E_INVAL}, // magic
		{0x3af, 4, E_INVAL},    // board type
		{0x3af, 0, E_INVAL},    // board type
		{0x3a9, 7, E_INVAL},    // PHY type
		{0x3a9, 0, E_INVAL},    // PHY type
		{0x3a2, 3, 0},          // a later version
		{0x3af, 3, 0},          // a board without power control
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.at);
		make(BDF);
		model->store_image(c.at, &c.value, 1);
		EXPECT_EQ(probe(), c.rc);
		EXPECT_EQ(pci->priv != nullptr, c.rc == 0);
		remove();
	}
	// An erased address is no station's.
	make(BDF);
	const uint8_t erased[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	model->set_mac(erased);
	EXPECT_EQ(probe(), make_error(EINVAL, OBJECT, 5));
}

// ---- open --------------------------------------------------------------------------------

// Each PHY type's set-up against a clause-45 PHY; the link flag comes from the link wait.
TEST_F(falcon_fixture, each_ten_gigabit_phy_type_comes_up) {
	for (uint8_t type : {1, 3, 4, 5, 6}) {
		SCOPED_TRACE(int(type));
		falcon_model::board b;
		b.phy_type = type;
		make(BDF, b);
		open();
		EXPECT_TRUE(netdev_link_ok(netdev));
		EXPECT_EQ(model->mac_ctrl, 0xffff0017u);
		ASSERT_TRUE(model->receive(frame(60, type)));
		netdev_poll(netdev);
		EXPECT_EQ(received().size(), 1u);
		remove();
	}
}

// The 1G MAC set-up follows the clause-22 PHY's common abilities.
TEST_F(falcon_fixture, gigabit_mac_follows_the_common_abilities) {
	const struct {
		uint16_t adv, ctrl1000, lpa, stat1000;
		uint32_t mac_ctrl, cfg1, cfg2;
		bool half;
	} cases[] = {
		{0x1e1, 0x300, 0x1e1, 0xc00, 0xffff0016, 0x25, 0x7205, false}, // gigabit full duplex, no pause
		{0x5e0, 0, 0x5e0, 0, 0xffff0015, 0x35, 0x7105, false},         // 100 full with pause
		{0x1e0, 0, 0x0a0, 0, 0xffff0015, 0x35, 0x7104, true},          // 100 half
		{0, 0, 0, 0, 0xffff0014, 0x35, 0x7104, true},                  // nothing common: 10 half
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.mac_ctrl);
		falcon_model::board b;
		b.ten_g = false, b.phy_type = 2;
		make(BDF, b);
		model->c22[4] = c.adv, model->c22[9] = c.ctrl1000, model->c22[5] = c.lpa, model->c22[10] = c.stat1000;
		open();
		EXPECT_EQ(model->mac_ctrl, c.mac_ctrl);
		EXPECT_EQ(gm(0), c.cfg1);
		EXPECT_EQ(gm(1), c.cfg2);
		EXPECT_EQ((gm(0x17) >> 22) & 1, c.half ? 1u : 0u);
		EXPECT_EQ(gm(0x10), 0x03020153u); // address bytes 2-5
		EXPECT_EQ(gm(0x11), 0x0f000000u);
		remove();
	}
}

// A failed open leaves the board powered off, the controller reset, the rings freed.
TEST_F(falcon_fixture, failed_opens_give_their_error_and_leave_nothing_running) {
	const struct {
		const char* what;
		void (*board)(falcon_model::board&);
		void (*chip)(falcon_model&);
		int rc;
		unsigned long long max_ms;
	} cases[] = {
		// No second attempt and no settling wait.
		{"gigabit without link",
		 [](falcon_model::board& b) { b.ten_g = false, b.phy_type = 2, b.board_type = 2; },
		 [](falcon_model& m) { m.set_link(false); }, E_AGAIN, 1000},
		{"10G without link", [](falcon_model::board&) {}, [](falcon_model& m) { m.set_link(false); },
		 E_TIMEDOUT, 60000},
		{"reset never ends", [](falcon_model::board&) {}, [](falcon_model& m) { m.reset_stuck = true; },
		 E_TIMEDOUT, 1000},
		// A PHY the MDIO master cannot reach: each failed transaction is aborted.
		{"10G MDIO errors", [](falcon_model::board& b) { b.phy_type = 4; },
		 [](falcon_model& m) { m.mdio_error = true; }, E_TIMEDOUT, 60000},
		{"1G MDIO errors", [](falcon_model::board& b) { b.ten_g = false, b.phy_type = 2, b.board_type = 2; },
		 [](falcon_model& m) { m.mdio_error = true; }, E_AGAIN, 1000},
		{"no power good", [](falcon_model::board&) {}, [](falcon_model& m) { m.exp.dead = true; }, E_TIMEDOUT,
		 60000},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.what);
		board(c.board);
		ASSERT_EQ(probe(), 0);
		c.chip(*model);
		unsigned long long t0 = virtual_clock_usecs();
		EXPECT_EQ(netdev_open(netdev), c.rc);
		EXPECT_LT(virtual_clock_usecs() - t0, c.max_ms * 1000);
		EXPECT_FALSE(model->rxq.enabled || model->txq.enabled || model->evq_enabled);
		EXPECT_FALSE(model->exp.powered);
		EXPECT_EQ(model->mdio_aborts > 0, model->mdio_error);
		remove();
	}
	// A dead expander gets its outputs back to idle after all twenty attempts.
	EXPECT_EQ(model->exp.pulses, 20u);
	EXPECT_EQ(model->exp.mem[2], 0xff);
	EXPECT_EQ(model->exp.mem[7], 0xff);

	// A missing power monitor fails the board power-up with an I/O error.
	make(BDF).mon_present = false;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(error_code_of(netdev_open(netdev)), unsigned(EIO));
}

TEST_F(falcon_fixture, open_without_ring_memory_fails_and_powers_down) {
	ASSERT_EQ(probe(), 0);
	{
		heap_hog hog;
		hog.take({4096, 256, 32});
		EXPECT_EQ(netdev_open(netdev), E_NOMEM);
	}
	EXPECT_FALSE(model->exp.powered);
	EXPECT_FALSE(model->rxq.enabled || model->txq.enabled || model->evq_enabled);
	ASSERT_EQ(netdev_open(netdev), 0);
}

// Only an FPGA B0 board has its tables cleared by the driver.
TEST_F(falcon_fixture, global_reset_clears_tables_only_on_an_fpga_b0_board) {
	open();
	EXPECT_EQ(model->sram_clears, 0u);
	EXPECT_TRUE(model->exp.powered);
	netdev_close(netdev);
	EXPECT_FALSE(model->exp.powered); // the board is powered down at close
	remove();
	board([](falcon_model::board& b) { b.asic = false, b.board_type = 2; });
	open();
	// Two 32-bit writes for each 64-bit word of the SRAM, at the open's reset.
	EXPECT_EQ(model->sram_clears, 2ul * (0x800000 / 8));
	ASSERT_TRUE(model->receive(frame(60, 1)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

// ---- data path ------------------------------------------------------------------------------

TEST_F(falcon_fixture, an_event_with_either_half_empty_ends_the_poll) {
	open();
	ASSERT_TRUE(model->receive(frame(60, 1)));
	for (unsigned half : {0u, 4u}) {
		uint32_t saved = dma_read32(event_at(0) + half);
		dma_write32(event_at(0) + half, 0xffffffff);
		causes.may_stand_after_next_poll(); // the event the driver cannot see yet stays unread
		netdev_poll(netdev);
		EXPECT_TRUE(received().empty()) << half;
		dma_write32(event_at(0) + half, saved);
	}
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

// A completion names the last finished descriptor; one beyond what is in flight is
// refused, so no unsent buffer is completed and the counters stay true.
TEST_F(falcon_fixture, transmit_completions_are_taken_up_to_the_named_index_only) {
	open();
	model->hold_tx(true);
	for (uint8_t i = 0; i < 8; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, i))), 0);
	ASSERT_TRUE(model->write_event(5, EV_TX));
	netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 2u);
	EXPECT_EQ(netdev->tx_stats.good, 6u);
	for (uint32_t index : {100u, 5u, 511u}) {
		ASSERT_TRUE(model->write_event(index, EV_TX));
		netdev_poll(netdev);
		EXPECT_EQ(nic_tx_queued(netdev), 2u) << index;
	}
	// 100 and 511 run ahead; 5 again is nothing new.
	EXPECT_EQ(nic_error_count(netdev->tx_stats, make_error(EINVAL, OBJECT, 3)), 2u);
	EXPECT_EQ(netdev->tx_stats.good, 6u);

	// The ring holds 511: the next is refused with the driver's own error.
	for (unsigned i = 2; i < 511; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 0))), 0) << i;
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 0))), E_NOBUFS);
	// What closes unsent is cancelled, not reported sent.
	unsigned bad = netdev->tx_stats.bad;
	netdev_close(netdev);
	EXPECT_EQ(netdev->tx_stats.good, 6u);
	EXPECT_EQ(netdev->tx_stats.bad, bad + 511);
	EXPECT_EQ(nic_error_count(netdev->tx_stats, make_error(ECANCELED, OBJECT)), 511u);
}

TEST_F(falcon_fixture, receive_lengths_outside_a_frame_and_the_buffer_are_dropped) {
	const struct {
		long len;
		long delivered;
	} cases[] = {{60, 60}, {14, 14}, {13, -1}, {0, -1}, {1600, 1600}, {1601, -1}, {0x3fff, -1}, {1514, 1514}};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases),
			  [&](const auto& c) { return model->inject_rx(frame(1600, 0x5a), c.len); });
	EXPECT_EQ(nic_error_count(netdev->rx_stats, make_error(EINVAL, OBJECT, 1)), 4u);
}

// More receive events than buffers posted: the extra one is counted, not passed up.
TEST_F(falcon_fixture, a_receive_event_without_a_posted_buffer_is_counted) {
	open();
	for (uint8_t i = 0; i < 15; i++)
		ASSERT_TRUE(model->receive(frame(60, i)));
	ASSERT_TRUE(model->write_event(60u << 16, EV_RX_OK));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 15u);
	EXPECT_EQ(netdev->rx_stats.bad, 1u);
	EXPECT_EQ(nic_error_count(netdev->rx_stats, make_error(EINVAL, OBJECT, 2)), 1u);
	ASSERT_TRUE(model->receive(frame(60, 0x77)));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame(60, 0x77));
}

TEST_F(falcon_fixture, forced_interrupt_lands_in_the_interrupt_block) {
	open();
	netdev_irq(netdev, 1);
	EXPECT_EQ(model->forced_interrupts, 0u);
	netdev->op->irq(netdev, 2);
	EXPECT_EQ(model->forced_interrupts, 1u);
	netdev->op->irq(netdev, 0);
	EXPECT_EQ(model->regs[0x10][0], 0u);
}

} // namespace
