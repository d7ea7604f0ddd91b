// The Tigon3 driver against a register-level model of the chip: registers through the
// configuration window, SRAM with the boot firmware's block and handshake, an EEPROM, a
// PHY behind MDIO, the status block and rings, and the DMA-test engine.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/tigon3.h"
#include "tests/platform/nic_fixture.h"
#include "core/errno.h"
#include "drivers/net/tg3/tigon3.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 2, 0, 0);
constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0x54);
using K = tigon3_kind;

// Chip kinds: device, chip revision word, later chip id, bus, PHY, SRAM configuration.
const K PCIE_5751 = {0x1677, 0x4001, 0, K::PCIE, 0xbc050cc1, 0x100};
const K ASIC_C = {0x1713, 0xc002, 0, K::PCIE, 0xdc00ac41, 0x100};
const K ASIC_7 = {0x1645, 0x7200, 0, K::PCIX, 0x60008111, 0x100};
const K ASIC_0 = {0x1644, 0x0105, 0, K::PCIX, 0x60008051, 0x100};
const K ASIC_1 = {0x1646, 0x1002, 0, K::PCIX, 0x60008161, 0x100};
const K ASIC_3 = {0x1653, 0x3003, 0, K::PCI, 0x60008341, 0x100};
const K LEVEL_3 = {0x1698, 0xf000, 0x05784100, K::PCIE, 0xbc050ff1, 0x100};
const K LEVEL_4 = {0x16b5, 0xf000, 0x57785000, K::PCIE, 0xbc050ff1, 0x100};
const K LEVEL_5 = {0x1655, 0xf000, 0x05717000, K::PCIE, 0x5c0d8a41, 0x100};
// A fibre board the PHY cannot name: its subsystem ids say serdes.
const K FIBRE = {0x1645, 0x7200, 0, K::PCIX, 0, 0x100, true, 0x14e4, 0x0003};
// A serdes behind MDIO, as the boot firmware's block names it.
const K MII_SERDES = {0x1653, 0x3003, 0, K::PCI, 0xbc050ff1, 0x120};
// A fibre board whose chip negotiates 1000BASE-X itself.
const K FIBRE_HW = {0x1648, 0x2003, 0, K::PCIX, 0, 0x100, true, 0x14e4, 0x0003};

nic_chip* make_tigon3() { return new tigon3_model(BDF, PCIE_5751); }
constexpr unsigned tigon3_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
// 511 frames in flight on the 512-entry send ring; standard receive descriptors give the
// chip 1536 bytes (0x600), and the length it returns counts the CRC, which may be cut
// from a frame that fills them.
const nic_chip_kind tigon3_conformance = {.name = "tigon3",
					  .make = make_tigon3,
					  .driver_name = "14e4-1677",
					  .tx_ring = 511,
					  .link_state = true,
					  .hostile = tigon3_hostile,
					  .counted = tigon3_hostile,
					  .rx_trailer = 0,
					  .rx_bounds = {rx_len_max(1540, 1536), rx_len_min(4, 0)}};
INSTANTIATE_TEST_SUITE_P(tigon3, nic_conformance, ::testing::Values(&tigon3_conformance), nic_chip_kind_name);

struct tigon3_fixture : pci_nic_test<tigon3_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF, PCIE_5751);
	}
	tigon3_nic* tp() { return netdev_priv<tigon3_nic>(netdev); }
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, tigon3_model::MAC); }
	// After a fibre link change the driver marks the status word updated itself, so that
	// unmasking raises the interrupt again: that mark is its own, not a cause left.
	void fibre_marks_updates() { causes.allow(1); }
	// Link events from the chip until the driver reports the link (at most `checks`).
	void link_checks(unsigned checks) {
		for (unsigned i = 0; i < checks && !netdev_link_ok(netdev); i++) {
			model->set_link(true);
			netdev_poll(netdev);
		}
	}
	void expect_link_lost() {
		model->set_link(false);
		netdev_poll(netdev);
		EXPECT_FALSE(netdev_link_ok(netdev));
	}
};

// ---- identification --------------------------------------------------------------------------

// What each generation makes of itself: ladder, flags, PHY flags, mailboxes, buffer manager.
TEST_F(tigon3_fixture, chip_kinds_set_their_flags) {
	const struct {
		const char* name;
		const K* kind;
		uint32_t chip_id;
		uint8_t level;
		uint32_t flags_set, flags_clear;
		uint32_t quirks_set, quirks_clear;
		bool mmio_mailboxes;
		uint32_t bufmgr_1;
	} cases[] = {
		{"pcie", &PCIE_5751, 0x4001, 2, TG3_PCIE | TG3_STATUS_TAGGING | TG3_WRITE_PROTECT,
		 TG3_PCIX | TG3_CLOCK_UNIT, TG3_PHY_BER, TG3_PHY_ASIC_C | TG3_PHY_10_100, false, 0x10},
		{"asic-c", &ASIC_C, 0xc002, 2, TG3_PCIE, TG3_PCIX,
		 TG3_PHY_ASIC_C | TG3_PHY_10_100 | TG3_PHY_NO_WIRESPEED, TG3_PHY_BER | TG3_PHY_JITTER, true, 0x04},
		{"asic-7", &ASIC_7, 0x7200, 0, TG3_PCIX, TG3_PCIE | TG3_STATUS_TAGGING,
		 TG3_PHY_ASIC7_COPPER | TG3_PHY_NO_WIRESPEED, TG3_PHY_BER, false, 0x20},
		{"asic-0", &ASIC_0, 0x0105, 0, TG3_PCIX | TG3_STATUS_TAGGING, TG3_PCIE, 0, TG3_PHY_ASIC7_COPPER, false,
		 0x20},
		{"asic-3", &ASIC_3, 0x3003, 1, TG3_STATUS_TAGGING, TG3_PCIE | TG3_PCIX,
		 TG3_PHY_BER | TG3_PHY_NO_WIRESPEED, 0, false, 0x10},
		{"level-3", &LEVEL_3, 0x05784100, 3, TG3_PCIE | TG3_CLOCK_UNIT | TG3_LINK_CTL_CLOCK, TG3_PCIX,
		 TG3_PHY_JITTER, TG3_PHY_BER, false, 0x10},
		{"level-4", &LEVEL_4, 0x57785000, 4, TG3_PCIE | TG3_CLOCK_UNIT, TG3_PCIX, 0, TG3_PHY_BER | TG3_PHY_EEE,
		 false, 0x2a},
		{"level-5", &LEVEL_5, 0x05717000, 5, TG3_PCIE | TG3_CLOCK_UNIT, 0, 0, TG3_PHY_EEE | TG3_PHY_BER, false,
		 0x2a},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		make(BDF, *c.kind);
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(tp()->chip_id, c.chip_id);
		EXPECT_EQ(tp()->level, c.level);
		EXPECT_EQ(tp()->flags & c.flags_set, c.flags_set);
		EXPECT_EQ(tp()->flags & c.flags_clear, 0u);
		EXPECT_EQ(tp()->phy_quirks & c.quirks_set, c.quirks_set);
		EXPECT_EQ(tp()->phy_quirks & c.quirks_clear, 0u);
		EXPECT_EQ(tp()->bufmgr[1], c.bufmgr_1);
		if (c.kind == &LEVEL_3) {
			EXPECT_EQ(tp()->otp_phy_cfg, 0x286c1640u); // no OTP word: the default
		}
		ASSERT_EQ(netdev_open(netdev), 0);
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
		ASSERT_EQ(model->sent.size(), 1u);
		EXPECT_EQ(model->mmio_mailbox_writes > 0, c.mmio_mailboxes);
		EXPECT_EQ(model->cfg_mailbox_writes > 0, !c.mmio_mailboxes);
		EXPECT_TRUE(netdev_link_ok(netdev));
		remove();
	}
}

TEST_F(tigon3_fixture, early_revision_5000_is_treated_as_6000) {
	K kind = PCIE_5751;
	kind.rev_id = 0x5000;
	make(BDF, kind);
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(tp()->chip_id, 0x6000u);
	EXPECT_EQ(tp()->level, 2);
}

// Without the boot firmware's block the defaults hold.
TEST_F(tigon3_fixture, missing_sram_block_keeps_the_defaults) {
	K kind = PCIE_5751;
	kind.sram_block = false;
	make(BDF, kind);
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(tp()->led_word, 0x800u);
	EXPECT_TRUE(tp()->flags & TG3_WRITE_PROTECT);
	EXPECT_FALSE(tp()->flags & TG3_NO_GPIO_KEEP);
	EXPECT_EQ(memcmp(netdev->hw_addr, tigon3_model::MAC, 6), 0); // from the EEPROM
}

TEST_F(tigon3_fixture, a_level_0_chip_without_pcix_or_pcie_is_refused) {
	K kind = ASIC_7;
	kind.bus = K::PCI;
	make(BDF, kind);
	EXPECT_EQ(probe(), make_error(EIO, OBJECT));
	EXPECT_EQ(pci->priv, nullptr);
}

TEST_F(tigon3_fixture, bar_0_must_be_a_memory_bar) {
	model->fn.set_bar(0, 0, 0);
	EXPECT_EQ(probe(), make_error(ENOENT, OBJECT));
	EXPECT_EQ(pci->priv, nullptr);
	make(BDF, PCIE_5751).fn.set_bar(0, 0xe000 | 1, 0x100);
	EXPECT_EQ(probe(), make_error(ENOENT, OBJECT));
	EXPECT_EQ(model->reset_count, 0u);
}

// ---- station address -------------------------------------------------------------------------

TEST_F(tigon3_fixture, address_from_sram_eeprom_or_registers) {
	const uint8_t sram_mac[6] = {0x00, 0x10, 0x18, 0x01, 0x02, 0x03};
	const uint8_t eeprom_mac[6] = {0x00, 0x10, 0x18, 0x04, 0x05, 0x06};
	const uint8_t reg_mac[6] = {0x00, 0x10, 0x18, 0x07, 0x08, 0x09};
	auto put_sram = [&](const uint8_t* m) {
		model->set_sram32(0x0c14, 0x484b0000 | uint32_t(m[0]) << 8 | m[1]);
		model->set_sram32(0x0c18, uint32_t(m[2]) << 24 | uint32_t(m[3]) << 16 | uint32_t(m[4]) << 8 | m[5]);
	};
	const uint8_t multicast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	const struct {
		const char* name;
		const uint8_t* sram; // null: no signature
		bool eeprom_works;
		const uint8_t* want; // null: refused
	} cases[] = {
		{"sram", sram_mac, true, sram_mac},
		{"multicast sram falls to eeprom", multicast, true, eeprom_mac},
		{"no signature", nullptr, true, eeprom_mac},
		{"dead eeprom falls to registers", nullptr, false, reg_mac},
		{"nothing valid", nullptr, false, nullptr},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		make(BDF, PCIE_5751);
		model->set_sram32(0x0c14, 0);
		if (c.sram)
			put_sram(c.sram);
		memcpy(&model->eeprom[0x7c + 2], eeprom_mac, 6);
		model->eeprom_dead = !c.eeprom_works;
		if (c.want == reg_mac) {
			model->regs[0x410] = uint32_t(reg_mac[0]) << 8 | reg_mac[1];
			model->regs[0x414] = uint32_t(reg_mac[2]) << 24 | uint32_t(reg_mac[3]) << 16 |
					     uint32_t(reg_mac[4]) << 8 | reg_mac[5];
		}
		int rc = probe();
		if (!c.want) {
			EXPECT_EQ(rc, make_error(EINVAL, OBJECT, 1));
			continue;
		}
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, c.want, 6), 0);
		remove();
	}
}

// ---- PHY -------------------------------------------------------------------------------------

TEST_F(tigon3_fixture, subsystem_14e4_0003_is_a_serdes) {
	make(BDF, FIBRE);
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(tp()->phy_ident, 0u);
	EXPECT_TRUE(tp()->phy_quirks & TG3_PHY_TBI);
	K unknown = FIBRE;
	unknown.subsys_device = 0x7777;
	make(BDF, unknown);
	EXPECT_EQ(probe(), make_error(ENODEV, OBJECT, 1));
}

// The slot time follows the negotiated link: long only for gigabit half duplex.
TEST_F(tigon3_fixture, link_speed_and_duplex_from_the_phy) {
	const struct {
		const K* kind;
		uint16_t aux;
		uint16_t speed;
		uint8_t duplex;
		uint32_t lengths;
	} cases[] = {
		{&PCIE_5751, 0x700, 1000, 1, 0x2620},      {&PCIE_5751, 0x600, 1000, 0, 0x26ff},
		{&PCIE_5751, 0x500, 100, 1, 0x2620},       {&PCIE_5751, 0x100, 10, 0, 0x2620},
		{&PCIE_5751, 0x400, 0xffff, 0xff, 0x2620}, {&ASIC_C, 0x40d, 100, 1, 0x2620},
		{&ASIC_C, 0x400, 10, 0, 0x2620},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.aux);
		make(BDF, *c.kind).aux_speed = c.aux;
		open();
		EXPECT_EQ(tp()->link_speed, c.speed);
		EXPECT_EQ(tp()->link_duplex, c.duplex);
		EXPECT_EQ(model->reg(0x464), c.lengths);
		remove();
	}
}

// A half-duplex link comes up whatever the pause bits say, and gets them corrected.
TEST_F(tigon3_fixture, half_duplex_link_rewrites_a_wrong_pause_advertisement) {
	model->aux_speed = 0x300;
	open();
	ASSERT_TRUE(netdev_link_ok(netdev));
	model->phy[4] = uint16_t((model->phy[4] & ~0xc00) | 0x800);
	model->set_link(true);
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
	EXPECT_EQ(model->phy[4] & 0xc00, 0x400);
}

// The early chips' PHY reset writes a DSP test pattern and reads it back.
TEST_F(tigon3_fixture, test_pattern_reset_on_the_early_chips) {
	make(BDF, ASIC_1);
	open();
	EXPECT_TRUE(netdev_link_ok(netdev));
	for (auto& ch : model->dsp_channel)
		EXPECT_EQ(ch, std::vector<uint16_t>(6, 0)); // left cleared
	remove();
	// A pattern that never reads back right is tried ten times, then given up quietly.
	make(BDF, ASIC_1).dsp_corrupt = true;
	open();
	EXPECT_EQ(model->dsp[0x000b], 0x4005); // the recovery word of a mismatch
	EXPECT_TRUE(netdev_link_ok(netdev));
}

// ---- reset and bring-up ----------------------------------------------------------------------

// Later chips have no such blocks to stop: until the core reset nothing touches them.
TEST_F(tigon3_fixture, level_1_and_up_never_stop_the_five_old_blocks) {
	for (const K* kind : {&ASIC_7, &PCIE_5751}) {
		make(BDF, *kind);
		open();
		model->writes_to.clear();
		netdev_close(netdev);
		bool touched = false;
		for (uint32_t off : model->writes_to) {
			if (off == 0x6804)
				break;
			touched |= off == 0x3400 || off == 0x3800 || off == 0x4000 || off == 0x4400 || off == 0x6400;
		}
		EXPECT_EQ(touched, kind == &ASIC_7);
		remove();
	}
}

TEST_F(tigon3_fixture, management_firmware_keeps_four_receive_rules) {
	const struct {
		const K* kind;
		uint32_t cfg;
		unsigned cleared;
	} cases[] = {
		{&ASIC_7, 0x100, 12},
		{&ASIC_7, 0x180, 8},
		{&PCIE_5751, 0x100, 4},
		{&PCIE_5751, 0x180, 0},
	};
	for (const auto& c : cases) {
		K kind = *c.kind;
		kind.sram_cfg = c.cfg;
		make(BDF, kind);
		model->writes_to.clear();
		open();
		unsigned cleared = 0;
		for (unsigned i = 4; i < 16; i++)
			for (uint32_t off : model->writes_to)
				if (off == 0x480 + 8 * i) {
					cleared++;
					break;
				}
		EXPECT_EQ(cleared, c.cleared) << c.cfg;
		remove();
	}
}

TEST_F(tigon3_fixture, firmware_and_buffer_manager_failures_fail_open_cleanly) {
	// No boot firmware: the one-second wait passes and the chip still runs.
	model->firmware = false;
	open();
	EXPECT_TRUE(netdev_link_ok(netdev));
	remove();
	// The small-memory family must see its firmware answer.
	make(BDF, ASIC_C).firmware = false;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(netdev_open(netdev), make_error(ENODEV, OBJECT));
	// A failed open is never closed: nothing of it may stay (the fixture checks the heap).
	remove();
	// A buffer manager that never starts fails the open the same way.
	make(BDF, PCIE_5751);
	ASSERT_EQ(probe(), 0);
	model->dead_bufmgr = true;
	EXPECT_EQ(netdev_open(netdev), make_error(ENODEV, OBJECT));
	EXPECT_FALSE(model->receive(frame(60, 1)));
}

// ---- DMA configuration -----------------------------------------------------------------------

TEST_F(tigon3_fixture, dma_test_retries_at_the_safe_write_boundary) {
	make(BDF, ASIC_7).dma_bad_boundary = true;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->dma_tests, 4u); // a failed round, then a good one
	EXPECT_EQ(model->fn.get32(0x6c) & 0x3800, 0x800u);
	remove();
	make(BDF, ASIC_7);
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->dma_tests, 2u);
	EXPECT_EQ(tp()->dma_control & 0x3800, 0x800u);
	remove();
	make(BDF, ASIC_7).dma_dead = true;
	EXPECT_EQ(probe(), make_error(ENODEV, OBJECT, 2));
	// The newest chips run no test and keep no buffer (the fixture checks the heap).
	make(BDF, LEVEL_4);
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->dma_tests, 0u);
	EXPECT_EQ(tp()->dma_control, 1u);
}

// ---- the rings -------------------------------------------------------------------------------

TEST_F(tigon3_fixture, receive_length_and_error_word) {
	const struct {
		long field;
		uint32_t err;
		long delivered; // -1: dropped and counted
	} cases[] = {
		{64, 0, 60}, {64, 0x00100000, 60}, {64, 0x00100005, -1}, {64, 0x00040000, -1}, {4, 0, 0},
		{3, 0, -1},  {0, 0, -1},           {1540, 0, 1536},      {1541, 0, -1},        {0xffff, 0, -1},
	};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases),
			  [&](const auto& c) { return model->inject_rx(frame(1514, 0x5a), c.field, c.err); });
}

TEST_F(tigon3_fixture, short_frames_are_padded_and_the_ring_holds_511) {
	open();
	model->hold_tx(true);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(20, 1))), 0);
	for (unsigned i = 1; i < 511; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0) << i;
	io_buffer* refused = iob_of(frame(60, 0));
	EXPECT_EQ(netdev->op->transmit(netdev, refused), make_error(ENOBUFS, OBJECT));
	free_iob(refused);
	model->hold_tx(false);
	netdev_poll(netdev);
	ASSERT_EQ(model->sent.size(), 511u);
	EXPECT_EQ(model->sent[0].size(), 60u);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

// A chip whose status block runs ahead of what was posted or queued completes nothing
// that was not there, and the rings carry on.
TEST_F(tigon3_fixture, indices_running_ahead_are_not_believed) {
	open();
	model->hold_tx(true);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	model->write_indices(300, 200);
	netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 0u); // the one queued frame, completed once
	EXPECT_EQ(tp()->std_posted, 8u);
	EXPECT_EQ(netdev->tx_stats.good, 1u);
	received();
}

// Enough frames to take all three rings past their end.
TEST_F(tigon3_fixture, indices_wrap_on_every_ring) {
	open();
	for (unsigned i = 0; i < 600; i++) {
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0) << i;
		ASSERT_TRUE(model->receive(frame(60, uint8_t(i)))) << i;
		netdev_poll(netdev);
		ASSERT_EQ(received().size(), 1u) << i;
		ASSERT_TRUE(list_empty(&netdev->tx_queue)) << i;
	}
	EXPECT_EQ(model->sent.size(), 600u);
	EXPECT_EQ(model->sent.back(), frame(60, uint8_t(599)));
}

// A completion whose slot holds no buffer is counted, never handed up as nothing, and
// the ring goes on with every descriptor naming a buffer.
TEST_F(tigon3_fixture, completion_for_an_empty_slot_is_counted) {
	open();
	ASSERT_TRUE(model->receive(frame(60, 1)));
	ASSERT_TRUE(model->inject_rx(frame(60, 2), -1, 0, 0x00010000)); // names slot 0 again
	unsigned bad = netdev->rx_stats.bad;
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
	EXPECT_EQ(netdev->rx_stats.bad, bad + 1);
	for (unsigned i = 0; i < 40; i++) {
		ASSERT_TRUE(model->receive(frame(60, uint8_t(i))));
		netdev_poll(netdev);
		ASSERT_EQ(received().size(), 1u) << i;
	}
}

// ---- serdes ----------------------------------------------------------------------------------

TEST_F(tigon3_fixture, software_1000basex_negotiation) {
	const struct {
		const char* name;
		uint32_t partner;
		bool link;
	} cases[] = {
		{"clean exchange", 0xa000, true},
		{"partner bit 1", 0xa002, false},
		{"next page", 0xa080, false},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		make(BDF, FIBRE).partner_word = c.partner;
		open();
		// Without a good exchange the PCS alone (configs still arriving) is no link.
		EXPECT_EQ(netdev_link_ok(netdev), c.link);
		if (c.link) {
			EXPECT_EQ(tp()->link_speed, 1000);
			EXPECT_EQ(tp()->pause_state, TG3_FLOW_TX | TG3_FLOW_RX);
		}
		remove();
	}
}

TEST_F(tigon3_fixture, fibre_with_negotiation_off_links_at_1000_full) {
	make(BDF, FIBRE);
	open();
	fibre_marks_updates();
	tp()->cfg_autoneg = 0;
	model->set_link(true);
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
	EXPECT_EQ(tp()->link_speed, 1000);
	EXPECT_EQ(tp()->link_duplex, 1);
	EXPECT_EQ(tp()->pause_state, 0);
	// An unchanged link reports nothing again.
	unsigned changes = netdev->link_rc == 0;
	model->set_link(true);
	netdev_poll(netdev);
	EXPECT_EQ(unsigned(netdev->link_rc == 0), changes);
	expect_link_lost();
}

// The chip's own negotiation: restarted on the first check, complete on a later one;
// against a partner that does not negotiate, parallel detection finds the link.
TEST_F(tigon3_fixture, hardware_assisted_1000basex_negotiation) {
	const struct {
		const char* name;
		uint32_t partner;
		uint8_t pause;
		bool parallel;
	} cases[] = {
		{"negotiating partner", 0xa000, TG3_FLOW_TX | TG3_FLOW_RX, false},
		{"silent partner", 0, 0, true},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		make(BDF, FIBRE_HW).partner_word = c.partner;
		open();
		fibre_marks_updates();
		ASSERT_TRUE(tp()->flags & TG3_SERDES_HW_NEG);
		link_checks(4);
		EXPECT_TRUE(netdev_link_ok(netdev));
		EXPECT_EQ(tp()->link_speed, 1000);
		EXPECT_EQ(tp()->pause_state, c.pause);
		EXPECT_EQ(bool(tp()->phy_quirks & TG3_PHY_PARALLEL), c.parallel);
		expect_link_lost();
		remove();
	}
}

// The MII serdes: a new advertisement restarts negotiation; the next check finds the
// link, its duplex from what both sides share, and the pause resolution in 1000BASE-X.
TEST_F(tigon3_fixture, mii_serdes_link) {
	make(BDF, MII_SERDES).partner_adv = 0x20 | 0x80; // full duplex, pause
	open();
	ASSERT_TRUE(tp()->phy_quirks & TG3_PHY_MII_SERDES);
	link_checks(3);
	EXPECT_TRUE(netdev_link_ok(netdev));
	EXPECT_EQ(tp()->link_speed, 1000);
	EXPECT_EQ(tp()->link_duplex, 1);
	EXPECT_EQ(tp()->pause_state, TG3_FLOW_TX | TG3_FLOW_RX);
	EXPECT_EQ(model->phy[4] & 0x1ff, 0x20 | 0x40 | 0x80); // 1000BASE-X full, half, pause
	expect_link_lost();
}

} // namespace
