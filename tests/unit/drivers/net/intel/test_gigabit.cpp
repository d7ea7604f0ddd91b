// The Intel gigabit driver against a small register-level model of the controller:
// registers in a memory BAR, legacy descriptor rings processed from host memory.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/io_model.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "drivers/net/intel/gigabit.h"
#include "net/netdevice.h"
#include "tests/unit/drivers/net/nic_frames.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Frames addressed to a unicast station the filters need not know.
const uint8_t frame_dest[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
bytes any_frame(size_t len, uint8_t fill) { return test::nic_frame(len, fill, frame_dest); }


constexpr uint64_t BAR = 0xfe000000;
constexpr uint32_t BAR_SIZE = 0x20000;

struct intel_model : register_model {
	enum eeprom_layout { SMALL, LARGE, NONE };
	pci_function_model fn;
	std::vector<uint32_t> regs = std::vector<uint32_t>(BAR_SIZE / 4);
	uint16_t eeprom[64] = {};
	eeprom_layout layout = SMALL;
	bool link = true;
	bool hold_tx = false;
	std::vector<bytes> sent;
	std::vector<uint32_t> ctrl_writes;

	explicit intel_model(uint32_t busdevfn, uint16_t device = 0x100e) : register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn) {
		fn.set_ids(0x8086, device, 0x020000);
		fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
		set_mac(0x12005452, 0x5634);
		fn.attach();
		attach();
	}
	~intel_model() override {
		detach();
		fn.detach();
	}
	uint32_t& reg(uint32_t off) { return regs[off / 4]; }
	void set_mac(uint32_t ral, uint32_t rah) { reg(INTEL_RAL0) = ral, reg(INTEL_RAH0) = rah; }
	intel_descriptor* desc(uint32_t group, uint32_t index) {
		uint64_t base = reg(group + INTEL_xDBAL) | uint64_t(reg(group + INTEL_xDBAH)) << 32;
		return static_cast<intel_descriptor*>(bus_to_virt(base)) + index;
	}
	uint32_t ring_size(uint32_t group) { return reg(group + INTEL_xDLEN) / 16; }

	uint64_t read(uint64_t off, unsigned width) override {
		EXPECT_EQ(width, 4u);
		switch (off) {
		case INTEL_STATUS:
			return link ? INTEL_STATUS_LU : 0;
		case INTEL_ICR: {
			uint32_t icr = reg(INTEL_ICR);
			reg(INTEL_ICR) = 0;
			return icr;
		}
		default:
			return reg(uint32_t(off));
		}
	}
	void write(uint64_t off, unsigned width, uint64_t value) override {
		EXPECT_EQ(width, 4u);
		auto v = uint32_t(value);
		switch (off) {
		case INTEL_CTRL:
			ctrl_writes.push_back(v);
			reg(INTEL_CTRL) = v & ~(INTEL_CTRL_RST | INTEL_CTRL_PHY_RST); // self-clearing
			return;
		case INTEL_EERD:
			eerd(v);
			return;
		case INTEL_TD + INTEL_xDT:
			reg(uint32_t(off)) = v;
			process_tx();
			return;
		default:
			reg(uint32_t(off)) = v;
		}
	}
	void eerd(uint32_t v) {
		if (layout == NONE || !(v & INTEL_EERD_START)) {
			reg(INTEL_EERD) = 0;
			return;
		}
		unsigned shift = layout == SMALL ? 8 : 2;
		uint32_t done = layout == SMALL ? INTEL_EERD_DONE_SMALL : INTEL_EERD_DONE_LARGE;
		unsigned addr = (v >> shift) & 0x3f;
		reg(INTEL_EERD) = uint32_t(eeprom[addr]) << 16 | done;
	}
	void process_tx() {
		uint32_t& head = reg(INTEL_TD + INTEL_xDH);
		while (!hold_tx && head != reg(INTEL_TD + INTEL_xDT)) {
			intel_descriptor* d = desc(INTEL_TD, head);
			EXPECT_EQ(d->b11, 0x0b);
			auto* p = static_cast<uint8_t*>(bus_to_virt(d->address));
			sent.emplace_back(p, p + d->length);
			d->status |= INTEL_DESC_STATUS_DD;
			head = (head + 1) % ring_size(INTEL_TD);
			reg(INTEL_ICR) |= INTEL_IRQ_TXDW;
		}
	}
	// Writes a frame into the next posted receive buffer; false when none is posted.
	bool inject_rx(const bytes& frame, long forced_len = -1, uint8_t status = 0x03, uint8_t errors = 0) {
		uint32_t& head = reg(INTEL_RD + INTEL_xDH);
		if (head == reg(INTEL_RD + INTEL_xDT))
			return false;
		intel_descriptor* d = desc(INTEL_RD, head);
		memcpy(bus_to_virt(d->address), frame.data(), frame.size());
		d->length = uint16_t(forced_len >= 0 ? forced_len : long(frame.size()));
		d->status = status;
		d->b13 = errors;
		head = (head + 1) % ring_size(INTEL_RD);
		reg(INTEL_ICR) |= INTEL_IRQ_RXT0;
		return true;
	}
};

struct intel_fixture : ::testing::Test {
	uint32_t bdf = PCI_BUSDEVFN(0, 0, 3, 0);
	intel_model* model = nullptr;
	pci_device_holder* dev = nullptr;
	net_device* netdev = nullptr;
	size_t heap_used = 0;

	void make(uint32_t busdevfn, uint16_t device = 0x100e) {
		model = new intel_model(busdevfn, device);
		dev = new pci_device_holder(busdevfn);
	}
	void SetUp() override {
		io_unclaimed_accesses = 0;
		heap_used = heap_statistics.used_bytes;
		make(bdf);
	}
	int probe() {
		heap_used = heap_statistics.used_bytes;
		pci_device* pci = &dev->pci;
		int rc = pci_read_config(pci);
		if (rc == 0)
			rc = pci_find_driver(pci);
		if (rc == 0)
			rc = pci_probe(pci);
		netdev = rc == 0 ? static_cast<net_device*>(pci->priv) : nullptr;
		return rc;
	}
	void TearDown() override {
		if (netdev) {
			netdev_close(netdev);
			pci_remove(&dev->pci);
		}
		EXPECT_EQ(heap_statistics.used_bytes, heap_used);
		EXPECT_EQ(io_unclaimed_accesses, 0u);
		delete dev;
		delete model;
	}
	intel_nic* nic() { return static_cast<intel_nic*>(netdev->priv); }
	std::vector<bytes> received() { return test::nic_received(netdev); }
};

TEST_F(intel_fixture, probe_resets_reads_the_address_and_sees_the_link) {
	ASSERT_EQ(probe(), 0);
	EXPECT_STREQ(dev->pci.dev.driver_name, "82540em");
	const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
	EXPECT_EQ(memcmp(netdev->hw_addr, mac, 6), 0);
	EXPECT_TRUE(netdev_link_ok(netdev));
	// Device reset, then link up with speed detection; no PHY reset while the link is up.
	ASSERT_EQ(model->ctrl_writes.size(), 2u);
	EXPECT_TRUE(model->ctrl_writes[0] & INTEL_CTRL_RST);
	EXPECT_EQ(model->ctrl_writes[1] & (INTEL_CTRL_ASDE | INTEL_CTRL_SLU | INTEL_CTRL_RST),
		  INTEL_CTRL_ASDE | INTEL_CTRL_SLU);

	model->link = false;
	model->reg(INTEL_ICR) = INTEL_IRQ_LSC;
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_FALSE(netdev_link_ok(netdev));
	model->link = true;
	model->reg(INTEL_ICR) = INTEL_IRQ_LSC;
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
}

// The receive-address registers lose to the EEPROM when they hold no usable address;
// the EEPROM's last byte counts the PCI function.
TEST(intel, address_comes_from_the_eeprom_when_the_registers_have_none) {
	struct mac_case {
		uint32_t ral, rah;
		unsigned function;
		intel_model::eeprom_layout layout;
		uint8_t expect_last;
	} cases[] = {
		{0x00000001, 0, 0, intel_model::SMALL, 0x10}, // multicast bit
		{0, 0, 1, intel_model::SMALL, 0x11},          // all zero, function 1
		{0, 0, 1, intel_model::LARGE, 0x11},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.function * 10 + c.layout);
		uint32_t bdf = PCI_BUSDEVFN(0, 0, 3, c.function);
		intel_model fn0(PCI_BUSDEVFN(0, 0, 3, 0)); // function 0 says multi-function
		fn0.fn.set8(PCI_HEADER_TYPE, PCI_HEADER_TYPE_MULTI);
		fn0.detach();
		intel_model model(bdf);
		model.set_mac(c.ral, c.rah);
		model.layout = c.layout;
		const uint16_t words[3] = {0x5452, 0x2200, 0x1033};
		memcpy(model.eeprom, words, sizeof(words));
		pci_device_holder dev(bdf);
		ASSERT_EQ(pci_read_config(&dev.pci), 0);
		ASSERT_EQ(pci_find_driver(&dev.pci), 0);
		ASSERT_EQ(pci_probe(&dev.pci), 0);
		auto* netdev = static_cast<net_device*>(dev.pci.priv);
		const uint8_t expect[6] = {0x52, 0x54, 0x00, 0x22, 0x33, c.expect_last};
		EXPECT_EQ(memcmp(netdev->hw_addr, expect, 6), 0);
		pci_remove(&dev.pci);
	}
}

TEST_F(intel_fixture, failed_probe_leaves_nothing_behind) {
	model->set_mac(0, 0);
	model->layout = intel_model::NONE;
	EXPECT_EQ(probe(), INTEL_ENOENT);
	EXPECT_EQ(dev->pci.priv, nullptr);
	EXPECT_EQ(find_netdev("net0"), nullptr);
	// The controller is reset again on the way out.
	EXPECT_EQ(model->ctrl_writes.size(), 4u);
}

TEST_F(intel_fixture, open_posts_eight_receive_buffers) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(model->reg(INTEL_RD + INTEL_xDT), 8u);
	EXPECT_EQ(model->reg(INTEL_RD + INTEL_xDLEN), 256u);
	EXPECT_EQ(model->reg(INTEL_RAH0), 0x80005634u);
	EXPECT_EQ(model->reg(INTEL_RCTL), 0x0400801au);
	EXPECT_EQ(model->reg(INTEL_TCTL), 0x000400fau);
	netdev_close(netdev);
	EXPECT_EQ(model->reg(INTEL_RD + INTEL_xDLEN), 0u);
	EXPECT_EQ(model->reg(INTEL_RCTL), 0u);
}

TEST_F(intel_fixture, frames_go_out_and_come_in_across_the_ring_wrap) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	// Counters just short of their own wrap, at the same ring positions as now.
	nic()->tx.prod = nic()->tx.cons = 0xfffffff0;
	nic()->rx.prod += 0xfffffff0;
	nic()->rx.cons += 0xfffffff0;
	for (unsigned i = 0; i < 40; i++) {
		bytes out = any_frame(60 + i, uint8_t(i));
		ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0) << i;
		bytes in = any_frame(64 + i, uint8_t(0x80 + i));
		ASSERT_TRUE(model->inject_rx(in)) << i;
		netdev_poll(netdev);
		ASSERT_TRUE(list_empty(&netdev->tx_queue)) << i;
		ASSERT_EQ(model->sent.back(), out) << i;
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		ASSERT_EQ(got[0], in) << i;
	}
	EXPECT_EQ(model->reg(INTEL_RD + INTEL_xDT), (40u + 8u) % 16u);
	EXPECT_EQ(nic()->tx.prod, 0xfffffff0u + 40u);
}

TEST_F(intel_fixture, sixteenth_outstanding_transmit_is_refused) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	model->hold_tx = true;
	for (unsigned i = 0; i < 15; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(any_frame(60, uint8_t(i)))), 0) << i;
	EXPECT_EQ(netdev_tx(netdev, iob_of(any_frame(60, 0xff))), INTEL_ENOBUFS);
	model->hold_tx = false;
	model->process_tx();
	netdev_poll(netdev);
	EXPECT_EQ(model->sent.size(), 15u);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(netdev_tx(netdev, iob_of(any_frame(60, 0xfe))), 0);
}

TEST_F(intel_fixture, bad_receive_descriptors_are_dropped_and_counted) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	bytes in = any_frame(60, 0xc3);
	ASSERT_TRUE(model->inject_rx(in, 4000));                      // longer than the buffer
	ASSERT_TRUE(model->inject_rx(in, -1, INTEL_DESC_STATUS_DD));   // a frame in two buffers:
	ASSERT_TRUE(model->inject_rx(in));                             // its tail is no frame
	ASSERT_TRUE(model->inject_rx(in, -1, 0x03, INTEL_DESC_ERR_CE)); // CRC error
	netdev_poll(netdev);
	ASSERT_TRUE(model->inject_rx(in, 2048)); // exactly a buffer: fine
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].size(), 2048u);
	EXPECT_EQ(netdev->rx_stats.bad, 4u);
	EXPECT_EQ(model->reg(INTEL_RD + INTEL_xDT), (5u + 8u) % 16u); // all replaced
}

TEST_F(intel_fixture, unexpected_cause_counts_a_transmit_error_and_receives_nothing) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	ASSERT_TRUE(model->inject_rx(any_frame(60, 1)));
	model->reg(INTEL_ICR) = 0x100;
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	// The frame is still there for the next receive cause.
	model->reg(INTEL_ICR) = INTEL_IRQ_RXT0;
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

TEST_F(intel_fixture, unreliable_cause_register_still_receives) {
	delete dev;
	delete model;
	make(bdf, 0x100f); // 82545em
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	ASSERT_TRUE(model->inject_rx(any_frame(60, 1)));
	model->reg(INTEL_ICR) = 0;
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

} // namespace
