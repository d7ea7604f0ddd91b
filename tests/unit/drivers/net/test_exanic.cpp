// The ExaNIC driver against a model of the adapter: transmit slots read at the doorbell,
// the feedback word, a chunk writer that can overtake the host, and the MAC in an I2C
// EEPROM on one of two GPIO pin sets.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/exanic.h"
#include "tests/platform/nic_fixture.h"
#include "tests/platform/virtual_clock.h"
#include "core/errno.h"
#include "core/timer.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 9, 0);
constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0xc6);

nic_chip* make_exanic() { return new exanic_model(BDF); }
// The link is seen by the one-second timer, not by the poll; the FCS is cut.
constexpr unsigned exanic_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
// A frame and its FCS fill at most the 1522-byte buffer the driver gathers chunks into,
// and a chunk holds at most 120 bytes.
const nic_chip_kind exanic_kind = {
	.name = "exanic",
	.make = make_exanic,
	.driver_name = "exanic-x10",
	.tx_ring = 8,
	.link_state = false,
	.hostile = exanic_hostile,
	.counted = exanic_hostile,
	.rx_trailer = 0,
	.no_reset_at_probe = true,
	.rx_bounds = {rx_len_max(1522, 1518), rx_len_min(4, 0), rx_part_len_max(120, 116)},
};
INSTANTIATE_TEST_SUITE_P(exanic, nic_conformance, ::testing::Values(&exanic_kind), nic_chip_kind_name);

struct exanic_fixture : pci_nic_test<exanic_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, exanic_model::MAC); }
	net_device* port_netdev(unsigned i) {
		unsigned n = 0;
		list_for_each_entry(nd, &net_devices, net_device, list) {
			if (nd->dev == &pci->dev && n++ == i)
				return nd;
		}
		return nullptr;
	}
	void tick() {
		virtual_clock_advance(TICKS_PER_SEC);
		retry_timers_fire();
	}
};

TEST_F(exanic_fixture, the_mac_comes_from_the_eeprom_on_either_pin_set) {
	for (unsigned pins : {0u, 1u}) {
		SCOPED_TRACE(pins);
		make(BDF).eeprom_pins = pins;
		const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xff};
		model->set_mac(mac);
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, mac, 6), 0);
		// The second port's address is one more, carried in the last byte only.
		net_device* second = port_netdev(1);
		ASSERT_NE(second, nullptr);
		const uint8_t next[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x00};
		EXPECT_EQ(memcmp(second->hw_addr, next, 6), 0);
		EXPECT_EQ(model->reg138, 0xf0u);
		EXPECT_EQ(port_netdev(2), nullptr);
	}
	make(BDF).eeprom_pins = 2;
	EXPECT_EQ(probe(), make_error(ENODEV, OBJECT));
	EXPECT_EQ(pci->priv, nullptr);
}

// Ports are skipped when absent, without a buffer, or with one outside BAR 2; a slot
// count that is not a power of two is cut to one, so no two frames share a slot.
TEST_F(exanic_fixture, ports_and_their_slot_counts_come_from_the_adapter) {
	const struct {
		uint32_t status, offset, size;
		unsigned slots; // 0: no port
	} cases[] = {
		{0, 0x10000, 8 * 2048, 8},   {1u << 31, 0x10000, 8 * 2048, 0},
		{0, 0x10000, 0, 0},          {0, 0x10000, 6 * 2048, 4},
		{0, 0x10000, 2047, 0},       {0, 0xf8000, 0x10000, 0},
		{0, 0x80000, 0x200000, 256},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.size);
		make(BDF).port[1] = {};
		model->port[1].status = c.status;
		model->port[1].tx_offset = c.offset;
		model->port[1].tx_size = c.size;
		ASSERT_EQ(probe(), 0);
		net_device* nd = port_netdev(1);
		if (!c.slots) {
			EXPECT_EQ(nd, nullptr);
			continue;
		}
		ASSERT_NE(nd, nullptr);
		ASSERT_EQ(netdev_open(nd), 0);
		model->hold_tx(true);
		for (unsigned i = 0; i < c.slots; i++)
			ASSERT_EQ(netdev_tx(nd, iob_of(frame(60, uint8_t(i)))), 0) << i;
		EXPECT_EQ(netdev_tx(nd, iob_of(frame(60, 0xff))), make_error(ENOBUFS, OBJECT));
		model->hold_tx(false);
		netdev_poll(nd);
		ASSERT_EQ(model->port[1].sent.size(), c.slots);
		EXPECT_EQ(model->port[1].sent.back(), frame(60, uint8_t(c.slots - 1)));
		EXPECT_EQ(nic_tx_queued(nd), 0u);
	}
}

TEST_F(exanic_fixture, transmit_takes_frames_up_to_the_slot_and_wraps_its_counters) {
	open();
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(2038, 0x5a))), 0);
	io_buffer* too_long = iob_of(frame(2039, 0x5b));
	EXPECT_EQ(netdev->op->transmit(netdev, too_long), make_error(ENOTSUP, OBJECT));
	free_iob(too_long);
	netdev_poll(netdev);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], frame(2038, 0x5a));
	// Past 65536 frames the 16-bit producer, consumer and feedback word wrap together,
	// also while the adapter still holds a frame behind the one it reported sent (among
	// them, 0xffff reported with the producer at 0).
	unsigned handed = 1;
	while (handed < 65536 + 20) {
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(handed++)))), 0) << handed;
		uint16_t prod = uint16_t(handed);
		bool behind = (prod & 1) && uint16_t(prod + 8) < 16;
		if (behind) {
			model->hold_tx(true);
			ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(handed++)))), 0) << handed;
		}
		netdev_poll(netdev);
		ASSERT_EQ(nic_tx_queued(netdev), behind ? 1u : 0u) << handed;
		if (behind) {
			model->hold_tx(false);
			netdev_poll(netdev);
			ASSERT_EQ(nic_tx_queued(netdev), 0u) << handed;
		}
	}
	EXPECT_EQ(model->sent.size(), handed);
	EXPECT_EQ(model->sent.back(), frame(60, uint8_t(handed - 1)));
	EXPECT_EQ(netdev->tx_stats.bad, 0u);
}

// A feedback word ahead of what was handed over names frames never sent: nothing is
// completed for it, and the real word completes what was sent.
TEST_F(exanic_fixture, a_feedback_word_beyond_the_producer_completes_nothing) {
	open();
	model->hold_tx(true);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), 0);
	for (uint16_t bogus : {3, 0x8000, 0xffff}) {
		uint8_t le[2] = {uint8_t(bogus), uint8_t(bogus >> 8)};
		dma_write(model->feedback_base(), le, 2);
		netdev_poll(netdev);
		EXPECT_EQ(nic_tx_queued(netdev), 2u) << bogus;
	}
	model->hold_tx(false);
	netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 0u);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 3))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 0u);
	EXPECT_EQ(model->sent.size(), 3u);
}

// Frames as chunk sequences: each chunk's length byte (0: full, the frame goes on).
TEST_F(exanic_fixture, chunks_make_frames_and_bad_lengths_are_dropped) {
	const struct {
		std::vector<uint8_t> lengths;
		long delivered; // -1: dropped and counted
	} cases[] = {
		{{0, 80}, 196}, // two chunks: 200 bytes less the FCS
		{{64}, 60},
		{{120}, 116},
		{{4}, 0},
		{{3}, -1},
		{{1}, -1},
		{{121}, -1},
		{{0, 255}, -1},
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 82}, 1518},  // 1522 bytes fill the buffer
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}, -1}, // 1570 do not
	};
	open();
	uint8_t data[120];
	memset(data, 0x5a, sizeof(data));
	memcpy(data, exanic_model::MAC, 6);
	expect_rx_lengths(netdev, cases, std::size(cases), [&](const auto& c) {
		for (uint8_t len : c.lengths) {
			if (!model->write_chunk(0, data, len && len <= 120 ? len : 120, len, 0))
				return false;
		}
		return true;
	});
}

TEST_F(exanic_fixture, an_overtaken_chunk_loses_its_frame_and_the_stream_goes_on) {
	open();
	// The writer is a whole lap ahead: the chunk the host reads next is a lap too new.
	model->port[0].rx_pos = exanic_model::CHUNKS;
	expect_counted_drop(netdev, [&] { return model->receive(frame(200, 1)); });
	// The stream goes on with the next chunk.
	model->port[0].rx_pos = 2;
	ASSERT_TRUE(model->receive(frame(60, 2)));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame(60, 2));
}

TEST_F(exanic_fixture, close_cancels_a_frame_in_progress) {
	open();
	uint8_t data[120] = {};
	ASSERT_TRUE(model->write_chunk(0, data, 120, 0, 0));
	netdev_poll(netdev);
	unsigned bad = netdev->rx_stats.bad;
	netdev_close(netdev);
	EXPECT_EQ(netdev->rx_stats.bad, bad + 1);
	EXPECT_EQ(model->port[0].enable, 0u);
	EXPECT_EQ(model->port[0].rx_lo, 0u);
}

// Each second the timer reports the link, and while it is down steps the port through
// its speeds, fastest first.
TEST_F(exanic_fixture, the_link_timer_reports_the_link_and_rotates_speeds) {
	model->port[0].status = 0;
	open();
	model->port[0].speed_writes.clear();
	for (unsigned i = 0; i < 4; i++)
		tick();
	EXPECT_EQ(model->port[0].speed_writes, (std::vector<uint32_t>{10000, 1000, 10000, 1000}));
	EXPECT_FALSE(netdev_link_ok(netdev));
	model->port[0].status = exanic_model::STATUS_LINK;
	tick();
	EXPECT_TRUE(netdev_link_ok(netdev));
	EXPECT_EQ(model->port[0].speed_writes.size(), 4u);
	model->port[0].status = 0;
	tick();
	EXPECT_FALSE(netdev_link_ok(netdev));
	netdev_close(netdev);
	model->port[0].speed_writes.clear();
	tick();
	EXPECT_TRUE(model->port[0].speed_writes.empty());
}

} // namespace
