// The Prism2 driver against a model of the hfa384x and its firmware, in both builds:
// the join at probe (and its failures), the card search behind the bridge, frames each
// way through the controller's buffers, and the shared conformance suite.
#include <gtest/gtest.h>
#include <string.h>
#include <map>
#include <string>
#include <vector>
#include "tests/platform/models/prism2.h"
#include "tests/unit/drivers/net/legacy_pci_test.h"
#include "drivers/net/legacy.h"
#include "net/if_ether.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 12, 0);

template <prism2_model::build B> nic_chip* make_prism2() { return new prism2_model(BDF, B); }
// The old interface waits for each transmit and reports no link; the firmware refuses
// nothing itself, so only an impossible length reaches the driver. Frames wait in the
// controller's own buffers, so a removed driver leaves nothing of the host's at stake.
// The data length counts the 8-byte RFC 1042 header the firmware keeps: 1508 bytes of it
// make the link's largest frame of 1514.
constexpr nic_chip_kind prism2_kind(const char* name, nic_chip* (*make)(), const char* driver) {
	return {.name = name,
		.make = make,
		.driver_name = driver,
		.tx_ring = 0,
		.link_state = false,
		.hostile = RX_LONGER_THAN_BUFFER,
		.counted = RX_LONGER_THAN_BUFFER,
		.rx_trailer = 0,
		.receives_after_remove = true,
		.rx_bounds = {rx_len_max(1508, 1514)}};
}
const nic_chip_kind prism2_kinds[] = {
	prism2_kind("plx", make_prism2<prism2_model::PLX>, "ma301"),
	prism2_kind("native", make_prism2<prism2_model::NATIVE>, "prism2_pci"),
};
INSTANTIATE_TEST_SUITE_P(prism2, nic_conformance, ::testing::Values(&prism2_kinds[0], &prism2_kinds[1]),
			 nic_chip_kind_name);

struct prism2_fixture : pci_nic_test<prism2_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		test_console::reset();
		make(BDF);
	}
	static std::string console() { return legacy_console(); }
	static bool printed(const std::string& text) { return console().find(text) != std::string::npos; }
	static size_t times(const std::string& text) {
		std::string c = console();
		size_t n = 0;
		for (size_t at = c.find(text); at != std::string::npos; at = c.find(text, at + 1))
			n++;
		return n;
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, prism2_model::MAC); }
};

TEST_F(prism2_fixture, probe_finds_the_card_configures_and_joins) {
	ASSERT_EQ(probe(), 0);
	EXPECT_TRUE(printed("PLX9052 has local config registers at 0xe200\n"));
	EXPECT_TRUE(printed("Prism2 has attribute memory at 0xfeb50000 and I/O base at 0xe100\n"));
	EXPECT_TRUE(printed("Searching for PCMCIA card...\n...found WL P2\n")) << console();
	EXPECT_TRUE(printed("Attempting to autojoin to any available access point (attempt 1)...done\n"));
	EXPECT_EQ(model->attr.cor_writes, std::vector<uint8_t>{0x41});
	EXPECT_EQ(memcmp(netdev->hw_addr, prism2_model::MAC, 6), 0);
	// What the firmware was told: data length, rates, open system, any network, BSS.
	const std::map<uint16_t, bytes> want = {
		{0xfc07, {0x08, 0x09}}, {0xfc84, {0x0f, 0x00}}, {0xfc2a, {0x01, 0x00}},
		{0xfc02, bytes(34, 0)}, {0xfc00, {0x01, 0x00}},
	};
	for (const auto& [rid, value] : want)
		EXPECT_EQ(model->records[rid], value) << std::hex << rid;
}

TEST_F(prism2_fixture, native_build_reports_its_registers) {
	make(BDF, prism2_model::NATIVE);
	ASSERT_EQ(probe(), 0);
	EXPECT_TRUE(printed("Prism2.5 has registers at 0xfeb40000\n"));
	EXPECT_EQ(model->resets(), 1u);
}

// Only a joined controller makes a NIC; each way of not joining says why.
TEST_F(prism2_fixture, failed_joins_report_no_card) {
	const struct {
		std::vector<uint16_t> statuses;
		uint16_t type;
		const char* message;
		size_t count;
	} cases[] = {
		{{2, 2}, 0xf200, "Link not connected (status 0x2)\n", 2},
		{{2, 2}, 0xf200, "Too many failed attempts - aborting\n", 1},
		{{}, 0xf200, "hfa384x: Timed out waiting for Info event\n", 1},
		{{1}, 0xf201, "Unexpected info frame type 0xf201 (not LinkStatus type)\n", 1},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.message);
		make(BDF);
		test_console::reset();
		model->link_statuses = c.statuses;
		model->info_type = c.type;
		EXPECT_EQ(probe(), LEGACY_ENODEV);
		EXPECT_EQ(times(c.message), c.count);
	}
	// A second status of "connected" is a join on the second attempt.
	make(BDF);
	test_console::reset();
	model->link_statuses = {2, 1};
	EXPECT_EQ(probe(), 0);
	EXPECT_TRUE(printed("(attempt 2)...done\n")) << console();
}

// The join reads only the type and status of an info frame, however long it says it is.
TEST_F(prism2_fixture, an_overlong_info_frame_is_cut_to_its_buffer) {
	model->info_words = 0x0800;
	EXPECT_EQ(probe(), 0);
}

TEST_F(prism2_fixture, card_search_is_bounded_and_always_sets_the_option_register) {
	// No version tuple; then a chain of links that runs off the attribute memory.
	model->attr.set_cis({{0x01, 0x03, 0x00, 0x00}, {0x20, 0x04, 0x00, 0x00, 0x00}});
	EXPECT_EQ(probe(), LEGACY_ENODEV);
	EXPECT_TRUE(printed("...nothing found\n"));
	EXPECT_EQ(model->attr.cor_writes, std::vector<uint8_t>{0x41});

	make(BDF);
	std::fill(model->attr.bytes_.begin(), model->attr.bytes_.end(), 0x15); // version tuples, no end
	EXPECT_EQ(probe(), 0);
	EXPECT_EQ(io_unclaimed_accesses, 0u);
}

TEST_F(prism2_fixture, a_frame_goes_through_the_access_point_and_one_comes_back) {
	open();
	bytes out = nic_frame(98, 0x11, nic_conformance::PEER);
	memcpy(out.data() + 6, netdev->hw_addr, 6);
	out[12] = 0x08, out[13] = 0x00;
	ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0);
	ASSERT_EQ(model->air.size(), 1u);
	const bytes& air = model->air[0];
	EXPECT_EQ(air[44] | air[45] << 8, 8 + 84); // SNAP header and payload
	EXPECT_EQ(memcmp(&air[18], prism2_model::BSSID, 6), 0);
	EXPECT_EQ(memcmp(&air[24], netdev->hw_addr, 6), 0);
	EXPECT_EQ(memcmp(&air[30], nic_conformance::PEER, 6), 0);
	const uint8_t snap[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
	EXPECT_EQ(memcmp(&air[60], snap, 8), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], out);

	bytes in = frame(60, 0x22);
	ASSERT_TRUE(model->receive(in));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
}

TEST_F(prism2_fixture, receive_lengths_are_checked_against_the_buffer) {
	const struct {
		long length;
		long delivered;
	} cases[] = {{8 + 46, 60}, {8 + 1500, 1514}, {8 + 1501, -1}, {2312, -1}, {0xffff, -1}};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases),
			  [&](const auto& c) { return model->inject_rx(frame(1514, 0x5a), c.length); });
}

TEST_F(prism2_fixture, transmit_errors_are_printed_and_the_frame_dropped) {
	open();
	model->tx_status = 0x28;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	EXPECT_TRUE(model->sent.empty());
	EXPECT_TRUE(
		printed("hfa384x: Tx error occurred (status 0x28):\n ...acknowledgement error\n ...format error\n"));
	EXPECT_FALSE(printed("disconnected"));
}

// An event that turns up on the wait's last read is taken, not left for the next wait.
TEST_F(prism2_fixture, an_event_on_the_last_read_counts) {
	open();
	model->alloc_event_after_reads = 50;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	EXPECT_EQ(model->sent.size(), 1u);
	EXPECT_FALSE(printed("Timed out waiting for Tx FID"));
	model->alloc_event_after_reads = 51;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), 0);
	EXPECT_EQ(model->sent.size(), 1u);
	EXPECT_TRUE(printed("hfa384x: Timed out waiting for Tx FID to be allocated\n"));
}

// Events that come after their wait gave up (a transmit the firmware finished late, an
// allocation it signalled late) are acknowledged by the next poll, so no later wait takes
// them for its own.
TEST_F(prism2_fixture, late_events_are_acknowledged_by_the_next_poll) {
	open();
	model->hold_tx(true);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	EXPECT_TRUE(printed("hfa384x: Timed out waiting for Tx to complete\n"));
	model->hold_tx(false);
	model->alloc_event_after_reads = 51; // one read after its wait's last
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(model->causes_standing(), 0u);
}

TEST_F(prism2_fixture, a_command_that_never_completes_times_out) {
	model->cmd_busy_reads = 11;
	EXPECT_EQ(probe(), 0); // the initialise command's failure is only reported
	EXPECT_TRUE(printed("hfa384x_cmd timeout(1), reg=0x8000.\n"));
	remove();
	make(BDF);
	model->cmd_never_completes = true;
	EXPECT_EQ(probe(), LEGACY_ENODEV);
	EXPECT_TRUE(printed("hfa384x_cmd timeout(2), reg=0x0.\n"));
}

} // namespace
