// The ThunderX BGX and virtual NIC driver against the node model: pairing in either probe
// order, the LMAC types and counts, the board's or a random address, the send entry, the
// completion count and entries it trusts, close with a queue that does not stop, probe
// rollback, and the conformance suite.
#include <gtest/gtest.h>
#include <string.h>
#include <map>
#include <vector>
#include "tests/platform/models/thunderx.h"
#include "tests/platform/nic_fixture.h"
#include "core/errno.h"
#include "efi/env.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// The node with the two PCI devices the bus would make for its functions.
struct thunderx_chip : thunderx_model {
	pci_device_holder pf_dev{pf_fn.busdevfn}, bgx_dev{bgx_fn.busdevfn};
	using thunderx_model::thunderx_model;
};

// The net devices of the BGX, in registration order.
std::vector<net_device*> lmac_netdevs(thunderx_chip* chip) {
	std::vector<net_device*> out;
	list_for_each_entry(nd, &net_devices, net_device, list)
		if (nd->dev == &chip->bgx_dev.pci.dev)
			out.push_back(nd);
	return out;
}

int thunderx_bus_probe(nic_chip* c, net_device** found) {
	auto* chip = static_cast<thunderx_chip*>(c);
	int rc = pci_bus_probe(&chip->bgx_dev.pci);
	if (rc == 0)
		rc = pci_bus_probe(&chip->pf_dev.pci);
	auto nds = lmac_netdevs(chip);
	*found = rc == 0 && !nds.empty() ? nds[0] : nullptr;
	return rc;
}

void thunderx_bus_remove(nic_chip* c, net_device*) {
	auto* chip = static_cast<thunderx_chip*>(c);
	pci_remove(&chip->pf_dev.pci);
	pci_remove(&chip->bgx_dev.pci);
}

nic_chip* make_thunderx() { return new thunderx_chip; }
// 32 frames in flight, link from the LMAC, every bad completion counted.
const nic_chip_kind thunderx_kind = {
	.name = "thunderx",
	.make = make_thunderx,
	.driver_name = "thunder-bgx",
	.tx_ring = 32,
	.link_state = true,
	.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.rx_trailer = 0,
	.bus_probe = thunderx_bus_probe,
	.bus_remove = thunderx_bus_remove,
	// Receive buffers of 1536 bytes, no pad in front of the frame.
	.rx_bounds = {rx_len_max(1536, 1536), rx_len_min(14, 14)},
};
INSTANTIATE_TEST_SUITE_P(thunderx, nic_conformance, ::testing::Values(&thunderx_kind), nic_chip_kind_name);

struct ThunderX : pci_nic_test<thunderx_chip> {
	bool pf_bound = false, bgx_bound = false;
	void SetUp() override {
		pci_nic_test::SetUp();
		make();
	}
	int bus_probe(net_device** found) override { return thunderx_bus_probe(model.get(), found); }
	void bus_remove(net_device* nd) override { thunderx_bus_remove(model.get(), nd); }
	std::vector<net_device*> netdevs() { return lmac_netdevs(model.get()); }
	uint8_t* cq_entry(unsigned q, unsigned i) {
		return static_cast<uint8_t*>(bus_to_virt(model->qs[q].cq_base)) + 512 * (i % 256);
	}
};

// Each LMAC type with the count the BGX reports: the count used, the lane words, and
// one net device per LMAC; a type without LMACs is refused.
TEST_F(ThunderX, LmacTypesAndCounts) {
	const struct {
		unsigned type, reported;
		int rc; // 0, or ENOTTY's
		unsigned count;
		uint64_t lmac0, lmac1;
	} cases[] = {
		{1, 1, 0, 1, 0x1e4, 0},     {1, 4, 0, 1, 0x1e4, 0},     {2, 2, 0, 2, 0x204, 0x20e},
		{3, 4, 0, 4, 0x300, 0x300}, {3, 7, 0, 4, 0x300, 0x300}, {4, 4, 0, 1, 0x4e4, 0},
		{0, 1, -1, 0, 0, 0},        {5, 1, -1, 0, 0, 0},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.type * 10 + c.reported);
		make(c.type, c.reported);
		if (c.rc) {
			int rc = pci_bus_probe(&model->bgx_dev.pci);
			EXPECT_EQ(rc, make_error(ENOTTY, error_object(driver_object::thunderx)));
			continue;
		}
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(netdevs().size(), c.count);
		EXPECT_EQ(model->bgx.get(0x468), c.count);
		EXPECT_EQ(model->bgx.get(0x1000), c.count);
		// The lane word, then the enables the LMAC set-up adds.
		EXPECT_EQ(model->bgx.get(0) & 0xfff, c.lmac0);
		if (c.count > 1) {
			EXPECT_EQ(model->bgx.get(1ull << 20) & 0xfff, c.lmac1);
		}
		EXPECT_EQ(model->bgx.get(0) & 0xe000, 0xe000u);
		remove();
	}
}

// The net devices exist while both functions are bound, whichever came first.
TEST_F(ThunderX, PairingInEitherOrder) {
	for (bool bgx_first : {true, false}) {
		SCOPED_TRACE(bgx_first);
		make(2, 2);
		pci_device* first = bgx_first ? &model->bgx_dev.pci : &model->pf_dev.pci;
		pci_device* second = bgx_first ? &model->pf_dev.pci : &model->bgx_dev.pci;
		ASSERT_EQ(pci_bus_probe(first), 0);
		EXPECT_TRUE(netdevs().empty());
		ASSERT_EQ(pci_bus_probe(second), 0);
		ASSERT_EQ(netdevs().size(), 2u);
		pci_remove(first);
		EXPECT_TRUE(netdevs().empty());
		ASSERT_EQ(pci_bus_probe(first), 0);
		EXPECT_EQ(netdevs().size(), 2u);
		pci_remove(second);
		EXPECT_TRUE(netdevs().empty());
		pci_remove(first);
	}
}

// The board's address where the firmware gives one; a random locally administered one
// where it has no protocol or no answer.
TEST_F(ThunderX, AddressFromTheBoardOrRandom) {
	make(3, 4, 0, 1);
	model->board_mac[2] = 0;
	ASSERT_EQ(probe(), 0);
	auto nds = netdevs();
	ASSERT_EQ(nds.size(), 4u);
	const uint8_t first[6] = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0x01};
	EXPECT_EQ(memcmp(nds[0]->hw_addr, first, 6), 0);
	EXPECT_EQ(nds[3]->hw_addr[5], 0x04);
	EXPECT_EQ(nds[2]->hw_addr[0] & 3, 2); // random: local, unicast
	ASSERT_GE(model->board_calls.size(), 4u);
	EXPECT_EQ(model->board_calls[1], (std::vector<uint64_t>{0, 1, 1, 2, 8}));
	remove();

	make(3, 4);
	efi_thunder_config = nullptr;
	ASSERT_EQ(probe(), 0);
	nds = netdevs();
	ASSERT_EQ(nds.size(), 4u);
	for (net_device* nd : nds)
		EXPECT_EQ(nd->hw_addr[0] & 3, 2);
	EXPECT_NE(memcmp(nds[0]->hw_addr, nds[1]->hw_addr, 6), 0);
}

// A 42-byte frame: total 60 in the header, 42 in the gather entry (the model checks both).
TEST_F(ThunderX, ShortFrameEntry) {
	open();
	bytes f(42, 0x11);
	ASSERT_EQ(netdev_tx(netdev, iob_of(f)), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0].size(), 60u);
	const uint8_t* e = static_cast<uint8_t*>(bus_to_virt(model->qs[0].sq_base));
	EXPECT_EQ(e[0], 60);
	EXPECT_EQ(e[16], 42);
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

// Completions the chip should not have written: a count past the queue, send
// completions with nothing sent, receive completions beyond the posted buffers.
TEST_F(ThunderX, CompletionsAreBounded) {
	open();
	// A count of 0xffff walks the queue once and no further.
	model->qs[0].status_override = 0xffff;
	netdev_poll(netdev);
	model->qs[0].status_override = -1;
	EXPECT_EQ(model->vf.get(0x10438), 256u);

	// Stray send completions leave the ring's accounting alone.
	uint8_t send[512] = {};
	send[7] = 0x80;
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(model->post_completion(0, send));
	netdev_poll(netdev);
	model->hold_tx(true);
	for (unsigned i = 0; i < 32; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(bytes(60, uint8_t(i)))), 0) << i;
	model->hold_tx(false);
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));

	// Forty receive completions for thirty-two buffers: the rest are dropped and counted.
	uint8_t rx[512] = {};
	rx[7] = 0x20;
	rx[14] = 60;
	unsigned bad = netdev->rx_stats.bad;
	for (int i = 0; i < 40; i++)
		ASSERT_TRUE(model->post_completion(0, rx));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 32u);
	EXPECT_EQ(netdev->rx_stats.bad, bad + 8);
}

// The receive length and the pad the chip put before the frame must fit the buffer.
TEST_F(ThunderX, ReceiveLengthIsChecked) {
	const struct {
		long length;
		long delivered;
	} cases[] = {{60, 60},     {14, 14},     {13, -1},   {3, -1},     {0, -1},
		     {1514, 1514}, {1530, 1530}, {1531, -1}, {0xffff, -1}};
	open();
	model->rx_pad = 6;
	expect_rx_lengths(netdev, cases, std::size(cases), [&](const auto& c) {
		return model->receive_on(0, nic_frame(1530, 0x5a, netdev->hw_addr), c.length);
	});
}

// A receive queue that does not stop keeps its buffers at close; detach resets the queue
// set before anything goes, and every buffer comes back.
TEST_F(ThunderX, CloseWithAStuckQueue) {
	open();
	model->qs[0].rq_stuck = true;
	netdev_close(netdev);
	EXPECT_TRUE(model->qs[0].rbdr_on);
	remove();
	EXPECT_FALSE(model->qs[0].rbdr_on);
	EXPECT_FALSE(model->qs[0].cq_on);
	EXPECT_FALSE(model->qs[0].sq_on);
	EXPECT_FALSE(model->queue_set_enabled(0));
}

// A physical function whose queue sets cannot be reached fails its probe and leaves the
// BGX it tried unattached: the BGX then goes alone.
TEST_F(ThunderX, PfProbeRollback) {
	make(2, 2, 0, 0, false, 0x1000);
	size_t heap = heap_statistics.used_bytes;
	ASSERT_EQ(pci_bus_probe(&model->bgx_dev.pci), 0);
	EXPECT_NE(pci_bus_probe(&model->pf_dev.pci), 0);
	EXPECT_TRUE(netdevs().empty());
	pci_remove(&model->bgx_dev.pci);
	EXPECT_EQ(heap_statistics.used_bytes, heap);
}

} // namespace
