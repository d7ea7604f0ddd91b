// What every PCI NIC driver does with its chip, run against each driver's model (each
// driver's test file adds its chip kinds with INSTANTIATE_TEST_SUITE_P).
#include <gtest/gtest.h>
#include <string.h>
#include <algorithm>
#include <vector>
#include "tests/platform/nic_fixture.h"
#include "drivers/io.h"
#include "net/if_ether.h"

using namespace tarn;
using namespace tarn::test;

namespace tarn::test {
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(nic_conformance);
}

namespace {

// A locally administered unicast address no model starts with.
constexpr uint8_t SOURCE_MAC[6] = {0x02, 0x1e, 0xa7, 0x0c, 0x55, 0x6b};

// The frame as the stack must see it: whole, with the FCS a driver hands up where it
// keeps one (cut at the largest frame).
void expect_delivered(const nic_chip_kind& kind, const bytes& got, const bytes& sent) {
	size_t want = sent.size() + kind.rx_trailer;
	if (want > ETH_FRAME_LEN && sent.size() <= ETH_FRAME_LEN)
		want = ETH_FRAME_LEN;
	ASSERT_EQ(got.size(), want);
	EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin())) << "frame of " << sent.size() << " bytes";
}

// Where a frame's payload begins, past the link's header.
size_t payload_at(const nic_chip_kind& kind) { return kind.wlan ? IEEE80211_TYP_FRAME_HEADER_LEN : ETH_HLEN; }

// The guard every model relies on: device access to memory the driver never handed out
// (or gave back) is a fault, and touches nothing.
TEST(DeviceMemory, AccessOutsideMappedMemoryIsAFault) {
	static unsigned faults;
	faults = 0;
	set_device_fault_handler([](const char*) { faults++; });
	auto* block = static_cast<uint8_t*>(alloc_memblock(64, 1, 0));
	uint64_t bus = virt_to_bus(block);
	dma_write32(bus + 60, 0x11223344);
	EXPECT_EQ(block[60], 0x44);
	EXPECT_EQ(faults, 0u);
	free_memblock(block, 64);
	dma_read32(bus);
	EXPECT_EQ(faults, 1u);

	static uint8_t outside[32];
	dma_write32(virt_to_bus(outside), 1);
	EXPECT_EQ(outside[0], 0);
	dma_map(outside, sizeof(outside));
	dma_write32(virt_to_bus(outside + 28), 2);
	dma_write32(virt_to_bus(outside + 30), 3); // runs past the area
	dma_unmap(outside);
	dma_read32(virt_to_bus(outside));
	dma_read32(0);
	set_device_fault_handler(device_fault_fails_test);
	EXPECT_EQ(outside[28], 2);
	EXPECT_EQ(faults, 5u);
}

TEST_P(nic_conformance, probe_resets_the_chip_and_takes_the_address_from_its_source) {
	model->set_mac(SOURCE_MAC);
	ASSERT_EQ(probe(), 0);
	EXPECT_STREQ(netdev->dev->driver_name, kind.driver_name);
	if (!kind.no_reset_at_probe) {
		EXPECT_GE(model->resets(), 1u);
	}
	EXPECT_EQ(memcmp(netdev->hw_addr, SOURCE_MAC, 6), 0);
}

TEST_P(nic_conformance, link_follows_the_chip) {
	if (!kind.link_state)
		GTEST_SKIP() << "the driver reports no link state";
	ASSERT_NO_FATAL_FAILURE(open());
	EXPECT_TRUE(netdev_link_ok(netdev));
	model->set_link(false);
	poll();
	EXPECT_FALSE(netdev_link_ok(netdev));
	model->set_link(true);
	poll();
	EXPECT_TRUE(netdev_link_ok(netdev));
}

// Enough frames of changing sizes to take every ring past its end more than once.
TEST_P(nic_conformance, frames_cross_the_wire_byte_for_byte) {
	ASSERT_NO_FATAL_FAILURE(open());
	const size_t eth_sizes[] = {60, 61, 64, 127, 1000, ETH_FRAME_LEN};
	// 802.11: from one byte past the header and LLC/SNAP up to the largest body.
	const size_t wlan_sizes[] = {IEEE80211_TYP_FRAME_HEADER_LEN + 1,        61, 64, 127, 1000,
				     IEEE80211_HDR_LEN + IEEE80211_MAX_DATA_LEN};
	const size_t* sizes = kind.wlan ? wlan_sizes : eth_sizes;
	for (unsigned i = 0; i < 70; i++) {
		bytes out = outgoing(sizes[i % 6], uint8_t(i));
		out[payload_at(kind)] = uint8_t(~i);
		ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0) << i;
		poll();
		ASSERT_TRUE(list_empty(&netdev->tx_queue)) << i;
		ASSERT_FALSE(model->sent.empty()) << i;
		ASSERT_EQ(model->sent.back(), out) << i;

		bytes in = incoming(sizes[(i + 3) % 6], uint8_t(0x80 + i));
		in[payload_at(kind)] = uint8_t(i);
		ASSERT_TRUE(model->receive(in)) << i;
		poll();
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		expect_delivered(kind, got[0], in);
	}
	EXPECT_EQ(model->sent.size(), 70u);
	EXPECT_EQ(netdev->tx_stats.bad + netdev->rx_stats.bad, 0u);
}

TEST_P(nic_conformance, a_full_transmit_ring_is_refused_and_recovers) {
	ASSERT_NO_FATAL_FAILURE(open());
	model->hold_tx(true);
	if (kind.tx_ring) {
		for (unsigned i = 0; i < kind.tx_ring; i++)
			ASSERT_EQ(netdev_tx(netdev, iob_of(outgoing(60, uint8_t(i)))), 0) << i;
		EXPECT_LT(netdev_tx(netdev, iob_of(outgoing(60, 0xff))), 0);
		model->hold_tx(false);
		for (unsigned i = 0; i < (kind.one_tx_completion_per_poll ? kind.tx_ring : 1); i++)
			poll();
		EXPECT_EQ(model->sent.size(), kind.tx_ring);
	} else {
		// A transmit that waits for its descriptor gives up in bounded time.
		ASSERT_EQ(netdev_tx(netdev, iob_of(outgoing(60, 1))), 0);
		model->hold_tx(false);
		poll();
	}
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	bytes next = outgoing(60, 0xfe);
	ASSERT_EQ(netdev_tx(netdev, iob_of(next)), 0);
	poll();
	ASSERT_FALSE(model->sent.empty());
	EXPECT_EQ(model->sent.back(), next);
}

TEST_P(nic_conformance, hostile_receive_completions_are_dropped_and_counted) {
	ASSERT_NO_FATAL_FAILURE(open());
	for (nic_rx_fault fault : nic_rx_faults) {
		if (!(kind.hostile & fault))
			continue;
		SCOPED_TRACE(fault);
		unsigned bad = netdev->rx_stats.bad;
		ASSERT_TRUE(model->receive_hostile(fault, incoming(60, 0xc3)));
		poll();
		EXPECT_TRUE(received().empty());
		if (kind.counted & fault) {
			EXPECT_GT(netdev->rx_stats.bad, bad);
		}
		// The ring carries on.
		bytes in = incoming(60, uint8_t(fault));
		ASSERT_TRUE(model->receive(in));
		poll();
		auto got = received();
		ASSERT_EQ(got.size(), 1u);
		expect_delivered(kind, got[0], in);
	}
}

// Each limit the driver checks on a completion, at its edge: at the last value the chip
// may write the frame is taken whole, at the next it is dropped and counted, and the
// ring carries on after both.
TEST_P(nic_conformance, receive_limits_hold_at_their_edge) {
	if (!kind.rx_bounds[0].field)
		GTEST_SKIP() << "no receive limits stated";
	ASSERT_NO_FATAL_FAILURE(open());
	uint8_t fill = 0x40;
	for (const nic_rx_bound& bound : kind.rx_bounds) {
		if (!bound.field)
			break;
		unsigned past = bound.least ? bound.last - 1 : bound.last + 1;
		SCOPED_TRACE(testing::Message() << "field " << bound.field << " at " << bound.last << " and " << past);
		// The frame the chip writes: as long as what is handed up (less a trailer the chip
		// adds), or a whole least frame behind a length that says less.
		ASSERT_GE(bound.delivered, kind.rx_trailer);
		bytes in = incoming(std::max<size_t>(bound.delivered - kind.rx_trailer, 60), fill++);
		size_t compared = std::min<size_t>(in.size(), bound.delivered);
		unsigned bad = netdev->rx_stats.bad;
		ASSERT_NO_FATAL_FAILURE(write_field(bound.field, bound.last, in));
		poll();
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << "the last value is taken";
		ASSERT_EQ(got[0].size(), size_t(bound.delivered));
		EXPECT_TRUE(std::equal(in.begin(), in.begin() + long(compared), got[0].begin()))
			<< "first difference at "
			<< std::mismatch(in.begin(), in.begin() + long(compared), got[0].begin()).first - in.begin();
		EXPECT_EQ(netdev->rx_stats.bad, bad);

		ASSERT_NO_FATAL_FAILURE(write_field(bound.field, past, in));
		poll();
		EXPECT_TRUE(received().empty()) << "the value past it is dropped";
		EXPECT_EQ(netdev->rx_stats.bad, bad + (kind.rx_bounds_uncounted ? 0 : 1)) << "and counted";

		bytes next = incoming(60, fill++);
		ASSERT_TRUE(model->receive(next));
		poll();
		got = received();
		ASSERT_EQ(got.size(), 1u);
		expect_delivered(kind, got[0], next);
	}
}

// A transmit completion is bounded by what is in flight, across the ring's end: one
// naming the descriptor after the last handed over completes nothing and is counted,
// one naming the last completes them all.
TEST_P(nic_conformance, a_transmit_completion_past_the_last_sent_completes_nothing) {
	if (!kind.tx_index_ring)
		GTEST_SKIP() << "no transmit completion index the driver bounds";
	ASSERT_NO_FATAL_FAILURE(open());
	for (unsigned i = 0; i + 1 < kind.tx_index_ring; i++) {
		ASSERT_EQ(netdev_tx(netdev, iob_of(outgoing(60, uint8_t(i)))), 0) << i;
		poll();
	}
	ASSERT_TRUE(list_empty(&netdev->tx_queue));
	model->hold_tx(true);
	std::vector<bytes> held;
	for (uint8_t fill : {0xa1, 0xa2, 0xa3}) {
		held.push_back(outgoing(60, fill));
		ASSERT_EQ(netdev_tx(netdev, iob_of(held.back())), 0);
	}
	unsigned bad = netdev->tx_stats.bad;
	ASSERT_TRUE(model->complete_tx_past(1));
	poll();
	EXPECT_EQ(nic_tx_queued(netdev), held.size()) << "nothing is completed";
	EXPECT_EQ(netdev->tx_stats.bad, bad + 1) << "and the completion is counted";
	ASSERT_TRUE(model->complete_tx_past(0));
	poll();
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(netdev->tx_stats.bad, bad + 1);
	ASSERT_GE(model->sent.size(), held.size());
	EXPECT_TRUE(std::equal(held.begin(), held.end(), model->sent.end() - long(held.size())));
	model->hold_tx(false);
}

TEST_P(nic_conformance, close_and_reopen_start_afresh) {
	ASSERT_NO_FATAL_FAILURE(open());
	ASSERT_TRUE(model->receive(incoming(60, 1)));
	netdev_close(netdev);
	received();
	ASSERT_EQ(reopen(), 0);
	for (uint8_t fill : {2, 3}) {
		bytes in = incoming(60, fill);
		ASSERT_TRUE(model->receive(in));
		// A driver that stops nothing at close still holds the first frame (and, taking
		// one frame a poll, still has this one waiting after the first poll).
		causes.may_stand_after_next_poll();
		netdev_poll(netdev);
		poll();
		auto got = received();
		ASSERT_FALSE(got.empty());
		expect_delivered(kind, got.back(), in);
	}
	bytes out = outgoing(60, 4);
	ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0);
	poll();
	ASSERT_FALSE(model->sent.empty());
	EXPECT_EQ(model->sent.back(), out);
}

// Frames in flight both ways when the driver goes: every block comes back, and the
// chip is left unable to write into memory that is no longer its own.
TEST_P(nic_conformance, remove_leaves_no_block_and_a_quiet_chip) {
	ASSERT_NO_FATAL_FAILURE(open());
	ASSERT_TRUE(model->receive(incoming(60, 1)));
	if (kind.tx_ring) {
		model->hold_tx(true);
		ASSERT_EQ(netdev_tx(netdev, iob_of(outgoing(60, 2))), 0);
	}
	bytes late = incoming(60, 3);
	remove();
	EXPECT_EQ(heap_statistics.used_bytes, heap_before);
	model->hold_tx(false);
	if (!kind.receives_after_remove) {
		EXPECT_FALSE(model->receive(late));
	}
}

} // namespace
