// The Realtek driver against a model of the controller in each of its three register
// models: the 8139 ring buffer, the 8139C+ descriptor rings and the 8169 with PHY
// registers; 8139s with a 93C46 or 93C56 on their EEPROM lines.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/realtek.h"
#include "tests/platform/nic_fixture.h"
#include "core/settings.h"
#include "drivers/net/realtek.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 5, 0);
const uint8_t REG_MAC[6] = {0x52, 0x54, 0x00, 0x11, 0x22, 0x33};
const uint8_t EEPROM_MAC[6] = {0x00, 0xe0, 0x4c, 0x01, 0x02, 0x03};
const uint8_t PEER[6] = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, PEER); }

using kind = realtek_model::kind_type;

// Each register model through the shared suite. The fifth frame in flight is deferred,
// not refused (a test below), so the suite sees a transmit that waits; the CRC is cut.
template <kind K> nic_chip* make_realtek() {
	return new realtek_model(K, BDF, 0x10ec, K == realtek_model::PHY_REGISTER ? 0x8169 : 0x8139);
}
// Lengths count the CRC, which may be cut from a frame that fills the 1526 bytes the
// descriptors give the chip; the ring buffer's
// own end is tested below (ring_buffer_headers_out_of_bounds_are_dropped).
constexpr unsigned realtek_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
constexpr nic_chip_kind realtek_kind(const char* name, nic_chip* (*make)(), const char* driver, unsigned rx_max) {
	return {.name = name,
		.make = make,
		.driver_name = driver,
		.tx_ring = 0,
		.link_state = true,
		.hostile = realtek_hostile,
		.counted = realtek_hostile,
		.rx_trailer = 0,
		.rx_bounds = {rx_len_min(18, 14), rx_max ? rx_len_max(rx_max, rx_max - 4) : nic_rx_bound{}}};
}
const nic_chip_kind realtek_kinds[] = {
	realtek_kind("rtl8139", make_realtek<realtek_model::RING_BUFFER>, "rtl8139", 0),
	realtek_kind("rtl8139cplus", make_realtek<realtek_model::DESCRIPTOR>, "rtl8139", 1530),
	realtek_kind("rtl8169", make_realtek<realtek_model::PHY_REGISTER>, "rtl8169", 1530),
};
INSTANTIATE_TEST_SUITE_P(realtek, nic_conformance,
			 ::testing::Values(&realtek_kinds[0], &realtek_kinds[1], &realtek_kinds[2]),
			 nic_chip_kind_name);

struct realtek_fixture : pci_nic_test<realtek_model> {
	void SetUp() override {
		pci_nic_test::SetUp(); // the ring-buffer model takes 32-bit addresses
		make_chip(realtek_model::RING_BUFFER);
	}
	realtek_model& make_chip(kind k, uint16_t vendor = 0x10ec, uint16_t device = 0x8139) {
		make(k, BDF, vendor, device);
		memcpy(model->regs, REG_MAC, 6);
		return *model;
	}
	std::vector<bytes> received() { return nic_received(netdev); }
	// Receives frames until the ring buffer's next header goes at `offset`.
	void advance_ring_to(uint32_t offset) {
		for (unsigned n = 0; n < 64 && model->rx_write != offset; n++) {
			uint32_t step = (offset - model->rx_write) % 8192;
			if (step < 24 || step > 1024)
				step = step > 1024 ? 1024 : 1024 + step;
			ASSERT_TRUE(model->receive(frame(step - 8, 0x01)));
			netdev_poll(netdev);
			ASSERT_EQ(received().size(), 1u);
		}
		ASSERT_EQ(model->rx_write, offset);
	}
	realtek_descriptor* rx_ring() {
		uint64_t base;
		memcpy(&base, model->regs + 0xe4, 8);
		return static_cast<realtek_descriptor*>(bus_to_virt(base));
	}
	// A frame each way, as the chip sees it.
	void round_trip(size_t out_len, size_t wire_len) {
		bytes out = frame(out_len, 0x5a);
		ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0);
		bytes in = frame(100, 0xa5);
		ASSERT_TRUE(model->receive(in));
		netdev_poll(netdev);
		ASSERT_FALSE(model->sent.empty());
		bytes expect = out;
		expect.resize(wire_len, 0);
		EXPECT_EQ(model->sent.back(), expect);
		EXPECT_TRUE(list_empty(&netdev->tx_queue));
		auto got = received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], in); // without its CRC
	}
};

// The model follows from the registers, whatever the id says; only the ring buffer pads.
TEST_F(realtek_fixture, each_register_model_is_found_and_carries_frames) {
	struct {
		kind k;
		bool floats;
		uint16_t vendor, device;
		size_t wire;
	} cases[] = {
		{realtek_model::RING_BUFFER, false, 0x10ec, 0x8139, 60},
		{realtek_model::RING_BUFFER, true, 0x10ec, 0x8139, 60}, // 0xE0 reads all ones
		{realtek_model::DESCRIPTOR, false, 0x10ec, 0x8139, 42},
		{realtek_model::PHY_REGISTER, false, 0x10ec, 0x8139, 42},
		{realtek_model::PHY_REGISTER, false, 0x10ec, 0x8169, 42},
		{realtek_model::RING_BUFFER, false, 0x1234, 0x8139, 60}, // the wildcard row
	};
	for (auto& c : cases) {
		SCOPED_TRACE(testing::Message() << c.k << " " << c.floats << " " << c.device);
		make_chip(c.k, c.vendor, c.device);
		model->cpcr_floats = c.floats;
		open();
		round_trip(42, c.wire);
		remove();
	}
}

TEST_F(realtek_fixture, address_from_eeprom_with_its_id_else_from_the_registers) {
	struct {
		kind k;
		unsigned words, bits;
		bool id;
		const uint8_t* expect;
	} cases[] = {
		{realtek_model::RING_BUFFER, 64, 6, true, EEPROM_MAC},
		{realtek_model::RING_BUFFER, 128, 8, true, EEPROM_MAC}, // 93C56: 0x44 bit 6
		{realtek_model::DESCRIPTOR, 64, 6, true, EEPROM_MAC},
		{realtek_model::RING_BUFFER, 64, 6, false, REG_MAC},
		{realtek_model::PHY_REGISTER, 64, 6, true, REG_MAC}, // never looks at an EEPROM
	};
	for (auto& c : cases) {
		SCOPED_TRACE(testing::Message() << c.k << " " << c.words << " " << c.id);
		make_chip(c.k).fit_eeprom(c.words, c.bits);
		model->program_eeprom(EEPROM_MAC, c.id);
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, c.expect, 6), 0);
		remove();
	}
}

TEST_F(realtek_fixture, option_store_survives_a_reset_of_the_chip) {
	model->program_eeprom(EEPROM_MAC);
	ASSERT_EQ(probe(), 0);
	settings* nvo = settings_find_child(netdev_settings(netdev), "nvo");
	ASSERT_NE(nvo, nullptr);
	ASSERT_EQ(settings_store_formatted(nvo, &filename_setting, "boot/tarn.efi"), 0);
	remove();
	// The words at 0x20 hold the store; the address words are untouched.
	EXPECT_NE(model->eeprom.words[0x20], 0xffff);
	EXPECT_EQ(model->eeprom.words[7], uint16_t(EEPROM_MAC[0] | EEPROM_MAC[1] << 8));

	// Probed again, the chip reset on the way out and in.
	unsigned resets = model->resets();
	ASSERT_EQ(probe(), 0);
	EXPECT_GT(model->resets(), resets);
	nvo = settings_find_child(netdev_settings(netdev), "nvo");
	ASSERT_NE(nvo, nullptr);
	char buf[32];
	ASSERT_GT(settings_fetch_string(nvo, &filename_setting, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "boot/tarn.efi");
	remove();

	// Config1 bit 1 says the EEPROM has no store.
	model->regs[0x52] = 0x02;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(settings_find_child(netdev_settings(netdev), "nvo"), nullptr);
}

TEST_F(realtek_fixture, ring_buffer_frames_cross_the_wrap_point) {
	open();
	// Frames of 1000 bytes walk the 8 KiB ring past its end several times; each that
	// starts near the end is read on from behind 8 KiB, the next offset wraps.
	for (unsigned i = 0; i < 30; i++) {
		bytes in = frame(1000 + i, uint8_t(i));
		ASSERT_TRUE(model->receive(in)) << i;
		netdev_poll(netdev);
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		ASSERT_EQ(got[0], in) << i;
	}
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
}

TEST_F(realtek_fixture, ring_buffer_headers_out_of_bounds_are_dropped) {
	open();
	bytes data(64, 0x11);
	struct {
		uint16_t status, length;
	} bad[] = {
		{0x0001, 0xfff0}, // more than the whole buffer holds
		{0x0001, 17},     // shorter than an Ethernet header with its CRC
		{0x0001, 3},      // shorter than the CRC alone
		{0x0004, 64},     // not received intact
	};
	for (auto& b : bad) {
		SCOPED_TRACE(b.length);
		unsigned before = netdev->rx_stats.bad;
		model->receive_raw(b.status, b.length, data);
		netdev_poll(netdev);
		EXPECT_EQ(netdev->rx_stats.bad, before + 1);
		EXPECT_TRUE(received().empty());
		// The chip and the driver agree on where the next frame starts.
		bytes in = frame(70, 0x22);
		ASSERT_TRUE(model->receive(in));
		netdev_poll(netdev);
		auto got = received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], in);
	}
	// From the last header position, the last byte of the buffer is the limit.
	for (uint16_t len : {2038, 2039}) {
		SCOPED_TRACE(len);
		advance_ring_to(0x1ffc);
		unsigned before = netdev->rx_stats.bad;
		model->receive_raw(0x0001, len, bytes(len, 0x66));
		netdev_poll(netdev);
		auto got = received();
		EXPECT_EQ(got.size(), len == 2038 ? 1u : 0u);
		EXPECT_EQ(netdev->rx_stats.bad, before + (len == 2038 ? 0 : 1));
	}
}

TEST_F(realtek_fixture, fifth_frame_is_deferred_and_sent_as_slots_free) {
	for (kind k : {realtek_model::RING_BUFFER, realtek_model::DESCRIPTOR}) {
		SCOPED_TRACE(k);
		make_chip(k);
		open();
		model->hold_tx(true);
		std::vector<bytes> out;
		for (unsigned i = 0; i < 6; i++) {
			out.push_back(frame(60 + i, uint8_t(i)));
			ASSERT_EQ(netdev_tx(netdev, iob_of(out.back())), 0) << i;
		}
		EXPECT_TRUE(model->sent.empty());
		// Each poll completes what the chip sent before it and lets deferred frames into
		// the slots; the chip sends those before the next poll.
		for (unsigned i = 0; i < 4 && model->sent.size() < 6; i++) {
			model->hold_tx_ = false;
			model->run_tx();
			model->hold_tx_ = true;
			netdev_poll(netdev);
		}
		EXPECT_EQ(model->sent, out);
		EXPECT_TRUE(list_empty(&netdev->tx_queue));
		EXPECT_TRUE(list_empty(&netdev->tx_deferred));
		remove();
	}
}

TEST_F(realtek_fixture, only_slot_3_ends_each_ring) {
	make_chip(realtek_model::DESCRIPTOR);
	open();
	realtek_descriptor* rx = rx_ring();
	for (unsigned i = 0; i < 4; i++)
		EXPECT_EQ(rx[i].flags, i == 3 ? 0xc000 : 0x8000) << i;
	for (unsigned i = 0; i < 9; i++)
		round_trip(60, 60);
}

TEST_F(realtek_fixture, descriptor_lengths_out_of_bounds_and_bad_frames_are_dropped) {
	make_chip(realtek_model::DESCRIPTOR);
	open();
	bytes in = frame(60, 0x44);
	ASSERT_TRUE(model->receive(in, true)); // marked bad by the chip
	for (uint16_t len : {0x3fff, 1531, 17, 2}) {
		ASSERT_TRUE(model->receive(in));
		rx_ring()[(model->rx_index + 3) % 4].length = len;
		netdev_poll(netdev);
	}
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev->rx_stats.bad, 5u);
	// A frame and its CRC that fill the buffer exactly: taken.
	bytes full = frame(1522, 0x55);
	ASSERT_TRUE(model->receive(full));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], full);
}

TEST_F(realtek_fixture, zero_interrupt_status_makes_poll_do_nothing) {
	make_chip(realtek_model::DESCRIPTOR);
	open();
	ASSERT_TRUE(model->receive(frame(60, 1)));
	model->regs[0x3e] = model->regs[0x3f] = 0;
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	model->regs[0x3e] = 0x01;
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

TEST_F(realtek_fixture, phy_register_model_resets_the_phy_and_advertises_gigabit) {
	make_chip(realtek_model::PHY_REGISTER, 0x10ec, 0x8169);
	model->phy[9] = 0x0001;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->phy[9], 0x0301);
	EXPECT_EQ(model->phy[0] & 0x1200, 0x1200); // autonegotiation enabled and restarted
	make_chip(realtek_model::PHY_REGISTER, 0x10ec, 0x8169);
	model->phy_reset_reads = 1000; // never finishes
	EXPECT_NE(probe(), 0);
	EXPECT_EQ(pci->priv, nullptr);
}

TEST_F(realtek_fixture, reset_that_never_finishes_fails_the_probe) {
	model->reset_stuck = true;
	EXPECT_EQ(probe(), REALTEK_ETIMEDOUT);
	EXPECT_EQ(pci->priv, nullptr);
}

} // namespace
