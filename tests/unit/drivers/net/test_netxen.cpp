// The NetXen NX driver against a model of the adapter and its firmware: BAR 0 windows
// of each size, the boot handshake, context requests answered in host memory, the
// rings, and the per-port settings behind "clp".
#include <gtest/gtest.h>
#include <string.h>
#include <algorithm>
#include <vector>
#include "tests/platform/models/netxen.h"
#include "tests/platform/nic_fixture.h"
#include "core/errno.h"
#include "core/settings.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 2, 0, 0);
constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0xe4);

nic_chip* make_netxen() { return new netxen_model(BDF); }
nic_chip* make_netxen_2m() { return new netxen_model(BDF, 2u << 20); }
// The link is read on the first poll after open and then every 4097th; no reset.
constexpr unsigned netxen_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_UNKNOWN_BUFFER;
// Receive buffers of 1546 bytes (the context's buffer size), sixteen of them, handles 0
// to 15.
constexpr nic_chip_kind netxen_kind(const char* name, nic_chip* (*make)()) {
	return {.name = name,
		.make = make,
		.driver_name = "nx",
		.tx_ring = 7,
		.link_state = false,
		.hostile = netxen_hostile,
		.counted = netxen_hostile,
		.rx_trailer = 0,
		.starts_at_link_poll = true,
		.no_reset_at_probe = true,
		.rx_bounds = {rx_len_max(1546, 1546), rx_len_min(14, 14), rx_buffer_max(15, 60)}};
}
const nic_chip_kind netxen_kinds[] = {netxen_kind("nx", make_netxen), netxen_kind("nx_2m", make_netxen_2m)};
INSTANTIATE_TEST_SUITE_P(netxen, nic_conformance, ::testing::Values(&netxen_kinds[0], &netxen_kinds[1]),
			 nic_chip_kind_name);

struct netxen_fixture : pci_nic_test<netxen_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, netxen_model::MAC); }
	bool touched(uint32_t reg) const {
		return std::find(model->touched.begin(), model->touched.end(), reg) != model->touched.end();
	}
	settings* clp() { return settings_find_child(netdev_settings(netdev), "clp"); }
};

TEST_F(netxen_fixture, probe_maps_each_bar_size_and_brings_the_firmware_up) {
	const struct {
		uint32_t size;
		bool warm; // the firmware is already up
	} cases[] = {{128u << 20, false}, {32u << 20, false}, {2u << 20, false}, {2u << 20, true}, {128u << 20, true}};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.size);
		make(BDF, c.size);
		if (c.warm)
			model->regs[netxen_model::CMDPEG_STATE] = 0xf00f;
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, netxen_model::MAC, 6), 0);
		EXPECT_EQ(touched(netxen_model::BOOT_START), !c.warm);
		EXPECT_EQ(touched(0xf00030), c.warm);
		EXPECT_EQ(model->regs[netxen_model::CMDPEG_STATE], 0xf00fu);
		EXPECT_EQ(model->fn.count(true, 0xc8), 1u);
		// The window moves only when a register needs another one.
		EXPECT_LT(model->window_writes, 8u);
	}
	make(BDF, 64u << 20);
	EXPECT_EQ(probe(), make_error(EINVAL, OBJECT));
}

TEST_F(netxen_fixture, probe_failures_leave_nothing_behind) {
	const struct {
		void (*setup)(netxen_model&);
		int rc;
	} cases[] = {
		{[](netxen_model& m) { m.regs[netxen_model::BOOT_CHECK] = 0; }, make_error(EIO, OBJECT)},
		{[](netxen_model& m) { m.boot_polls = 60; }, make_error(ETIMEDOUT, OBJECT)},
		{[](netxen_model& m) { m.regs[netxen_model::RCVPEG_STATE] = 0; }, make_error(ETIMEDOUT, OBJECT)},
		{[](netxen_model& m) { m.regs[netxen_model::PORT_MASK] = 0xfe; }, make_error(ENOTSUP, OBJECT)},
	};
	for (const auto& c : cases) {
		c.setup(make(BDF));
		EXPECT_EQ(probe(), c.rc);
		EXPECT_EQ(pci->priv, nullptr);
	}
}

// Ports 2 and 3 share the dwords at 0x22021cc; the odd one has bytes 11 down to 6.
TEST_F(netxen_fixture, function_3_takes_its_mac_from_the_second_pair) {
	make(PCI_BUSDEVFN(0, 2, 0, 3));
	const uint8_t mac[6] = {0x00, 0x0e, 0x1e, 0xaa, 0xbb, 0xcc};
	model->set_mac(mac);
	model->regs[0x22021cc] = 0x44332211; // port 2's bytes, not ours
	model->regs[0x22021d0] = model->regs[0x22021d0] & 0xffff0000u;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(memcmp(netdev->hw_addr, mac, 6), 0);
	EXPECT_EQ(model->fn.count(true, 0xc8), 0u); // only function 0 sets the functions up
}

TEST_F(netxen_fixture, open_adds_filters_and_fails_cleanly_on_each_firmware_answer) {
	open();
	ASSERT_EQ(model->filters.size(), 2u);
	EXPECT_EQ(model->filters[0].first, 1u);
	EXPECT_EQ(model->filters[0].second, std::vector<uint8_t>(6, 0xff));
	EXPECT_EQ(model->filters[1].second, std::vector<uint8_t>(netxen_model::MAC, netxen_model::MAC + 6));
	EXPECT_EQ(model->rx_posted.size(), 16u);
	netdev_close(netdev);
	ASSERT_EQ(model->filters.size(), 4u);
	EXPECT_EQ(model->filters[2].first, 2u);
	EXPECT_FALSE(model->rx_context || model->tx_context);

	const struct {
		long answer;
		int rc;
	} cases[] = {{2, make_error(EIO, OBJECT)},
		     {3, make_error(ETIMEDOUT, OBJECT)},
		     {5, make_error(EPROTO, OBJECT)},
		     {0, make_error(EPROTO, OBJECT)}};
	for (const auto& c : cases) {
		model->fw_answer = c.answer;
		EXPECT_EQ(netdev_open(netdev), c.rc) << c.answer;
	}
	model->fw_answer = -1;
	model->fw_busy_reads = 3000; // never answers
	EXPECT_EQ(netdev_open(netdev), make_error(ETIMEDOUT, OBJECT));
}

// A firmware that refuses to destroy a context still writes into its rings and posted
// buffers: close leaves those allocated rather than handing them to the heap.
TEST_F(netxen_fixture, a_context_the_firmware_keeps_keeps_its_memory) {
	open();
	model->destroy_answer = 2;
	netdev_close(netdev);
	EXPECT_TRUE(model->rx_context && model->tx_context);
	unsigned faults = device_faults();
	EXPECT_TRUE(model->inject_rx(frame(60, 0x5a)));
	model->write_consumer(0);
	EXPECT_EQ(device_faults(), faults);
	// Never given back, and nothing more: the ring block of 1544 bytes and the sixteen
	// receive buffers of 1546 bytes posted under handles 0-15.
	heap_before += heap_cost_of_block(1544) + 16 * heap_cost_of_iob(1546);
}

// A consumer word beyond the ring or past the producer completes nothing, and ends.
TEST_F(netxen_fixture, a_consumer_word_out_of_range_completes_nothing) {
	open();
	netdev_poll(netdev);
	model->hold_tx(true);
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, i))), 0);
	// The filters took slots 0 and 1; the frames are in 2 to 4.
	for (uint32_t bogus : {6u, 7u, 8u, 0xffffffffu, 1u}) {
		model->write_consumer(bogus);
		netdev_poll(netdev);
		EXPECT_EQ(nic_tx_queued(netdev), 3u) << bogus;
	}
	model->hold_tx(false);
	netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 0u);
	EXPECT_EQ(model->sent.size(), 3u);
}

TEST_F(netxen_fixture, receive_offset_and_length_must_fit_the_buffer) {
	const struct {
		unsigned offset;
		long len;
		long delivered; // -1: dropped and counted
	} cases[] = {{0, 60, 60},     {2, 60, 60},   {0, 14, 14},      {0, 13, -1},    {0, 1546, 1546},
		     {4, 1542, 1542}, {4, 1543, -1}, {31, 1515, 1515}, {31, 1516, -1}, {0, 0xffff, -1}};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases), [&](const auto& c) {
		model->rx_offset = c.offset;
		return model->inject_rx(frame(1546 - c.offset, 0x33), c.len);
	});
	// A handle beyond the sixteen, or one whose buffer was already handed up.
	model->rx_offset = 0;
	for (long handle : {16L, 0xfffL})
		expect_counted_drop(netdev, [&] { return model->inject_rx(frame(60, 1), -1, handle); });
	ASSERT_TRUE(model->receive(frame(60, 2)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

TEST_F(netxen_fixture, the_link_register_is_read_every_4097th_poll) {
	open();
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
	model->set_link(false);
	for (unsigned i = 0; i < 4096; i++)
		netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
	netdev_poll(netdev);
	EXPECT_FALSE(netdev_link_ok(netdev));
}

TEST_F(netxen_fixture, in_interrupt_mode_poll_acts_only_on_an_asserted_vector) {
	open();
	netdev_poll(netdev);
	netdev_irq(netdev, 1);
	EXPECT_EQ(model->regs[0x2202000 + netxen_model::IRQ_MASK_OFF], 1u);
	EXPECT_EQ(model->regs[0x110128], 0xfbffu);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	ASSERT_TRUE(model->receive(frame(60, 2)));
	model->regs[netxen_model::IRQ_STATE] = 2 << 8;
	netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 1u);
	EXPECT_TRUE(received().empty());
	model->regs[netxen_model::IRQ_VECTOR] = 1u << 7;
	model->regs[netxen_model::IRQ_STATE] = 1 << 8;
	netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 1u);
	model->regs[netxen_model::IRQ_STATE] = 2 << 8;
	netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 0u);
	EXPECT_EQ(received().size(), 1u);
	EXPECT_EQ(model->regs[0x110118], 0xffffffffu);
	netdev_irq(netdev, 0);
}

TEST_F(netxen_fixture, clp_settings_go_through_the_settings_registers) {
	ASSERT_EQ(probe(), 0);
	settings* block = clp();
	ASSERT_NE(block, nullptr);
	const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	model->settings[1] = std::vector<uint8_t>(mac, mac + 6);
	uint8_t got[6] = {};
	EXPECT_EQ(settings_fetch_raw(block, &mac_setting, got, sizeof(got)), 6);
	EXPECT_EQ(memcmp(got, mac, 6), 0);
	ASSERT_EQ(model->settings_cmds.size(), 1u);
	EXPECT_EQ(model->settings_cmds[0].command, 2u);

	// A 20-byte setting of the block's own scope goes in three pieces, the last marked.
	const setting own = {.name = "nx-own",
			     .description = "",
			     .type = &setting_type_hex,
			     .tag = 0x21,
			     .scope = block->default_scope};
	uint8_t value[20];
	for (unsigned i = 0; i < 20; i++)
		value[i] = uint8_t(0xa0 + i);
	model->settings_cmds.clear();
	ASSERT_EQ(settings_store(block, &own, value, sizeof(value)), 0);
	ASSERT_EQ(model->settings_cmds.size(), 3u);
	for (uint32_t i = 0; i < 3; i++) {
		uint32_t cmd = model->settings_cmds[i].command;
		EXPECT_EQ(cmd >> 24, i);
		EXPECT_EQ((cmd >> 7) & 1, i == 2 ? 1u : 0u);
		EXPECT_EQ((cmd >> 16) & 0xff, 20u);
		EXPECT_EQ(cmd & 0x7f, 0x21u);
	}
	EXPECT_EQ(model->settings[0x21], std::vector<uint8_t>(value, value + 20));
	uint8_t back[20] = {};
	EXPECT_EQ(settings_fetch_raw(block, &own, back, sizeof(back)), 20);
	EXPECT_EQ(memcmp(back, value, 20), 0);
	// Settings of other scopes are not the firmware's.
	EXPECT_FALSE(setting_applies(block, &ip_setting));
	model->settings_ctrl = 0; // never ready
	EXPECT_EQ(settings_store(block, &own, value, 8), make_error(ETIMEDOUT, OBJECT));
}

} // namespace
