// The vmxnet3 driver against a small register-level fake of the device: commands, the
// shared area it is handed at activation, and the four rings with their generations.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/vmxnet3.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/net/vmxnet3.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 5, 0);

// Plain memory the driver gave the device, read and written as the device does.
uint32_t& word(uint64_t bus) { return dma_word(bus); }

bytes frame(size_t len, uint8_t fill) { return bytes(len, fill); }

// The device's own numbers: the layout of the block the driver hands it (512-aligned),
// the receive buffers kept posted, their length and where the frame starts in them.
constexpr uint64_t BLOCK_ALIGN = 512, TX_RING_AT = 0x000, TX_COMP_AT = 0x200, RX_RING_AT = 0x400, RX_COMP_AT = 0x600,
		   SHARED_AT = 0xa00;
constexpr unsigned RX_FILL = 8, RX_BUFFER_LEN = 1522, RX_HEAD_RESERVE = 2;
constexpr size_t TX_LEN_LIMIT = 0x3fff; // bits 0-13 of a transmit descriptor

struct vmxnet3_fixture : pci_nic_test<vmxnet3_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
		heap_before = heap_statistics.used_bytes, heap_taken = true;
	}
	vmxnet3_nic* nic() { return static_cast<vmxnet3_nic*>(netdev->priv); }
	std::vector<bytes> received() {
		std::vector<bytes> out;
		while (io_buffer* iobuf = netdev_rx_dequeue(netdev)) {
			auto p = static_cast<uint8_t*>(iobuf->data);
			EXPECT_EQ(p - static_cast<uint8_t*>(iobuf->head), RX_HEAD_RESERVE);
			out.emplace_back(p, p + iob_len(iobuf));
			free_iob(iobuf);
		}
		return out;
	}
};

nic_chip* make_vmxnet3() { return new vmxnet3_model(BDF); }
// Link events, a 31-frame transmit ring (32 descriptors), completions the driver must
// not follow: a length past the 1522-byte buffer, an index past the 32-entry ring, a
// transmit completion for a descriptor never handed over.
constexpr unsigned vmxnet3_hostile = RX_LONGER_THAN_BUFFER | RX_UNKNOWN_BUFFER;
const nic_chip_kind vmxnet3_kind = {.name = "vmxnet3",
				    .make = make_vmxnet3,
				    .driver_name = "vmxnet3",
				    .tx_ring = 31,
				    .link_state = true,
				    .hostile = vmxnet3_hostile,
				    .counted = vmxnet3_hostile,
				    .rx_trailer = 0,
				    .rx_bounds = {rx_len_max(RX_BUFFER_LEN, RX_BUFFER_LEN), rx_buffer_max(31, 60)},
				    .tx_index_ring = 32};
INSTANTIATE_TEST_SUITE_P(vmxnet3, nic_conformance, ::testing::Values(&vmxnet3_kind), nic_chip_kind_name);

TEST_F(vmxnet3_fixture, probe_reads_permanent_mac_and_link) {
	for (uint32_t link : {1u, 0u}) {
		model->link = link;
		ASSERT_EQ(probe(), 0);
		EXPECT_STREQ(pci->dev.driver_name, "vmxnet3");
		EXPECT_EQ(memcmp(netdev->hw_addr, model->mac, 6), 0);
		EXPECT_EQ(netdev_link_ok(netdev), link == 1);
		EXPECT_EQ(model->commands.front(), vmxnet3_model::CMD_RESET);
		pci_remove(pci);
		netdev = nullptr;
		model->commands.clear();
	}
}

TEST_F(vmxnet3_fixture, failed_probe_leaves_nothing) {
	struct {
		const char* what;
		uint32_t vrrs, reset;
		unsigned err;
	} cases[] = {
		{"revision 1 not offered", 2, 0, ENOTSUP},
		{"reset refused", 1, 0x1234, EIO},
		{"reset reads all ones", 1, 0xffffffff, EIO},
	};
	for (auto& c : cases) {
		model->vrrs = c.vrrs;
		model->reset_result = c.reset;
		int rc = probe();
		EXPECT_EQ(rc < 0 ? error_code_of(rc) : 0u, c.err) << c.what;
		EXPECT_EQ(pci->priv, nullptr) << c.what;
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << c.what;
	}
}

TEST_F(vmxnet3_fixture, open_describes_a_fresh_block_each_time) {
	ASSERT_EQ(probe(), 0);
	size_t probed = heap_statistics.used_bytes;
	for (int round = 0; round < 2; round++) {
		model->commands.clear();
		ASSERT_EQ(netdev_open(netdev), 0);
		ASSERT_NE(model->shared, 0u);
		uint64_t block = model->shared - SHARED_AT;
		EXPECT_EQ(block % BLOCK_ALIGN, 0u);
		EXPECT_EQ(model->tx.base, block + TX_RING_AT);
		EXPECT_EQ(model->txc.base, block + TX_COMP_AT);
		EXPECT_EQ(model->rx.base, block + RX_RING_AT);
		EXPECT_EQ(model->rxc.base, block + RX_COMP_AT);
		EXPECT_EQ(word(model->shared + vmxnet3_model::SHARED_INTR_CTRL), 1u); // every interrupt disabled
		EXPECT_EQ(word(model->shared + vmxnet3_model::SHARED_RX_MODE),
			  0x0du); // unicast, broadcast, all multicast
		EXPECT_EQ(model->macl, 0xab290c00u);
		EXPECT_EQ(model->mach, 0xefcdu);
		EXPECT_EQ(model->rx_posted(), RX_FILL);
		// A buffer left in flight at close comes back cancelled.
		model->hold_tx(true);
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
		netdev_close(netdev);
		EXPECT_EQ(netdev->tx_stats.bad, unsigned(round + 1));
		EXPECT_EQ(error_code_of(netdev->tx_stats.errors[0].rc), ECANCELED);
		std::vector<uint32_t> stop = {vmxnet3_model::CMD_ACTIVATE, vmxnet3_model::CMD_QUIESCE,
					      vmxnet3_model::CMD_RESET};
		EXPECT_EQ(model->commands, stop);
		EXPECT_EQ(nic()->dma, nullptr);
		EXPECT_EQ(heap_statistics.used_bytes, probed);
		model->hold_tx(false);
	}
}

TEST_F(vmxnet3_fixture, refused_activation_frees_the_block_and_resets) {
	ASSERT_EQ(probe(), 0);
	size_t probed = heap_statistics.used_bytes;
	model->activate_result = 1;
	model->commands.clear();
	EXPECT_EQ(error_code_of(netdev_open(netdev)), EIO);
	EXPECT_EQ(model->commands.back(), vmxnet3_model::CMD_RESET);
	EXPECT_EQ(heap_statistics.used_bytes, probed);
	model->activate_result = 0;
	ASSERT_EQ(netdev_open(netdev), 0);
}

TEST_F(vmxnet3_fixture, frames_cross_the_generation_wrap_both_ways) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	// 70 frames pass slot 0 twice, so both generations are seen on every ring.
	for (unsigned i = 0; i < 70; i++) {
		bytes out = frame(60 + i, uint8_t(i));
		ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0) << i;
		ASSERT_EQ(model->sent.size(), i + 1);
		EXPECT_EQ(model->sent.back(), out);
		bytes in = frame(60 + i % 3, uint8_t(0x80 + i));
		ASSERT_TRUE(model->inject_rx(in)) << i;
		netdev_poll(netdev);
		ASSERT_TRUE(list_empty(&netdev->tx_queue)) << i;
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		EXPECT_EQ(got[0], in); // a 60-byte frame arrives as 60 bytes
		ASSERT_EQ(model->rx_posted(), RX_FILL) << i;
	}
	EXPECT_EQ(netdev->tx_stats.bad + netdev->rx_stats.bad, 0u);
}

TEST_F(vmxnet3_fixture, the_32nd_outstanding_transmit_is_refused) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	model->hold_tx(true);
	for (unsigned i = 0; i < 31; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0) << i;
	EXPECT_EQ(error_code_of(netdev_tx(netdev, iob_of(frame(60, 0xff)))), ENOBUFS);
	model->hold_tx(false);
	model->process_tx();
	EXPECT_EQ(model->sent.size(), 31u);
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 0xfe))), 0);
}

TEST_F(vmxnet3_fixture, bad_completions_are_counted_never_followed) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	// Receive: an index outside the ring, a slot holding no buffer, a length past the
	// buffer. Only the last has a buffer to drop and replace.
	model->complete(model->rxc, 40, 60);
	model->complete(model->rxc, 20, 60);
	model->complete(model->rxc, 0, RX_BUFFER_LEN + 1);
	model->rx.next++; // the device used slot 0 for that one
	// Transmit: the same two bad indexes with nothing sent.
	model->complete(model->txc, 0xfff);
	model->complete(model->txc, 3);
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev->rx_stats.bad, 3u);
	EXPECT_EQ(netdev->tx_stats.bad, 2u);
	EXPECT_EQ(model->rx_posted(), RX_FILL);
	// The rings carry on.
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	EXPECT_EQ(model->sent.size(), 1u);
	bytes in = frame(64, 0x5a);
	ASSERT_TRUE(model->inject_rx(in));
	netdev_poll(netdev);
	EXPECT_EQ(received(), std::vector<bytes>{in});
}

TEST_F(vmxnet3_fixture, transmit_refuses_lengths_the_descriptor_cannot_hold) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(error_code_of(netdev_tx(netdev, alloc_iob(0))), ERANGE);
	EXPECT_EQ(error_code_of(netdev_tx(netdev, iob_of(frame(TX_LEN_LIMIT + 1, 0)))), ERANGE);
	EXPECT_TRUE(model->sent.empty());
}

TEST_F(vmxnet3_fixture, events_are_acknowledged_and_handled_at_poll) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	ASSERT_TRUE(netdev_link_ok(netdev));
	model->link = 0;
	model->raise(vmxnet3_model::ECR_LINK);
	netdev_poll(netdev);
	EXPECT_FALSE(netdev_link_ok(netdev));
	EXPECT_EQ(model->ecr_acks, std::vector<uint32_t>{vmxnet3_model::ECR_LINK});

	model->commands.clear();
	model->raise(vmxnet3_model::ECR_TQERR | vmxnet3_model::ECR_RQERR | 0x10);
	netdev_poll(netdev);
	EXPECT_EQ(model->commands, std::vector<uint32_t>{vmxnet3_model::CMD_GET_QUEUE_STATUS});
	EXPECT_EQ(error_code_of(netdev->tx_stats.errors[0].rc), EPIPE);
	EXPECT_EQ(netdev->rx_stats.bad, 2u); // the queue error and the unknown cause
	netdev_poll(netdev);
	EXPECT_EQ(model->ecr_acks.size(), 2u); // acknowledged causes do not come back
}

} // namespace
