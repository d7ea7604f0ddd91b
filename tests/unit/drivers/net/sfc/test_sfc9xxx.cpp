// The SFC9xxx driver against a model of the controller and its management firmware:
// requests read at the doorbell, answered with sequence, done and error bits; queues
// and filters created and destroyed; events written into the host's ring.
#include <gtest/gtest.h>
#include <array>
#include <map>
#include <string.h>
#include <vector>
#include "tests/platform/models/sfc9xxx.h"
#include "tests/platform/nic_fixture.h"
#include "core/errno.h"
#include "net/if_ether.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 3, 0, 0);
constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0xe0);
constexpr uint64_t EV_TX = uint64_t(2) << 60, EV_OTHER = uint64_t(1) << 60;

const nic_chip_kind sfc_kind = {.name = "sfc9120",
				.make = []() -> nic_chip* { return new sfc9xxx_model(BDF); },
				.driver_name = "SFC9120",
				.tx_ring = 511,
				.link_state = false, // read once a second: see link_is_read_once_a_second
				.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_PARTIAL,
				.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_PARTIAL,
				.rx_trailer = 0,
				.no_reset_at_probe = true,
				// 1600-byte receive buffers; the length counts the 14-byte prefix in front of
				// the frame. Transmit events name a descriptor of the 512-entry ring.
				.rx_bounds = {rx_len_max(1600, 1586), rx_len_min(28, 14)},
				.tx_index_ring = 512};
INSTANTIATE_TEST_SUITE_P(sfc9xxx, nic_conformance, ::testing::Values(&sfc_kind), nic_chip_kind_name);

struct sfc_fixture : pci_nic_test<sfc9xxx_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, sfc9xxx_model::MAC); }
	unsigned faults_at_start = device_faults();
	bool registered() {
		for (list_head* p = net_devices.next; p != &net_devices; p = p->next)
			if (p == &netdev->list)
				return true;
		return false;
	}
};

// ---- requests -----------------------------------------------------------------------------

TEST_F(sfc_fixture, requests_carry_a_sequence_and_answers_must_match_it) {
	ASSERT_EQ(probe(), 0);
	ASSERT_FALSE(model->log.empty());
	EXPECT_EQ(model->doorbell_inits, 1u);
	EXPECT_EQ(model->log[0].command, 0x20u);
	EXPECT_EQ(model->log[0].seq, 1u);
	for (size_t i = 1; i < model->log.size(); i++)
		EXPECT_EQ(model->log[i].seq, (i + 1) % 16) << i;
	remove();
	// The controller may ask for a moment after its probe request.
	make(BDF).probe_wait = true;
	unsigned long long t0 = virtual_clock_usecs();
	ASSERT_EQ(probe(), 0);
	EXPECT_GE(virtual_clock_usecs() - t0, 100000ull);
	remove();
	make(BDF).seq_skew = 1; // answers with sequence 2
	EXPECT_EQ(probe(), make_error(EIO, OBJECT));
	EXPECT_EQ(model->commands(), std::vector<uint32_t>{0x20});
}

// Each firmware code maps to its error; an error without a code is an I/O error.
TEST_F(sfc_fixture, firmware_error_codes_map_to_errors) {
	const struct {
		uint32_t code;
		int rc;
	} cases[] = {
		{1, make_error(EPERM, OBJECT)},    {2, make_error(ENOENT, OBJECT)},
		{4, make_error(EINTR, OBJECT)},    {13, make_error(EACCES, OBJECT)},
		{16, make_error(EBUSY, OBJECT)},   {22, make_error(EINVAL, OBJECT)},
		{35, make_error(EDEADLK, OBJECT)}, {38, make_error(ENOSYS, OBJECT)},
		{62, make_error(ETIME, OBJECT)},   {0, make_error(EIO, OBJECT)},
		{5, make_error(EIO, OBJECT, 5)},   {0x1e5, make_error(EIO, OBJECT, 5)},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.code);
		make(BDF).fail[0x20] = c.code;
		int rc = probe();
		EXPECT_EQ(rc, c.rc);
		// The reporting object survives whatever the firmware said.
		EXPECT_EQ((error_magnitude(rc) >> 13) & 0x7ff, OBJECT);
		EXPECT_EQ(pci->priv, nullptr);
	}
}

TEST_F(sfc_fixture, a_silent_controller_times_out_after_five_seconds) {
	model->silent = true;
	unsigned long long t0 = virtual_clock_usecs();
	EXPECT_EQ(probe(), make_error(ETIMEDOUT, OBJECT));
	unsigned long long waited = virtual_clock_usecs() - t0;
	EXPECT_GE(waited, 5000000ull);
	EXPECT_LT(waited, 5000000ull + 200000); // the longest single wait is 163,840 us
}

// Short answers are refused where their fields are used.
TEST_F(sfc_fixture, short_answers_fail_with_emsgsize) {
	const struct {
		uint32_t command;
		size_t len;
		bool at_open;
		int rc;
	} cases[] = {
		{0x55, 15, false, make_error(EMSGSIZE, OBJECT)},
		{0x24, 71, false, make_error(EMSGSIZE, OBJECT)},
		{0x1c, 3, false, make_error(EMSGSIZE, OBJECT)},
		{0x55, 5, true, make_error(EMSGSIZE, OBJECT)},
		{0x55, 4, true, make_error(EMSGSIZE, OBJECT)},
		{0x55, 6, true, 0},
		{0x80, 3, true, make_error(EMSGSIZE, OBJECT)},
		{0x8a, 11, true, make_error(EMSGSIZE, OBJECT)},
		{0x29, 27, true, 0}, // the link check's failure does not fail the open
		{0x59, 4, false, 0}, // a short feature answer only leaves the split pointer off
	};
	for (auto& c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.command << " " << c.len);
		make(BDF);
		if (c.at_open) {
			ASSERT_EQ(probe(), 0);
			model->answer_len[c.command] = c.len;
			EXPECT_EQ(netdev_open(netdev), c.rc);
		} else {
			model->answer_len[c.command] = c.len;
			EXPECT_EQ(probe(), c.rc);
		}
		remove();
	}
}

// ---- probe -------------------------------------------------------------------------------------

TEST_F(sfc_fixture, an_address_that_is_no_stations_is_refused) {
	const uint8_t multicast[6] = {0x01, 0x0f, 0x53, 0x44, 0x55, 0x66};
	model->set_mac(multicast);
	EXPECT_EQ(probe(), make_error(EINVAL, OBJECT, 1));
	EXPECT_FALSE(model->attached);
}

TEST_F(sfc_fixture, function_flag_8_leaves_the_function_without_a_net_device) {
	model->func_flags = 0x8;
	ASSERT_EQ(probe(), 0);
	ASSERT_NE(netdev, nullptr);
	EXPECT_FALSE(registered());
	EXPECT_TRUE(model->attached);
	remove();
	EXPECT_FALSE(model->attached);
}

// A secondary function needs its primary (same slot) probed first.
TEST_F(sfc_fixture, a_secondary_function_finds_its_primary_or_fails) {
	model->func_flags = 0;
	EXPECT_EQ(probe(), make_error(EIO, OBJECT));
	EXPECT_FALSE(model->attached); // detached again

	make(BDF).fn.set8(0x0e, 0x80); // multi-function
	ASSERT_EQ(probe(), 0);
	sfc9xxx_model second(PCI_BUSDEVFN(0, 3, 0, 1), false, sfc9xxx_model::BAR + sfc9xxx_model::BAR_SIZE);
	second.func_flags = 0;
	const uint8_t mac2[6] = {0x00, 0x0f, 0x53, 0x44, 0x55, 0x67};
	second.set_mac(mac2);
	pci_device_holder dev2(second.busdevfn);
	ASSERT_EQ(pci_read_config(&dev2.pci), 0);
	ASSERT_EQ(pci_find_driver(&dev2.pci), 0);
	ASSERT_EQ(pci_probe(&dev2.pci), 0);
	pci_remove(&dev2.pci);
	// Another slot's primary does not serve.
	sfc9xxx_model other(PCI_BUSDEVFN(0, 4, 0, 0), false, sfc9xxx_model::BAR + 2 * sfc9xxx_model::BAR_SIZE);
	other.func_flags = 0;
	pci_device_holder dev3(other.busdevfn);
	ASSERT_EQ(pci_read_config(&dev3.pci), 0);
	ASSERT_EQ(pci_find_driver(&dev3.pci), 0);
	EXPECT_EQ(pci_probe(&dev3.pci), make_error(EIO, OBJECT));
}

TEST_F(sfc_fixture, registers_are_found_past_an_io_bar) {
	make(BDF, true);
	open();
	ASSERT_TRUE(model->receive(frame(60, 1)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

// ---- open and close ------------------------------------------------------------------------------

TEST_F(sfc_fixture, open_sets_up_in_order_and_close_tears_down_in_reverse) {
	ASSERT_EQ(probe(), 0);
	size_t mark = model->log.size();
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(model->commands(mark), (std::vector<uint32_t>{0x8b, 0x80, 0x81, 0x55, 0x8a, 0x8a, 0x82, 0x2c, 0x29}));
	EXPECT_EQ(model->filters.size(), 2u);
	EXPECT_EQ(memcmp(model->station.data(), sfc9xxx_model::MAC, 6), 0);
	EXPECT_EQ(model->flow_control, 3u);
	EXPECT_TRUE(netdev_link_ok(netdev));
	mark = model->log.size();
	netdev_close(netdev);
	EXPECT_EQ(model->commands(mark), (std::vector<uint32_t>{0x85, 0x84, 0x8a, 0x8a, 0x83, 0x8c, 0x20}));
	EXPECT_EQ(model->log[mark + 2].word(0), 1u); // unicast first
	EXPECT_EQ(model->log[mark + 3].word(0), 3u);
	EXPECT_TRUE(model->filters.empty());
	EXPECT_FALSE(model->evq.live || model->rxq.live || model->txq.live);
}

// A frame the controller takes while the queues are torn down lands in a buffer that is
// still the driver's.
TEST_F(sfc_fixture, receive_buffers_outlive_their_queue) {
	open();
	unsigned taken = 0;
	model->on_request = [&](uint32_t command) {
		if (command == 0x85 || command == 0x84)
			taken += model->receive(frame(60, 0x42));
	};
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	netdev_close(netdev);
	model->on_request = nullptr;
	EXPECT_EQ(taken, 2u);
	EXPECT_EQ(device_faults(), faults_at_start);
}

// A controller that will not finish its queues (nor drop its filters) still writes
// frames and events: close leaves their rings and buffers allocated.
TEST_F(sfc_fixture, queues_the_controller_keeps_keep_their_memory) {
	open();
	model->fail_before_acting = true;
	for (uint32_t command : {0x83u, 0x84u, 0x85u, 0x8au})
		model->fail[command] = 5;
	netdev_close(netdev);
	ASSERT_TRUE(model->rxq.live && model->evq.live);
	EXPECT_TRUE(model->receive(frame(60, 0x42)));
	EXPECT_EQ(device_faults(), faults_at_start);
	// Never given back, and nothing more: the event, receive and transmit rings (512
	// entries of 8 bytes each) and the 63 receive buffers of 1600 bytes posted.
	heap_before += 3 * heap_cost_of_block(512 * 8) + 63 * heap_cost_of_iob(1600);
}

// A failure part-way undoes exactly what was set up, newest first.
TEST_F(sfc_fixture, a_failed_open_unwinds_what_it_set_up) {
	using cmds = std::vector<uint32_t>;
	const struct {
		uint32_t fail;
		uint32_t code;
		int rc;
		cmds after; // requests after the failing one
	} cases[] = {
		{0x8b, 22, make_error(EINVAL, OBJECT), {}},
		{0x80, 16, make_error(EBUSY, OBJECT), {0x8c}},
		{0x81, 16, make_error(EBUSY, OBJECT), {0x83, 0x8c}},
		{0x82, 16, make_error(EBUSY, OBJECT), {0x8a, 0x8a, 0x84, 0x83, 0x8c}},
		{0x2c, 22, make_error(EINVAL, OBJECT), {0x85, 0x8a, 0x8a, 0x84, 0x83, 0x8c}},
		{0x2c, 1, 0, {0x29}}, // refused set-MAC is accepted
	};
	for (auto& c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.fail);
		make(BDF);
		ASSERT_EQ(probe(), 0);
		model->fail[c.fail] = c.code;
		size_t mark = model->log.size(), probed = heap_statistics.used_bytes;
		EXPECT_EQ(netdev_open(netdev), c.rc);
		auto all = model->commands(mark);
		auto at = std::find(all.begin(), all.end(), c.fail);
		ASSERT_NE(at, all.end());
		EXPECT_EQ(cmds(at + 1, all.end()), c.after);
		if (c.rc != 0) {
			EXPECT_TRUE(model->filters.empty());
			EXPECT_EQ(heap_statistics.used_bytes, probed) << "a ring or buffer was kept";
		}
		remove();
	}
}

TEST_F(sfc_fixture, open_without_ring_memory_closes_the_port_again) {
	ASSERT_EQ(probe(), 0);
	size_t mark = model->log.size();
	{
		heap_hog hog;
		hog.take({4096, 256, 32});
		EXPECT_EQ(netdev_open(netdev), make_error(ENOMEM, OBJECT));
	}
	EXPECT_EQ(model->commands(mark), (std::vector<uint32_t>{0x8b, 0x8c}));
	EXPECT_FALSE(model->opened);
	ASSERT_EQ(netdev_open(netdev), 0);
}

TEST_F(sfc_fixture, feature_query_decides_the_split_read_pointer) {
	const struct {
		uint32_t supported, enabled;
		bool enable_fails;
		bool split;
	} cases[] = {{4, 4, false, true},
		     {4, 0, false, true},
		     {4, 0, true, false},
		     {0, 0, false, false},
		     {0, 4, false, false}};
	for (auto& c : cases) {
		SCOPED_TRACE(testing::Message() << c.supported << c.enabled << c.enable_fails);
		make(BDF);
		model->features_supported = c.supported, model->features_enabled = c.enabled;
		if (c.enable_fails)
			model->fail[0x4a] = 22;
		open();
		// 0x1A3 events of a type the driver ignores move its read pointer there.
		for (unsigned i = 0; i < 0x1a3; i++)
			ASSERT_TRUE(model->write_event(EV_OTHER));
		netdev_poll(netdev);
		model->a18_writes.clear();
		netdev->op->irq(netdev, 1);
		if (c.split) {
			EXPECT_EQ(model->a18_writes, (std::vector<uint32_t>{0x801, 0x9a3}));
		} else {
			EXPECT_TRUE(model->a18_writes.empty());
			EXPECT_EQ(model->evq_rptr, 0x1a3u);
		}
		netdev->op->irq(netdev, 0);
		remove();
	}
}

// ---- data path -----------------------------------------------------------------------------------

TEST_F(sfc_fixture, receive_lengths_are_checked_against_prefix_and_buffer) {
	const struct {
		long len;
		long delivered;
	} cases[] = {{64, 50}, {0, -1}, {27, -1}, {28, 14}, {1600, 1586}, {1601, -1}, {0x3fff, -1}, {74, 60}};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases),
			  [&](const auto& c) { return model->inject_rx(frame(1586, 0x5a), c.len); });
	EXPECT_EQ(nic_error_count(netdev->rx_stats, make_error(EBADMSG, OBJECT)), 1u);
	EXPECT_EQ(nic_error_count(netdev->rx_stats, make_error(EINVAL, OBJECT, 2)), 3u);
}

// The frame after one with the continuation bit is dropped too.
TEST_F(sfc_fixture, continued_frames_are_dropped_as_bad_messages) {
	open();
	ASSERT_TRUE(model->inject_rx(frame(60, 1), -1, true));
	ASSERT_TRUE(model->inject_rx(frame(60, 2)));
	ASSERT_TRUE(model->inject_rx(frame(60, 3)));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame(60, 3));
	EXPECT_EQ(nic_error_count(netdev->rx_stats, make_error(EBADMSG, OBJECT)), 2u);
}

// Ten receive events per poll; the rest wait for the next.
TEST_F(sfc_fixture, a_poll_takes_ten_receive_events) {
	open();
	for (uint8_t i = 0; i < 25; i++)
		ASSERT_TRUE(model->receive(frame(60, i)));
	for (size_t want : {10u, 10u, 5u}) {
		netdev_poll(netdev);
		EXPECT_EQ(received().size(), want);
	}
}

// With no memory to post more buffers, an event beyond the last posted buffer is counted
// and nothing is handed up for it.
TEST_F(sfc_fixture, a_receive_event_without_a_posted_buffer_is_counted) {
	open();
	heap_hog hog;
	hog.take({4096, 256, 32});
	for (uint8_t i = 0; i < 63; i++)
		ASSERT_TRUE(model->receive(frame(60, i)));
	ASSERT_TRUE(model->write_event(74));
	// Frames handed up stay queued, so no memory comes back between the polls.
	for (int i = 0; i < 7; i++)
		netdev_poll(netdev);
	EXPECT_EQ(netdev->rx_stats.good, 63u);
	EXPECT_EQ(nic_error_count(netdev->rx_stats, make_error(EINVAL, OBJECT, 3)), 1u);
	hog.release();
	EXPECT_EQ(received().size(), 63u);
	netdev_poll(netdev);
	ASSERT_TRUE(model->receive(frame(60, 0x77)));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame(60, 0x77));
}

TEST_F(sfc_fixture, transmit_completions_are_taken_up_to_the_named_index_only) {
	open();
	model->hold_tx(true);
	for (uint8_t i = 0; i < 8; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, i))), 0);
	ASSERT_TRUE(model->write_event(EV_TX | 5));
	netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 2u);
	for (uint64_t index : {100u, 5u, 511u}) {
		ASSERT_TRUE(model->write_event(EV_TX | index));
		netdev_poll(netdev);
		EXPECT_EQ(nic_tx_queued(netdev), 2u) << index;
	}
	EXPECT_EQ(nic_error_count(netdev->tx_stats, make_error(EINVAL, OBJECT, 4)), 2u);
	EXPECT_EQ(netdev->tx_stats.good, 6u);
	// Unsent at close: cancelled, not reported sent.
	netdev_close(netdev);
	EXPECT_EQ(netdev->tx_stats.good, 6u);
	EXPECT_EQ(nic_error_count(netdev->tx_stats, make_error(ECANCELED, OBJECT)), 2u);
}

TEST_F(sfc_fixture, link_is_read_once_a_second) {
	open();
	EXPECT_TRUE(netdev_link_ok(netdev));
	model->set_link(false);
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
	virtual_clock_advance(1025);
	netdev_poll(netdev);
	EXPECT_FALSE(netdev_link_ok(netdev));
	model->set_link(true);
	virtual_clock_advance(1025);
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
}

} // namespace
