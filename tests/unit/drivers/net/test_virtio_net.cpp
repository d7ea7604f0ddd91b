// The virtio network driver, legacy and modern, against the register-level device model->
#include <gtest/gtest.h>
#include <string.h>
#include <utility>
#include <vector>
#include "tests/platform/models/virtio_net.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/net/virtio_net.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 4, 0);

bytes frame(size_t len, uint8_t fill) {
	static const uint8_t dest[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
	return nic_frame(len, fill, dest);
}

// ---- the network driver -------------------------------------------------------------------

struct virtnet_fixture : pci_nic_test<virtio_net_model, ::testing::TestWithParam<virtio_net_model::layout_type>> {
	void SetUp() override {
		pci_nic_test::SetUp(); // the legacy queue address is a 32-bit page number
		make(GetParam(), BDF);
	}
	bool modern() const { return GetParam() != virtio_net_model::LEGACY; }
};

template <virtio_net_model::layout_type L> nic_chip* make_virtio() { return new virtio_net_model(L, BDF); }
// Two descriptors per frame in a 256-entry queue; the link is up from probe on. A used
// entry naming no posted buffer is ignored, not counted. The used length counts the
// header (10 bytes, 12 with version 1) in front of the 1518-byte buffer.
constexpr unsigned virtio_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_UNKNOWN_BUFFER;
constexpr nic_chip_kind virtio_kind(const char* name, nic_chip* (*make)(), unsigned header) {
	return {.name = name,
		.make = make,
		.driver_name = "virtio-net",
		.tx_ring = 128,
		.link_state = false,
		.hostile = virtio_hostile,
		.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER,
		.rx_trailer = 0,
		.rx_bounds = {rx_len_max(header + 1518, 1518), rx_len_min(header, 0)}};
}
const nic_chip_kind virtio_kinds[] = {
	virtio_kind("legacy", make_virtio<virtio_net_model::LEGACY>, 10),
	virtio_kind("modern", make_virtio<virtio_net_model::MODERN>, 12),
	virtio_kind("modern_cfg_window", make_virtio<virtio_net_model::MODERN_CFG_WINDOW>, 12),
};
INSTANTIATE_TEST_SUITE_P(virtio, nic_conformance,
			 ::testing::Values(&virtio_kinds[0], &virtio_kinds[1], &virtio_kinds[2]), nic_chip_kind_name);

TEST_P(virtnet_fixture, probe_reads_mac_and_reports_link) {
	ASSERT_EQ(probe(), 0);
	EXPECT_STREQ(pci->dev.driver_name, "virtio-net");
	EXPECT_EQ(memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_TRUE(netdev_link_ok(netdev));
	EXPECT_EQ(model->status,
		  modern() ? (virtio_net_model::STATUS_ACKNOWLEDGE | virtio_net_model::STATUS_DRIVER) : 0);
	// Bus mastering is the driver's to turn on, when it starts.
	EXPECT_EQ(model->fn.get16(PCI_COMMAND) & 0x7, 0x7);
}

TEST_P(virtnet_fixture, open_negotiates_features_and_posts_receive_buffers) {
	model->device_features = modern() ? 0x10000002cull : 0x0800002c;
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(model->driver_features, modern() ? 0x100000028ull : 0x28ull);
	EXPECT_EQ(model->status, modern() ? 0x0f : 0x06);
	EXPECT_EQ(model->avail_pending(0), VIRTNET_NUM_RX_BUFS);
	if (modern()) {
		EXPECT_EQ(model->queues[0].enable, 1);
		EXPECT_EQ(model->queues[1].enable, 1);
	}
	// Interrupts stay off: the stack polls.
	EXPECT_TRUE(netdev->op->irq != nullptr);
	EXPECT_TRUE(model->avail_flags(0) & virtio_net_model::AVAIL_F_NO_INTERRUPT);
	EXPECT_TRUE(model->avail_flags(1) & virtio_net_model::AVAIL_F_NO_INTERRUPT);
}

TEST_P(virtnet_fixture, transmit_and_receive_frames) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	bytes out = frame(60, 0xa1);
	ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], out);
	EXPECT_FALSE(list_empty(&netdev->tx_queue));

	bytes in = frame(60, 0xb2);
	ASSERT_TRUE(model->inject_rx(in.data(), in.size()));
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in); // the device wrote header + 60 bytes; 60 reach the stack
	EXPECT_EQ(model->avail_pending(0), VIRTNET_NUM_RX_BUFS); // refilled
}

// However many buffers a poll gives back, the device hears of them in one notification:
// each one traps into the host.
TEST_P(virtnet_fixture, refill_notifies_the_device_once) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(model->queues[0].notifies, 1u);
	for (unsigned i = 0; i < 5; i++) {
		bytes in = frame(60, uint8_t(i));
		ASSERT_TRUE(model->inject_rx(in.data(), in.size()));
	}
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 5u);
	EXPECT_EQ(model->avail_pending(0), VIRTNET_NUM_RX_BUFS);
	EXPECT_EQ(model->queues[0].notifies, 2u);
}

// A used buffer raises the queue interrupt only while the driver asks for interrupts,
// a configuration change always; the poll's read of the ISR takes down what stands.
TEST_P(virtnet_fixture, poll_reads_down_the_isr) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	bytes in = frame(60, 1);
	ASSERT_TRUE(model->inject_rx(in.data(), in.size()));
	EXPECT_EQ(model->causes_standing(), 0u); // suppressed: the stack polls
	model->set_link(false);
	EXPECT_EQ(model->causes_standing(), virtio_net_model::ISR_CONFIG);
	netdev_poll(netdev);
	EXPECT_EQ(model->causes_standing(), 0u);
	netdev_irq(netdev, 1);
	ASSERT_TRUE(model->inject_rx(in.data(), in.size()));
	EXPECT_EQ(model->causes_standing(), virtio_net_model::ISR_QUEUE);
	netdev_poll(netdev);
	EXPECT_EQ(model->causes_standing(), 0u);
	EXPECT_EQ(received().size(), 2u);
}

TEST_P(virtnet_fixture, full_transmit_ring_answers_enobufs) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	model->hold_tx(true);
	unsigned chains = model->queues[1].size / 2; // two descriptors per frame
	for (unsigned i = 0; i < chains; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0) << i;
	EXPECT_EQ(error_code_of(netdev_tx(netdev, iob_of(frame(60, 0xff)))), ENOBUFS);
	model->hold_tx(false);
	model->notify(1);
	EXPECT_EQ(model->sent.size(), chains);
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 0xfe))), 0);
}

TEST_P(virtnet_fixture, ring_indexes_wrap_at_65536) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	// Move both transmit ends close to the wrap, as after a long run.
	vring_virtqueue* vq = &static_cast<virtnet_nic*>(netdev->priv)->virtqueue[1];
	vq->vring.avail->idx = vq->vring.used->idx = vq->last_used_idx = 0xfff0;
	model->queues[1].last_avail = 0xfff0;
	for (unsigned i = 0; i < 40; i++) {
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0);
		netdev_poll(netdev);
		ASSERT_TRUE(list_empty(&netdev->tx_queue)) << i;
	}
	EXPECT_EQ(model->sent.size(), 40u);
	EXPECT_EQ(model->sent.back()[6], 39);
	EXPECT_EQ(vq->last_used_idx, uint16_t(0xfff0 + 40));
	// Receive wraps the same way, across 300 frames through 8 buffers.
	for (unsigned i = 0; i < 300; i++) {
		bytes in = frame(64, uint8_t(i));
		ASSERT_TRUE(model->inject_rx(in.data(), in.size())) << i;
		netdev_poll(netdev);
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		ASSERT_EQ(got[0], in);
	}
}

TEST_P(virtnet_fixture, kick_writes_nothing_when_the_device_asks_not_to_be_notified) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	model->set_no_notify(1, true);
	unsigned before = model->queues[1].notifies;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	EXPECT_EQ(model->queues[1].notifies, before);
	EXPECT_EQ(model->avail_pending(1), 1u);
}

TEST_P(virtnet_fixture, device_faults_are_contained) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	bytes in = frame(60, 0xc3);
	// A length beyond the posted buffer: the frame is dropped, the buffer replaced.
	model->forced_used_len = 100000;
	ASSERT_TRUE(model->inject_rx(in.data(), in.size()));
	// A length shorter than the header.
	model->forced_used_len = 4;
	ASSERT_TRUE(model->inject_rx(in.data(), in.size()));
	// An id naming no posted buffer: ignored.
	model->forced_used_id = 9999;
	ASSERT_TRUE(model->inject_rx(in.data(), in.size()));
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev->rx_stats.bad, 2u);
	// The chain the device never returned stays posted; the others were replaced.
	EXPECT_EQ(model->avail_pending(0), VIRTNET_NUM_RX_BUFS - 1);
	ASSERT_TRUE(model->inject_rx(in.data(), in.size()));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

TEST_P(virtnet_fixture, close_and_reopen_build_fresh_queues) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	netdev_close(netdev);
	EXPECT_EQ(model->status, 0);
	EXPECT_EQ(static_cast<virtnet_nic*>(netdev->priv)->virtqueue, nullptr);
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(model->avail_pending(0), VIRTNET_NUM_RX_BUFS);
	bytes in = frame(60, 0xd4);
	ASSERT_TRUE(model->inject_rx(in.data(), in.size()));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

TEST_P(virtnet_fixture, mtu_from_the_device) {
	model->mtu = 9000;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(netdev->max_pkt_len, 9014u);
}

INSTANTIATE_TEST_SUITE_P(layouts, virtnet_fixture,
			 ::testing::Values(virtio_net_model::LEGACY, virtio_net_model::MODERN,
					   virtio_net_model::MODERN_CFG_WINDOW));

struct virtnet_modern : virtnet_fixture {};

TEST_P(virtnet_modern, refused_features_fail_open_and_mark_the_device) {
	model->refuse_features = true;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(error_code_of(netdev_open(netdev)), EINVAL);
	EXPECT_TRUE(model->status & virtio_net_model::STATUS_FAILED);
}

TEST_P(virtnet_modern, queue_sizes_from_the_device) {
	// The device reports its sizes again after each reset (probe, close).
	model->queues[0].max_size = model->queues[1].max_size = 1024;
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(model->queues[0].size, 1024);
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(model->queues[0].size, 256);
	EXPECT_EQ(model->queues[1].size, 256);
	netdev_close(netdev);

	// Sizes the transport refuses; the driver fails its open with ENOENT for either.
	virtio_pci_modern_device* vdev = &static_cast<virtnet_nic*>(netdev->priv)->vdev;
	for (auto [size, code] : {std::pair<uint16_t, unsigned>{96, EINVAL}, {0, ENOENT}}) {
		vring_virtqueue vqs[2] = {};
		model->queues[1].size = size;
		EXPECT_EQ(error_code_of(virtio_modern_find_queues(vdev, 2, vqs)), code) << size;
		virtio_free_queue(&vqs[0]);
		virtio_free_queue(&vqs[1]);
		model->queues[1].max_size = size;
		model->reset();
		EXPECT_EQ(error_code_of(netdev_open(netdev)), ENOENT) << size;
		EXPECT_TRUE(model->status & virtio_net_model::STATUS_FAILED);
	}
}

TEST_P(virtnet_modern, reset_that_never_completes_fails_probe) {
	model->reset_stuck = true;
	model->status = 1;
	EXPECT_EQ(error_code_of(probe()), ETIMEDOUT);
}

TEST_P(virtnet_modern, invalid_mac_is_refused) {
	model->mac[0] = 0x01; // multicast
	EXPECT_EQ(error_code_of(probe()), EADDRNOTAVAIL);
	memset(model->mac, 0, 6);
	EXPECT_EQ(error_code_of(probe()), EADDRNOTAVAIL);
}

TEST_P(virtnet_modern, without_common_capability) {
	// Remove the common capability by retyping it.
	int common = virtio_pci_find_capability(pci, VIRTIO_PCI_CAP_COMMON_CFG);
	model->fn.set8(common + VIRTIO_PCI_CAP_CFG_TYPE, 0x7f);
	EXPECT_EQ(error_code_of(probe()), ENODEV); // 1af4:1041 has no legacy interface
}

TEST_P(virtnet_modern, receive_refill_survives_running_out_of_buffers) {
	ASSERT_EQ(probe(), 0);
	// Leave one page-aligned block free, room for the queues (two of about 16 KiB) but not
	// for every receive buffer (2 KiB each, aligned). Every smaller hole is filled too, so
	// what fits does not depend on how earlier tests left the heap.
	constexpr size_t room = 40 * 1024;
	void* spare = alloc_memblock(room, 4096, 0);
	ASSERT_NE(spare, nullptr);
	heap_hog hog;
	hog.take({256, 32});
	free_memblock(spare, room);
	ASSERT_EQ(netdev_open(netdev), 0);
	unsigned posted = model->avail_pending(0);
	EXPECT_LT(posted, VIRTNET_NUM_RX_BUFS);
	netdev_poll(netdev); // still nothing to allocate from: quiet
	EXPECT_EQ(model->avail_pending(0), posted);

	hog.release();
	netdev_poll(netdev);
	EXPECT_EQ(model->avail_pending(0), VIRTNET_NUM_RX_BUFS);
	bytes in = frame(60, 0xe5);
	ASSERT_TRUE(model->inject_rx(in.data(), in.size()));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(layouts, virtnet_modern,
			 ::testing::Values(virtio_net_model::MODERN, virtio_net_model::MODERN_CFG_WINDOW));

TEST(virtnet, legacy_device_id_without_capabilities_uses_the_ports) {
	dma_heap_below_4gib();
	virtio_net_model model(virtio_net_model::LEGACY, BDF);
	pci_device_holder dev(BDF);
	ASSERT_EQ(pci_read_config(&dev.pci), 0);
	ASSERT_EQ(pci_find_driver(&dev.pci), 0);
	ASSERT_EQ(pci_probe(&dev.pci), 0);
	auto* nic = static_cast<virtnet_nic*>(static_cast<net_device*>(dev.pci.priv)->priv);
	EXPECT_EQ(nic->virtio_version, 0u);
	EXPECT_EQ(nic->regs.base(), virtio_net_model::LEGACY_PORT);
	pci_remove(&dev.pci);
}

} // namespace
