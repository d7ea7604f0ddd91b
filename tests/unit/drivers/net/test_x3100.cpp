// The Neterion X3100 driver and its hardware layer against a model of the adapter and
// its firmware: the table of contents, byte-order feedback in each form, the memo
// responder, vpath resets, and FIFO and ring ownership.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>
#include "tests/platform/models/x3100.h"
#include "tests/platform/nic_fixture.h"
#include "tests/platform/test_console.h"
#include "core/errno.h"
#include "drivers/net/x3100/hw.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 3, 0, 0);
constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0xe5);

nic_chip* make_x3100() { return new x3100_model(BDF); }
nic_chip* make_x3100_32m() { return new x3100_model(BDF, 0x2000000); }
// The link is read from the alarm registers on each poll; no reset before open; one
// transmit completion per poll; the FCS is cut. Receive descriptors give the adapter
// the MTU of 1500 and 26 bytes more, and its length counts the FCS.
constexpr unsigned x3100_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
constexpr nic_chip_kind x3100_kind(const char* name, nic_chip* (*make)()) {
	return {.name = name,
		.make = make,
		.driver_name = "vxge-x3100",
		.tx_ring = 128,
		.link_state = true,
		.hostile = x3100_hostile,
		.counted = x3100_hostile,
		.rx_trailer = 0,
		.no_reset_at_probe = true,
		.one_tx_completion_per_poll = true,
		.rx_bounds = {rx_len_max(1526, 1522), rx_len_min(18, 14)}};
}
const nic_chip_kind x3100_kinds[] = {x3100_kind("x3100", make_x3100), x3100_kind("x3100_32m", make_x3100_32m)};
INSTANTIATE_TEST_SUITE_P(x3100, nic_conformance, ::testing::Values(&x3100_kinds[0], &x3100_kinds[1]),
			 nic_chip_kind_name);

struct x3100_fixture : pci_nic_test<x3100_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, x3100_model::MAC); }
	x3100_hldev* hldev() { return pci_priv<x3100_hldev>(pci); }
};

TEST_F(x3100_fixture, firmware_below_1_6_or_of_another_major_is_refused) {
	const struct {
		uint32_t major, minor, build;
		int rc;
	} cases[] = {{1, 6, 0, 0},
		     {1, 9, 4, 0},
		     {1, 5, 3, make_error(EACCES, OBJECT)},
		     {2, 0, 0, make_error(EACCES, OBJECT)}};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.minor);
		make(BDF).fw_version = c.major << 24 | c.minor << 16 | c.build;
		test_console::reset();
		EXPECT_EQ(probe(), c.rc);
		std::string out = test_console::output();
		if (c.rc) {
			std::string current = "vxge: Adapter's current firmware version: " + std::to_string(c.major) +
					      "." + std::to_string(c.minor) + "." + std::to_string(c.build);
			std::string upgrade = "vxge: Upgrade firmware to version 1.6.0";
			EXPECT_NE(out.find(current), std::string::npos) << out;
			EXPECT_NE(out.find(upgrade), std::string::npos);
			EXPECT_EQ(pci->priv, nullptr);
		} else {
			EXPECT_EQ(memcmp(netdev->hw_addr, x3100_model::MAC, 6), 0);
			EXPECT_EQ(std::string(hldev()->info.fw_version), std::to_string(c.major) + "." +
										 std::to_string(c.minor) + "." +
										 std::to_string(c.build));
		}
	}
}

TEST_F(x3100_fixture, probe_failures_and_their_messages) {
	const struct {
		void (*setup)(x3100_model&);
		bool warned;
	} cases[] = {
		{[](x3100_model& m) { m.vpmgmt(0, 0x40) = uint64_t(1) << 56; }, false}, // host type 1
		{[](x3100_model& m) { m.common(0x1108) = 0; }, true},
		{[](x3100_model& m) { m.swap = x3100_model::BROKEN; }, true},
		{[](x3100_model& m) { m.reg(m.legacy + 0x38) = 0; }, true},
		{[](x3100_model& m) { m.reg(m.legacy + 0x38) = 0x2000000; }, true}, // beyond BAR 0
		{[](x3100_model& m) { m.vpmgmt(0, 0x1e0) |= uint64_t(1) << 56; }, true},
		{[](x3100_model& m) { m.memo_busy_reads = 5000; }, true},
	};
	for (size_t i = 0; i < std::size(cases); i++) {
		const auto& c = cases[i];
		SCOPED_TRACE(i);
		c.setup(make(BDF));
		test_console::reset();
		EXPECT_EQ(probe(), make_error(EINVAL, OBJECT));
		EXPECT_EQ(pci->priv, nullptr);
		EXPECT_EQ(std::string(test_console::output()).find("vxge: WARNING!! Driver loading failed!!") !=
				  std::string::npos,
			  c.warned);
	}
	make(BDF).fn.set_bar(0, 0, 0);
	EXPECT_EQ(probe(), make_error(ENODEV, OBJECT));
}

// Each feedback form gets its fix-up enables, and the check then reads the right order.
TEST_F(x3100_fixture, register_byte_order_is_fixed_up_in_each_form) {
	const struct {
		x3100_model::swap_form form;
		unsigned fixups;
	} cases[] = {{x3100_model::SWAPPED_NONE, 0},
		     {x3100_model::BIT_FLIPPED, 2 | 8},
		     {x3100_model::BYTE_SWAPPED, 1 | 4},
		     {x3100_model::BOTH_SWAPPED, 15}};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.form);
		make(BDF).swap = c.form;
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(model->fixups, c.fixups);
	}
}

// A 16 MB BAR 0 has its legacy block half way in; any other size at the start.
TEST_F(x3100_fixture, the_legacy_block_moves_with_the_bar_size_and_rights_follow_the_mode) {
	for (uint64_t size : {uint64_t(0x1000000), uint64_t(0x2000000), uint64_t(0x800000)}) {
		SCOPED_TRACE(size);
		make(BDF, size).reg(x3100_model::MRPCIM + 0x1eb0) = 5;
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(model->reg(x3100_model::MRPCIM + 0x1eb0), 0u); // mode 0, host type 0: rights 7
	}
	make(BDF).common(0x1118) = uint64_t(3) << 56;
	model->reg(x3100_model::MRPCIM + 0x1eb0) = 5;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->reg(x3100_model::MRPCIM + 0x1eb0), 5u);
}

TEST_F(x3100_fixture, the_first_assigned_vpath_is_used_and_each_one_gives_its_mac) {
	make(BDF, 0x1000000, (uint64_t(1) << 63) | (uint64_t(1) << 62));
	// A multicast and a zero entry come first on vpath 0; the firmware fails twice.
	model->macs[0].insert(model->macs[0].begin(), {std::vector<uint8_t>(6, 0), {0x01, 0, 0x5e, 0, 0, 1}});
	model->mac_failures = 2;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(memcmp(netdev->hw_addr, x3100_model::MAC, 6), 0);
	EXPECT_EQ(hldev()->first_vpath, 0u);
	EXPECT_EQ(hldev()->info.mac_addrs[1][5], uint8_t(x3100_model::MAC[5] + 1));
	// A firmware that never answers with an address is asked a bounded number of times.
	make(BDF).macs[0].clear();
	EXPECT_EQ(probe(), make_error(EINVAL, OBJECT));
	EXPECT_LT(model->memo_log.size(), 100u);
}

TEST_F(x3100_fixture, the_frame_length_is_written_even_when_refused) {
	open();
	const struct {
		uint32_t mtu;
		unsigned status;
	} cases[] = {{41, X3100_ERR_INVALID_MTU},
		     {42, X3100_OK},
		     {1500, X3100_OK},
		     {9600, X3100_OK},
		     {9601, X3100_ERR_INVALID_MTU}};
	for (const auto& c : cases) {
		EXPECT_EQ(x3100_hw_set_mtu(hldev(), c.mtu), c.status) << c.mtu;
		EXPECT_EQ((model->vpath(0, 0x0c88) >> 48) & 0x3fff, c.mtu + 26) << c.mtu;
	}
	netdev_close(netdev);
	EXPECT_EQ((model->vpath(0, 0x0c88) >> 48) & 0x3fff, 0u);
}

// A slot the adapter still owns, or one finished but not yet reaped, is not reused.
TEST_F(x3100_fixture, transmit_refuses_a_busy_or_unreaped_fifo_entry) {
	open();
	model->hold_tx(true);
	for (unsigned i = 0; i < 128; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0) << i;
	size_t held = model->doorbells.size();
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 0xee))), make_error(ENOBUFS, OBJECT));
	EXPECT_EQ(model->doorbells.size(), held);
	model->hold_tx(false); // all 128 sent, none reaped yet
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 0xef))), make_error(ENOBUFS, OBJECT));
	// One completion per poll.
	for (unsigned i = 0; i < 8; i++)
		netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 120u);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 0xf0))), 0);
	for (unsigned i = 0; i < 130; i++)
		netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 0u);
	EXPECT_EQ(model->sent.back(), frame(60, 0xf0));
	EXPECT_EQ(netdev->tx_stats.bad, 2u); // the two refused
}

TEST_F(x3100_fixture, received_lengths_count_the_fcs_and_must_fit_the_buffer) {
	const struct {
		long wire;
		long delivered; // -1: dropped and counted
	} cases[] = {{64, 60}, {18, 14}, {17, -1}, {4, -1}, {0, -1}, {1526, 1522}, {1527, -1}, {0x3fff, -1}};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases),
			  [&](const auto& c) { return model->inject_rx(frame(1522, 0x5a), c.wire); });
	// An entry the adapter still owns but marked with a transfer code is an error, given back.
	expect_counted_drop(netdev, [&] { return model->inject_rx(frame(60, 1), -1, 5, true); });
	ASSERT_TRUE(model->receive(frame(60, 2)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

// A vpath whose reset never completes may still write into its ring: close keeps the
// ring and its buffers rather than handing them to the heap.
TEST_F(x3100_fixture, a_vpath_that_never_resets_keeps_its_ring) {
	open();
	model->reset_ignored = true;
	netdev_close(netdev);
	EXPECT_TRUE(model->receive(frame(60, 0x5a))); // a device fault if the ring was freed
	// Never given back, and nothing more: the FIFO of 128 descriptors of 32 bytes, the
	// receive block of 4096 bytes and its ten buffers of 1526 bytes (MTU 1500 + 26).
	heap_before += heap_cost_of_block(128 * 32) + heap_cost_of_block(4096) + 10 * heap_cost_of_iob(1526);
}

// The ten buffers are never handed out twice: the adapter owns at most ten descriptors,
// so a burst beyond them waits instead of overwriting frames not yet copied.
TEST_F(x3100_fixture, the_adapter_never_owns_more_descriptors_than_buffers) {
	open();
	unsigned taken = 0;
	while (model->receive(frame(60, uint8_t(taken))) && taken < 200)
		taken++;
	EXPECT_EQ(taken, 10u);
	for (unsigned round = 0; round < 3; round++)
		netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 10u);
	for (unsigned i = 0; i < 10; i++)
		EXPECT_EQ(got[i], frame(60, uint8_t(i))) << i;
	// Around the 127-descriptor block several times, frame by frame.
	for (unsigned i = 0; i < 300; i++) {
		ASSERT_TRUE(model->receive(frame(61, uint8_t(i)))) << i;
		netdev_poll(netdev);
		auto one = received();
		ASSERT_EQ(one.size(), 1u) << i;
		EXPECT_EQ(one[0], frame(61, uint8_t(i)));
	}
}

} // namespace
