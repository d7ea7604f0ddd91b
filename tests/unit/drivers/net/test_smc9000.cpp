// The SMC91C9x driver against a model of the chip: the probe's checks and chip names,
// the PHY found and negotiated over the bit-banged management interface, transmit
// through the MMU, and receive with odd lengths and hostile byte counts.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "tests/platform/models/smc91c9x.h"
#include "tests/unit/drivers/net/isa_nic_test.h"

using namespace tarn;
using namespace tarn::test;

namespace {

const uint8_t chip_mac[6] = {0x00, 0x00, 0xc0, 0x12, 0x34, 0x56};
const uint8_t peer[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
constexpr int SMC_ENODEV = make_error(ENODEV, error_object(ERRCLASS_DRIVER, 0x4e));

// The internal PHY of a 91C111 at address 1: negotiates 10 and 100 Mb/s at either
// duplex, done at once, and takes the writes whose turnaround the chip leaves undriven.
mdio_phy internal_phy() {
	mdio_phy phy(1, 0x0016, 0xf841);
	phy.regs[1] = 0x7809 | 0x0020;
	phy.regs[0x12] = 0x00c0; // negotiated 100 Mb/s full duplex
	phy.any_write_turnaround = true;
	return phy;
}

using frame = mdio_phy::access;
std::vector<frame> writes_of(const mdio_phy& phy) {
	std::vector<frame> w;
	for (const frame& f : phy.frames)
		if (f.write)
			w.push_back(f);
	return w;
}

// The old driver interface has no link state and sends one frame at a time; a chip
// that flags an error is reported, not counted.
constexpr char smc9000_name[] = "SMC9000";
using smc_isa_chip = isa_nic_chip<smc91c9x>;
const nic_chip_kind smc91c94_kind = {
	.name = "smc91c94",
	.make = []() -> nic_chip* { return new smc_isa_chip(0x300, chip_mac); },
	.driver_name = nullptr,
	.tx_ring = 0,
	.link_state = false,
	.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
	.rx_trailer = 0,
	.bus_probe = isa_chip_probe<smc_isa_chip, smc9000_name>,
	.bus_remove = isa_chip_remove<smc_isa_chip, smc9000_name>,
	// The byte count takes in the status, count and control words: 6 to 1520 bytes for
	// the link's frames of up to 1514.
	.rx_bounds = {rx_len_max(1520, 1514), rx_len_min(6, 0)},
};
INSTANTIATE_TEST_SUITE_P(smc9000, nic_conformance, ::testing::Values(&smc91c94_kind), nic_chip_kind_name);

struct smc_fixture : isa_nic_test<smc91c9x> {
	mdio_phy phy = internal_phy();
	smc_fixture() : isa_nic_test("SMC9000") {}

	void SetUp() override {
		isa_nic_test::SetUp();
		phy = internal_phy();
	}
	smc91c9x& make(uint16_t base = 0x300, uint8_t index = 4, uint8_t rev = 2) {
		model = std::make_unique<smc91c9x>(base, chip_mac, index, rev);
		model->phys.push_back(&phy);
		return *model;
	}
	int probe(uint16_t base = 0x300) { return isa_nic_test::probe(base); }
	void TearDown() override {
		if (netdev) {
			remove();
			EXPECT_EQ(model->rcr & 0xff, 0);
			EXPECT_EQ(model->tcr & 0xff, 0);
		}
		if (model) {
			EXPECT_EQ(model->writes_past_packet, 0u);
		}
		isa_nic_test::TearDown();
	}
	bytes frame_out(size_t len, uint8_t fill) {
		bytes f = nic_frame(len, fill, peer);
		memcpy(f.data() + 6, chip_mac, 6);
		f[12] = 0x08, f[13] = 0x00;
		for (size_t i = 14; i < len; i++)
			f[i] = uint8_t(i + fill);
		return f;
	}
	bytes frame_in(size_t len, uint8_t fill) {
		bytes f = frame_out(len, fill);
		memcpy(f.data(), chip_mac, 6);
		memcpy(f.data() + 6, peer, 6);
		return f;
	}
};

TEST_F(smc_fixture, the_probe_checks_bank_base_and_chip) {
	struct {
		uint16_t base_reg; // 0: the right one
		uint8_t index, rev;
		int rc;
		const char* line;
	} cases[] = {
		{0, 4, 2, 0, "SMC91C94 rev:2 I/O port:300 Interface:TP RAM:6144 bytes \n"},
		{0, 4, 6, 0, "SMC91C96 rev:6 I/O port:300 Interface:TP RAM:6144 bytes \n"},
		{0, 9, 1, 0, "SMC91C11xFD rev:1 I/O port:300 Interface:TP RAM:6144 bytes \n"},
		{0, 6, 0, SMC_ENODEV, nullptr},          // no chip of that index
		{0x320 << 3, 4, 2, SMC_ENODEV, nullptr}, // a chip configured for another base
	};
	for (auto& c : cases) {
		restart();
		make(0x300, c.index, c.rev);
		if (c.base_reg)
			model->base_reg = c.base_reg;
		EXPECT_EQ(probe(), c.rc) << int(c.index);
		if (c.line) {
			EXPECT_NE(console().find(std::string("SMC9000 Version 0.99 98-09-30\n") + c.line),
				  std::string::npos)
				<< console();
			ASSERT_NE(netdev, nullptr);
			EXPECT_EQ(memcmp(netdev->hw_addr, chip_mac, 6), 0);
			EXPECT_EQ(model->tcr, 0x81);
			EXPECT_EQ(model->rcr, 0x300);
			EXPECT_GE(model->soft_resets, 1u);
		}
	}
	restart();
	// Nothing at the address: the bank signature is missing.
	EXPECT_EQ(probe(0x240), SMC_ENODEV);
	io_unclaimed_accesses = 0;
}

TEST_F(smc_fixture, the_phy_is_found_reset_and_negotiated) {
	mdio_phy ghost(0, 0x8000, 0x1234); // an identifier of 0x8000: skipped like an absent PHY
	make();
	model->phys.push_back(&ghost);
	ASSERT_EQ(probe(), 0);
	EXPECT_NE(console().find("PHY=LAN83C183 (LAN91C111 Internal)\n"), std::string::npos);
	// Status 0x7809 offers 100 full and half, 10 full and half.
	EXPECT_EQ(writes_of(phy),
		  (std::vector<frame>{
			  {true, 1, 0, 0x8000}, {true, 1, 0x13, 0x3fc0}, {true, 1, 4, 0x01e1}, {true, 1, 0, 0x1200}}));
	EXPECT_EQ(phy.regs[4], 0x01e1);
	EXPECT_EQ(phy.contention, 0u);
	EXPECT_EQ(model->mcr_writes, (std::vector<uint16_t>{0x38ac, 0x08ac | 0x2000 | 0x1000}));
	EXPECT_EQ(model->bank, 0); // the management accesses gave the bank back
}

TEST_F(smc_fixture, a_card_without_a_usable_phy_is_still_used) {
	struct {
		const char* what;
		unsigned long long reset_usecs;
		bool present;
		size_t writes;
	} cases[] = {
		{"no PHY", 0, false, 0},
		{"a reset that never finishes", 0, true, 1},
		{"a reset seen finished only at the sixth read", 2400000, true, 1}, // reads 500 ms apart
	};
	for (auto& c : cases) {
		restart();
		phy.reset_usecs = c.reset_usecs;
		phy.stuck_in_reset = c.present && !c.reset_usecs;
		make();
		if (!c.present)
			model->phys.clear();
		ASSERT_EQ(probe(), 0) << c.what;
		EXPECT_EQ(writes_of(phy).size(), c.writes) << c.what;
		EXPECT_TRUE(model->mcr_writes.empty()) << c.what;
		if (!c.present) {
			EXPECT_NE(console().find("No PHY found\n"), std::string::npos);
		}
		bytes f = frame_in(60, 1);
		ASSERT_TRUE(model->receive(f));
		EXPECT_EQ(poll(), std::vector<bytes>{f}) << c.what;
	}
}

TEST_F(smc_fixture, transmit_puts_odd_and_even_frames_on_the_wire) {
	make();
	ASSERT_EQ(probe(), 0);
	for (size_t len : {60, 61, 1513, 1514}) {
		bytes f = frame_out(len, uint8_t(len));
		ASSERT_EQ(netdev_tx(netdev, iob_of(f)), 0);
		ASSERT_FALSE(model->sent.empty());
		EXPECT_EQ(model->sent.back(), f) << len;
	}
	// Every packet went back to the chip.
	EXPECT_EQ(model->free_pages, 24u);

	// More than seven pages is not sent at all.
	size_t sent = model->sent.size();
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame_out(2048, 1))), 0);
	EXPECT_EQ(model->sent.size(), sent);

	// A failed transmission turned the transmitter off: it is turned on again.
	model->tx_fail = true;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame_out(60, 2))), 0);
	EXPECT_EQ(model->tcr & 0x01, 0x01);
	model->tx_fail = false;

	// An allocation that never completes is retried after an MMU reset.
	model->alloc_fails = 1;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame_out(60, 3))), 0);
	EXPECT_NE(console().find("SMC9000: Memory allocation timed out, resetting MMU.\n"), std::string::npos);
	EXPECT_EQ(model->sent.back(), frame_out(60, 3));
}

TEST_F(smc_fixture, a_transmit_timeout_resets_the_card_and_leaves_it_working) {
	make();
	ASSERT_EQ(probe(), 0);
	model->tx_hang = true;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame_out(60, 1))), 0);
	EXPECT_NE(console().find("SMC9000: TX timed out, resetting board\n"), std::string::npos);
	EXPECT_GE(model->mmu_resets, 2u);
	model->tx_hang = false;
	bytes out = frame_out(100, 2), in = frame_in(100, 3);
	ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0);
	EXPECT_EQ(model->sent.back(), out);
	ASSERT_TRUE(model->receive(in));
	EXPECT_EQ(poll(), std::vector<bytes>{in});
}

TEST_F(smc_fixture, receive_takes_odd_lengths_and_refuses_hostile_counts) {
	make();
	ASSERT_EQ(probe(), 0);
	EXPECT_TRUE(poll().empty());
	for (size_t len : {60, 61, 1513, 1514}) {
		bytes f = frame_in(len, uint8_t(len));
		ASSERT_TRUE(model->receive(f));
		EXPECT_EQ(poll(), std::vector<bytes>{f}) << len;
	}
	EXPECT_EQ(netdev->rx_stats.bad, 0u);

	// Errors the chip flags: reported, released, nothing handed up.
	ASSERT_TRUE(model->receive_with(frame_in(60, 1), 0x2000));
	EXPECT_TRUE(poll().empty());
	EXPECT_NE(console().find("SMC9000: RX error\n"), std::string::npos);

	// Counts below the packet's own overhead or beyond the buffer: dropped and counted.
	for (int count : {0, 4, 1522, 2046}) {
		unsigned bad = netdev->rx_stats.bad;
		ASSERT_TRUE(model->receive_with(frame_in(60, 2), 0, count));
		EXPECT_TRUE(poll().empty()) << count;
		EXPECT_EQ(netdev->rx_stats.bad, bad + 1) << count;
	}
	EXPECT_TRUE(model->rx_fifo.empty());
	bytes f = frame_in(61, 4);
	ASSERT_TRUE(model->receive(f));
	EXPECT_EQ(poll(), std::vector<bytes>{f});
}

} // namespace
