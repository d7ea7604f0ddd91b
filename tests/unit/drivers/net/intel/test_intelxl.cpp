// The Intel 40 GbE driver and its virtual-function driver against models of the
// controller with its firmware, and of a VF with the PF's driver behind it.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_40g.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/bus/pci/pci_msix.h"
#include "drivers/net/intel/intelxl.h"
#include "net/ethernet.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 6, 0);
constexpr uint32_t VF_BDF = PCI_BUSDEVFN(0, 0, 6, 4);
constexpr unsigned intelxl_hostile = RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS;
// 64 transmit descriptors with one kept empty; receive buffers of the MTU's 1536 bytes.
const nic_chip_kind intelxl_kinds[] = {
	{.name = "x710",
	 .make = []() -> nic_chip* { return new intel_40g_model(BDF); },
	 .driver_name = "x710-sfp",
	 .tx_ring = 63,
	 .link_state = true,
	 .hostile = intelxl_hostile,
	 .counted = intelxl_hostile,
	 .rx_trailer = 0,
	 .rx_bounds = {rx_len_max(1536, 1536)}},
	{.name = "xl710_vf",
	 .make = []() -> nic_chip* { return new intel_40g_vf_model(VF_BDF); },
	 .driver_name = "xl710-vf",
	 .tx_ring = 63,
	 .link_state = true,
	 .hostile = intelxl_hostile,
	 .counted = intelxl_hostile,
	 .rx_trailer = 0,
	 .bus_probe = nullptr,
	 .bus_remove = nullptr,
	 .starts_at_link_poll = true,
	 .rx_bounds = {rx_len_max(1536, 1536)}},
};
INSTANTIATE_TEST_SUITE_P(intelxl, nic_conformance, ::testing::Values(&intelxl_kinds[0], &intelxl_kinds[1]),
			 nic_chip_kind_name);

constexpr unsigned OBJ = error_object(driver_object::intel_40g);
constexpr unsigned VF_OBJ = error_object(driver_object::intel_40g_vf);

// ---- the physical function -------------------------------------------------------------------

struct intelxl_test : pci_nic_test<intel_40g_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	intelxl_nic* nic() { return netdev_priv<intelxl_nic>(netdev); }
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, netdev->hw_addr); }
};

TEST_F(intelxl_test, probe_and_open_set_up_the_port_through_the_firmware) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(netdev->max_pkt_len, 0x2600u - 4);
	EXPECT_EQ(model->driver_name, "Tarn");
	EXPECT_EQ(model->driver_major, 1);
	EXPECT_FALSE(model->pxe);
	EXPECT_EQ(model->promisc, 0x00170017u);
	EXPECT_EQ(model->promisc_vsi, 0x0390);
	EXPECT_EQ(model->reg(model->q(intel_40g_model::TQCTL)), 0x47ff0000u);
	EXPECT_EQ(model->reg(model->q(intel_40g_model::RQCTL)), 0x48030000u);
	EXPECT_EQ(model->reg(intel_40g_model::LNKLST0), 3u);
	EXPECT_TRUE(model->link_events);

	ASSERT_EQ(netdev_open(netdev), 0);
	// MTU 1500: 1536-byte buffers, and the port's largest frame says so.
	EXPECT_EQ(nic()->mfs, 1536u);
	EXPECT_EQ(model->reg(intel_40g_model::SAH) >> 16, 1536u);
	EXPECT_EQ(model->rx_buffer, 1536u);
	EXPECT_EQ(model->rx_max, 1536u);
	EXPECT_EQ(model->reg(model->q(intel_40g_model::QTX_CTL)), 2u);
	EXPECT_EQ(model->restarts, 1u);
	EXPECT_EQ(model->rx_tail, 16u);

	// Vector 0 aims at the record's dummy word, unmasked, and the chip's messages land there.
	EXPECT_TRUE(model->msix_enabled());
	EXPECT_EQ(model->fn.entry(0, 0), uint32_t(virt_to_bus(&nic()->msix_target)));
	EXPECT_EQ(model->fn.entry(0, 3) & PCI_MSIX_CONTROL_MASK, 0u);
	ASSERT_TRUE(model->receive(frame(60, 1)));
	EXPECT_GT(model->irq_messages, 0u);
	netdev_poll(netdev);
	EXPECT_EQ(model->reg(intel_40g_model::DYN_CTL0), 1u);

	remove();
	EXPECT_FALSE(model->msix_enabled());
	EXPECT_EQ(model->shutdowns, 1u);
	EXPECT_EQ(model->command.reg[intel_40g_admin_queue::LEN], 0u);
}

TEST_F(intelxl_test, probe_failures_release_everything) {
	struct {
		const char* name;
		void (*arrange)(intel_40g_model&);
		int rc;
	} cases[] = {
		{"api major 2", [](intel_40g_model& m) { m.api_major = 2; }, make_error(ENOTSUP, OBJ)},
		{"no VSI",
		 [](intel_40g_model& m) {
			 m.elements = {{16, 2}, {17, 0x10}};
		 },
		 make_error(ENOENT, OBJ, 2)},
		{"cookie changed", [](intel_40g_model& m) { m.corrupt_cookie = true; }, make_error(EPROTO, OBJ)},
		{"firmware error", [](intel_40g_model& m) { m.failing[0x0212] = 2; }, make_error(EIO, OBJ, 1)},
		{"queue out of range", [](intel_40g_model& m) { m.vsi_queue = 0x7f0; }, make_error(EPROTO, OBJ, 2)},
		{"no address",
		 [](intel_40g_model& m) {
			 static const uint8_t zero[6] = {};
			 m.set_mac(zero);
		 },
		 make_error(ENOENT, OBJ, 1)},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		make(BDF);
		c.arrange(*model);
		EXPECT_EQ(probe(), c.rc);
		EXPECT_EQ(pci->priv, nullptr);
		EXPECT_EQ(model->resets(), 2u);
		EXPECT_FALSE(model->msix_enabled());
		EXPECT_EQ(model->command.reg[intel_40g_admin_queue::LEN], 0u);
		EXPECT_EQ(model->event.reg[intel_40g_admin_queue::LEN], 0u);
		EXPECT_EQ(heap_statistics.used_bytes, heap_before);
	}
}

TEST_F(intelxl_test, switch_configuration_is_followed_a_bounded_number_of_rounds) {
	model->endless = true;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->switch_requests, 32u);
	EXPECT_EQ(model->promisc_vsi, 0x0390);
}

TEST_F(intelxl_test, a_context_write_that_never_completes_fails_open) {
	ASSERT_EQ(probe(), 0);
	model->context_delay = 1000;
	EXPECT_EQ(netdev_open(netdev), make_error(ETIMEDOUT, OBJ, 2));
	EXPECT_FALSE(model->rx_on);
	model->context_delay = 0;
	EXPECT_EQ(netdev_open(netdev), 0);
}

TEST_F(intelxl_test, queues_that_never_stop_keep_their_memory) {
	ASSERT_EQ(probe(), 0);
	size_t probed = heap_statistics.used_bytes;
	ASSERT_EQ(netdev_open(netdev), 0);
	model->never_disable = true;
	netdev_close(netdev);
	// Still reachable by the device: no DMA fault.
	EXPECT_TRUE(model->receive(frame(60, 1)));
	// Given up for good, as a running queue's memory must be, and nothing more: the
	// transmit ring (64 descriptors of 16 bytes), the receive ring (32 of 32 bytes) and
	// the 16 receive buffers of 1536 bytes (MTU 1500).
	size_t kept = 2 * heap_cost_of_block(1024) + 16 * heap_cost_of_iob(1536);
	EXPECT_EQ(heap_statistics.used_bytes - probed, kept);
	heap_before += kept;
	model->never_disable = false;
}

TEST_F(intelxl_test, received_length_and_vlan_tag) {
	open();
	// The buffer holds 1536 bytes: one byte more is dropped and counted.
	struct {
		long len;
		int delivered;
	} lengths[] = {{60, 60}, {1536, 1536}, {1537, -1}, {0x3fff, -1}};
	expect_rx_lengths(netdev, lengths, 4, [&](auto& c) { return model->write_rx(frame(60, 7), c.len, 0, 0); });

	// A tag with VLAN id 5 goes to a VLAN device (there is none); a priority-only tag is
	// VLAN 0, this device's own.
	ASSERT_TRUE(model->write_rx(frame(60, 8), -1, 0, 0x2005));
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev->rx_stats.errors[1].rc, NETDEV_ENODEV); // after the length errors
	ASSERT_TRUE(model->write_rx(frame(60, 9), -1, 0, 0x2000));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

// ---- the virtual function --------------------------------------------------------------------

struct intelxlvf_test : pci_nic_test<intel_40g_vf_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(VF_BDF);
	}
	using msgs = std::vector<uint32_t>;
	enum : uint32_t { RESET = 2, RES = 3, QUEUES = 6, IRQ = 7, ENABLE = 8, DISABLE = 9, PROMISC = 14 };
};

TEST_F(intelxlvf_test, probe_and_open_agree_the_queues_with_the_pf) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->flrs, 1u);
	EXPECT_EQ(model->messages, (msgs{RESET, RES}));
	EXPECT_EQ(memcmp(netdev->hw_addr, model->mac, 6), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(model->messages, (msgs{RESET, RES, QUEUES, IRQ, ENABLE, PROMISC}));
	EXPECT_EQ(model->rx_buffer, 1536u);
	EXPECT_EQ(model->promisc_flags, 3u);
	EXPECT_EQ(model->rx_tail, 0u); // filled by the first poll
	netdev_poll(netdev);
	EXPECT_EQ(model->rx_tail, 16u);
	netdev_close(netdev);
	EXPECT_EQ(model->messages.back(), uint32_t(DISABLE));
	remove();
	EXPECT_EQ(model->vf_resets, 2u);
	EXPECT_EQ(model->flrs, 2u);
}

TEST_F(intelxlvf_test, the_wait_takes_only_its_own_answer_and_applies_link_events) {
	model->foreign_first = true;
	model->link_during = true;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(memcmp(netdev->hw_addr, model->mac, 6), 0); // not the foreign answer's bytes
	EXPECT_FALSE(netdev_link_ok(netdev));
	EXPECT_EQ(netdev_open(netdev), 0);
}

TEST_F(intelxlvf_test, failures) {
	struct {
		const char* name;
		void (*arrange)(intel_40g_vf_model&);
		int probe_rc, open_rc;
		unsigned long min_ms, max_ms; // how long the probe may take
	} cases[] = {
		{"never activated", [](intel_40g_vf_model& m) { m.activates = false; },
		 make_error(ETIMEDOUT, VF_OBJ, 2), 0, 1100, 2200},
		{"no answer", [](intel_40g_vf_model& m) { m.unanswered = {RES}; }, make_error(ETIMEDOUT, VF_OBJ, 1), 0,
		 2000, 3200},
		{"no PCI Express", [](intel_40g_vf_model& m) { m.fn.set8(m.fn.pcie, 0); }, make_error(ENXIO, VF_OBJ), 0,
		 0, 10},
		{"promiscuous refused", [](intel_40g_vf_model& m) { m.refused[PROMISC] = 1; }, 0,
		 make_error(EIO, VF_OBJ), 0, 1000},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		make(VF_BDF);
		c.arrange(*model);
		auto start = virtual_clock_usecs();
		EXPECT_EQ(probe(), c.probe_rc);
		auto took_ms = (virtual_clock_usecs() - start) / 1000;
		EXPECT_GE(took_ms, c.min_ms);
		EXPECT_LE(took_ms, c.max_ms);
		if (c.probe_rc) {
			EXPECT_EQ(pci->priv, nullptr);
			EXPECT_FALSE(model->msix_enabled());
			EXPECT_EQ(heap_statistics.used_bytes, heap_before);
			continue;
		}
		EXPECT_EQ(netdev_open(netdev), c.open_rc);
		// A refused promiscuous mode takes the queues down again.
		EXPECT_EQ(model->messages.back(), uint32_t(DISABLE));
		EXPECT_FALSE(model->rx_on);
	}
}

} // namespace
