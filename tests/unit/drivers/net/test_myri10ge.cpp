// The Myricom 10 GbE driver against a model of the controller, its firmware and the
// EEPROM and string area behind its vendor-specific capability.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include "tests/platform/models/myri10ge.h"
#include "tests/platform/nic_fixture.h"
#include "core/settings.h"
#include "drivers/bus/pci/pci.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 8, 0);
constexpr unsigned OBJ = error_object(driver_object::myri10ge);
// The driver sends no command before open.
// Receive buffers hold the link's largest frame behind a 2-byte pad.
const nic_chip_kind myri10ge_kind = {
	.name = "myri10ge",
	.make = []() -> nic_chip* { return new myri10ge_model(BDF); },
	.driver_name = "myri10ge",
	.tx_ring = 2,
	.link_state = true,
	.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
	.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
	.rx_trailer = 0,
	.starts_at_link_poll = true, // the link comes with the first interrupt data
	.no_reset_at_probe = true,
	.rx_bounds = {rx_len_max(1514, 1514), rx_len_min(14, 14)},
};
INSTANTIATE_TEST_SUITE_P(myri10ge, nic_conformance, ::testing::Values(&myri10ge_kind), nic_chip_kind_name);

struct myri10ge_test : pci_nic_test<myri10ge_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, netdev->hw_addr); }
	uint16_t pci_command() { return model->fn.get16(PCI_COMMAND); }
};

TEST_F(myri10ge_test, open_runs_the_firmware_commands_in_order) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(netdev->hw_addr[5], 0x2e);
	EXPECT_TRUE(model->commands.empty());
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(model->commands,
		  (std::vector<uint32_t>{1, 13, 3, 9, 10, 17, 22, 26, 24, 11, 12, 6, 7, 16, 5, 4, 31, 14}));
	EXPECT_EQ(memcmp(model->station, netdev->ll_addr, 6), 0);
	EXPECT_EQ(model->mtu, 1514u);
	EXPECT_EQ(model->small_buffer, 1516u);
	EXPECT_EQ(model->posted.size(), 8u);

	// Interrupts: on clears the PCI command register's disable bit, off sets it.
	netdev_irq(netdev, 1);
	EXPECT_EQ(pci_command() & 0x400, 0);
	netdev_irq(netdev, 0);
	EXPECT_EQ(pci_command() & 0x400, 0x400);

	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(42, 1))), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0].size(), 60u); // padded
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_GT(model->claims, 0u);
	EXPECT_GT(model->claims_after, 0u);
}

// A literal with its embedded NULs (and without its terminating one).
template <size_t N> std::string with_nuls(const char (&text)[N]) { return std::string(text, N - 1); }

TEST_F(myri10ge_test, string_area_decides_the_address) {
	struct {
		std::string strings;
		int rc;
	} cases[] = {
		{with_nuls("MAC=00:60:dd:11:22:33\0\0\0"), 0},
		{with_nuls("SN=1\0MAC=00:60:dd:11:22:33\0\0\0\0\0\0"), 0},
		{std::string(258, 'x'), make_error(ENOTSUP, OBJ)}, // not a multiple of 4
		{std::string(260, 'x'), make_error(ENOTSUP, OBJ)}, // more than 256
		{with_nuls("SN=1\0PC=2\0\0\0"), make_error(ENOTSUP, OBJ)},
		{with_nuls("MAC=00:60:dd:11:22\0\0"), make_error(ENOTSUP, OBJ)},      // cut short
		{with_nuls("MAC=01:60:dd:11:22:33\0\0\0"), make_error(ENOTSUP, OBJ)}, // multicast
		{std::string(), make_error(ENOTSUP, OBJ)},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.strings);
		make(BDF);
		model->strings = c.strings;
		EXPECT_EQ(probe(), c.rc);
		if (c.rc == 0) {
			const uint8_t want[6] = {0x00, 0x60, 0xdd, 0x11, 0x22, 0x33};
			EXPECT_EQ(memcmp(netdev->hw_addr, want, 6), 0);
			remove();
		} else {
			EXPECT_EQ(pci->priv, nullptr);
		}
	}
}

TEST_F(myri10ge_test, option_store_where_the_eeprom_header_says_and_kept_across_close) {
	// Pointer 0: no store.
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(settings_find_child(netdev_settings(netdev), "nvo"), nullptr);
	remove();

	// Size 0x2000, 0x1000 reserved: the store is at 0x1000; the word at the pointer and
	// the options' length fit below it.
	make(BDF);
	model->eeprom = myri10ge_model::eeprom_image(0x2000, 0x1000, 0x200, 0x40, 0x100);
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	netdev_close(netdev);
	settings* nvo = settings_find_child(netdev_settings(netdev), "nvo");
	ASSERT_NE(nvo, nullptr);
	uint8_t before[8];
	memcpy(before, model->fn.cfg, 8);
	ASSERT_EQ(settings_store_formatted(nvo, &filename_setting, "boot/tarn.efi"), 0);
	// Written through the capability, not into the configuration header.
	EXPECT_EQ(memcmp(before, model->fn.cfg, 8), 0);
	std::string stored(model->eeprom.begin() + 0x1000, model->eeprom.begin() + 0x1200);
	EXPECT_NE(stored.find("boot/tarn.efi"), std::string::npos);
	remove();

	// Headers that leave no room, or would put the store outside the EEPROM.
	struct {
		uint32_t size, reserved, options, pointer, at_pointer;
	} none[] = {{0x2000, 0x1000, 0x200, 0x40, 0xf00},
		    {0x2000, 0x3000, 0, 0x40, 0},
		    {0x2000, 0x100, 0, 0x40, 0},
		    {0x2000, 0x1000, 0, 0x3000, 0}};
	for (auto& c : none) {
		make(BDF);
		model->eeprom = myri10ge_model::eeprom_image(c.size, c.reserved, c.options, c.pointer, c.at_pointer);
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(settings_find_child(netdev_settings(netdev), "nvo"), nullptr);
		remove();
	}
}

TEST_F(myri10ge_test, an_eeprom_that_stays_busy_fails_the_store) {
	model->eeprom = myri10ge_model::eeprom_image(0x2000, 0x1000, 0x200, 0x40, 0x100);
	ASSERT_EQ(probe(), 0);
	model->eeprom_stuck = true;
	settings* nvo = settings_find_child(netdev_settings(netdev), "nvo");
	ASSERT_NE(nvo, nullptr);
	EXPECT_EQ(settings_store_formatted(nvo, &filename_setting, "x"), make_error(ETIMEDOUT, OBJ));
}

TEST_F(myri10ge_test, open_failures_leave_nothing_and_a_later_open_works) {
	struct {
		const char* name;
		void (*arrange)(myri10ge_model&);
		int rc;
		bool kept; // no reset answered: the firmware may still write into the DMA block
	} cases[] = {
		{"transmit ring of 3", [](myri10ge_model& m) { m.tx_ring_bytes = 48; }, make_error(EPROTO, OBJ), false},
		{"receive ring of 4", [](myri10ge_model& m) { m.rx_ring_bytes = 32; }, make_error(EPROTO, OBJ), false},
		{"ring past the BAR", [](myri10ge_model& m) { m.answer_override[7] = 0xfffff8; },
		 make_error(EPROTO, OBJ), false},
		{"command refused", [](myri10ge_model& m) { m.failing = {26}; }, make_error(EIO, OBJ), false},
		{"no answer", [](myri10ge_model& m) { m.silent = true; }, make_error(ETIMEDOUT, OBJ), true},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		make(BDF);
		ASSERT_EQ(probe(), 0);
		size_t heap = heap_statistics.used_bytes;
		c.arrange(*model);
		EXPECT_EQ(netdev_open(netdev), c.rc);
		if (c.kept) {
			// The 200-byte DMA block, and nothing more.
			EXPECT_EQ(heap_statistics.used_bytes, heap + heap_cost_of_block(200));
			heap_before += heap_cost_of_block(200);
		} else {
			EXPECT_EQ(heap_statistics.used_bytes, heap);
		}
		make(BDF);
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(netdev_open(netdev), 0);
	}
}

TEST_F(myri10ge_test, a_command_that_times_out_at_open_keeps_the_block_the_firmware_was_given) {
	ASSERT_EQ(probe(), 0);
	size_t probed = heap_statistics.used_bytes;
	// The firmware falls behind after taking the interrupt-queue address: the driver's
	// command and its reset both time out, and the answers arrive late.
	model->stall_at = 16; // set MTU
	EXPECT_EQ(netdev_open(netdev), make_error(ETIMEDOUT, OBJ));
	// They land in memory still held: no DMA fault.
	model->answer_stalled();
	// The 200-byte DMA block, and nothing more.
	EXPECT_EQ(heap_statistics.used_bytes - probed, heap_cost_of_block(200));
	heap_before += heap_cost_of_block(200);
}

TEST_F(myri10ge_test, a_firmware_that_never_takes_the_reset_keeps_its_buffers) {
	ASSERT_EQ(probe(), 0);
	size_t probed = heap_statistics.used_bytes;
	ASSERT_EQ(netdev_open(netdev), 0);
	model->silent = true;
	netdev_close(netdev);
	// Still reachable by the firmware: no DMA fault.
	EXPECT_TRUE(model->receive(frame(60, 1)));
	// Given up for good, and nothing more: the 200-byte DMA block and the eight receive
	// buffers of 1516 bytes.
	size_t kept = heap_cost_of_block(200) + 8 * heap_cost_of_iob(1516);
	EXPECT_EQ(heap_statistics.used_bytes - probed, kept);
	heap_before += kept;
}

TEST_F(myri10ge_test, completions_from_the_firmware_are_checked) {
	open();
	// A send-done count past what was sent completes nothing.
	model->done_ahead = 5;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 1u);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	model->done_ahead = 0;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 0u);

	// A valid byte the firmware never clears does not hold the poll.
	model->valid_stuck = true;
	ASSERT_TRUE(model->receive(frame(60, 3)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
	model->valid_stuck = false;

	struct {
		uint16_t len;
		int delivered;
	} lengths[] = {{60, 60}, {14, 14}, {13, -1}, {0x5ea, 1514}, {0x5eb, -1}, {0xffff, -1}};
	expect_rx_lengths(netdev, lengths, 6, [&](auto& c) { return model->write_rx(frame(60, 4), c.len); });
}

} // namespace
