// virtio transport and rings, on their own and against the register-level device model.
#include <gtest/gtest.h>
#include <string.h>
#include <utility>
#include <vector>
#include "tests/platform/models/virtio_net.h"
#include "drivers/bus/virtio/virtio_ring.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Exercises the virtqueue bookkeeping and the virtio PCI transport separately. The ring tests play
// the device themselves: a fixture allocates a 256-entry queue, and `complete` writes used-ring
// entries that vring_get_buf has to accept or refuse. The transport tests put a virtio_net_model
// and a pci_device_holder on the same BDF, so that the driver's accesses reach the model, whose
// registers are altered to provoke refusals and whose log or queue state is then checked. Each
// test builds its own queue or model, so nothing carries over between them.
constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 4, 0);

// ---- rings on their own ------------------------------------------------------------------

struct ring_fixture : ::testing::Test {
	vring_virtqueue vq{};
	void SetUp() override { ASSERT_EQ(virtio_alloc_queue(&vq, 256), 0); }
	void TearDown() override { virtio_free_queue(&vq); }
	// The device completes the chain at `head` having written `len` bytes.
	void complete(uint32_t head, uint32_t len) {
		// The index runs freely and only its remainder picks the slot, so the entry is filled in
		// before idx moves past it. `head` goes in unchecked, which lets tests name descriptors
		// that do not exist.
		vring_used* used = vq.vring.used;
		used->ring[used->idx % vq.vring.num] = {head, len};
		used->idx++;
	}
};

TEST_F(ring_fixture, layout_and_chains) {
	auto base = reinterpret_cast<uintptr_t>(vq.vring.desc);
	// 256 descriptors of 16 bytes fill 4096 bytes exactly, so the available ring follows at once.
	// That ring takes little over 512 bytes, and the used ring starts at the next page boundary,
	// 8192.
	EXPECT_EQ(base % 4096, 0u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(vq.vring.avail) - base, 4096u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(vq.vring.used) - base, 8192u);

	int token;
	vring_list list[] = {{0x1000, 10}, {0x2000, 1514}};
	// One readable buffer, then one writable: the counts split the list in order. Descriptor 1
	// ends the chain, so it carries no NEXT flag.
	ASSERT_EQ(vring_add_buf(&vq, list, 1, 1, &token, 0), 0);
	EXPECT_EQ(vq.vring.desc[0].flags, VRING_DESC_F_NEXT);
	EXPECT_EQ(vq.vring.desc[1].flags, VRING_DESC_F_WRITE);
	EXPECT_EQ(vq.vring.avail->ring[0], 0);
	EXPECT_EQ(vq.vring.avail->idx, 0); // published only by a kick
	EXPECT_EQ(vq.free_head, 2);
	EXPECT_EQ(vq.num_free, 254u);
}

TEST_F(ring_fixture, completion_returns_token_and_frees_chain) {
	// Take descriptors 0-4 as one chain, then a chain at 5.
	int a, b;
	vring_list five[5] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}};
	vring_list one[1] = {{6, 100}};
	ASSERT_EQ(vring_add_buf(&vq, five, 5, 0, &a, 0), 0);
	ASSERT_EQ(vring_add_buf(&vq, one, 0, 1, &b, 1), 0);
	// The second chain finishes first. Its one descriptor becomes the new free head, and the count
	// goes from 256 - 6 = 250 to 251.
	complete(5, 60);
	void* token;
	uint32_t len;
	ASSERT_EQ(vring_get_buf(&vq, &token, &len), 0);
	EXPECT_EQ(token, &b);
	EXPECT_EQ(len, 60u);
	EXPECT_EQ(vq.free_head, 5);
	EXPECT_EQ(vq.num_free, 251u);
	EXPECT_EQ(error_code_of(vring_get_buf(&vq, &token, &len)), EAGAIN);
}

TEST_F(ring_fixture, refuses_what_does_not_fit_and_what_the_device_invents) {
	int t;
	vring_list list[256];
	for (auto& l : list)
		l = {0x1000, 64};
	EXPECT_EQ(error_code_of(vring_add_buf(&vq, list, 0, 0, &t, 0)), EINVAL);
	ASSERT_EQ(vring_add_buf(&vq, list, 0, 200, &t, 0), 0);
	// 200 of 256 descriptors are taken, so 57 is one more than the 56 left. The refusal must leave
	// the free count and free head as they were.
	EXPECT_EQ(error_code_of(vring_add_buf(&vq, list, 57, 0, &t, 1)), ENOBUFS);
	EXPECT_EQ(vq.num_free, 56u);
	EXPECT_EQ(vq.free_head, 200);

	void* token;
	uint32_t len;
	// Valid heads are 0 to 255. A refused entry still has to be consumed, or the completions added
	// below would stay stuck behind it.
	complete(256, 0); // beyond the ring
	EXPECT_EQ(error_code_of(vring_get_buf(&vq, &token, &len)), EPROTO);
	complete(7, 0); // not the head of anything outstanding
	EXPECT_EQ(error_code_of(vring_get_buf(&vq, &token, &len)), EPROTO);
	EXPECT_EQ(token, nullptr);
	// The chain holds 200 * 64 = 12800 bytes and the device claims 12801. Despite the error the
	// descriptors are freed: 56 + 200 = 256.
	complete(0, 200 * 64 + 1); // more than the chain holds
	EXPECT_EQ(error_code_of(vring_get_buf(&vq, &token, &len)), ERANGE);
	EXPECT_EQ(token, &t); // given back so the owner can free it
	EXPECT_EQ(vq.num_free, 256u);
	// The same chain completed twice is refused the second time.
	complete(0, 0);
	EXPECT_EQ(error_code_of(vring_get_buf(&vq, &token, &len)), EPROTO);
}

// ---- transport --------------------------------------------------------------------------

TEST(virtio_pci, capability_search_skips_bad_bar_numbers) {
	virtio_net_model model(virtio_net_model::MODERN, BDF);
	pci_device_holder dev(BDF);
	int common = virtio_pci_find_capability(&dev.pci, VIRTIO_PCI_CAP_COMMON_CFG);
	ASSERT_NE(common, 0);
	// A PCI function has BARs 0 to 5, so 6 is the first number that names none. The search then
	// finds no usable capability and returns 0.
	model.fn.set8(common + VIRTIO_PCI_CAP_BAR, 6);
	EXPECT_EQ(virtio_pci_find_capability(&dev.pci, VIRTIO_PCI_CAP_COMMON_CFG), 0);
}

TEST(virtio_pci, map_checks_the_capability_against_the_bar) {
	virtio_net_model model(virtio_net_model::MODERN, BDF);
	pci_device_holder dev(BDF);
	pci_device* pci = &dev.pci;
	int notify = virtio_pci_find_capability(pci, VIRTIO_PCI_CAP_NOTIFY_CFG);
	virtio_pci_region r{};
	// Queue 1, notify offset 1, multiplier 4.
	ASSERT_EQ(virtio_pci_map_capability(pci, notify, 2, 2, 1 * 4, 2, &r), 0);
	EXPECT_EQ(r.flags, VIRTIO_PCI_REGION_MEMORY);
	// The window starts at the BAR address plus the capability's offset plus the start of 4, and
	// the requested size cuts its length to 2.
	EXPECT_EQ(r.window.base(), virtio_net_model::MODERN_BAR + virtio_net_model::NOTIFY + 4);
	EXPECT_EQ(r.length, 2u);
	EXPECT_EQ(r.bar, 4);

	EXPECT_NE(virtio_pci_map_capability(pci, notify, 2, 2, 0x1000, 2, &r), 0); // start beyond length
	EXPECT_NE(virtio_pci_map_capability(pci, notify, 2, 4, 2, 2, &r), 0);      // misaligned
	// Two bytes starting at the BAR's last byte run one past its end. Alignment 1 keeps the odd
	// offset from being refused for another reason.
	model.fn.set32(notify + VIRTIO_PCI_CAP_OFFSET, virtio_net_model::BAR_SIZE - 1);
	EXPECT_NE(virtio_pci_map_capability(pci, notify, 2, 1, 0, 2, &r), 0); // beyond the BAR
	// 0xfffffffe + 4 wraps to 2 in 32 bits, which would pass for a place inside the BAR.
	model.fn.set32(notify + VIRTIO_PCI_CAP_OFFSET, 0xfffffffe);
	EXPECT_NE(virtio_pci_map_capability(pci, notify, 2, 2, 4, 2, &r), 0); // offset overflows
}

TEST(virtio_pci, unassigned_bar_is_reached_through_the_window) {
	virtio_net_model model(virtio_net_model::MODERN_CFG_WINDOW, BDF);
	pci_device_holder dev(BDF);
	virtio_pci_modern_device vdev{};
	vdev.pci = &dev.pci;
	vdev.cfg_cap_pos = virtio_pci_find_capability(&dev.pci, VIRTIO_PCI_CAP_PCI_CFG);
	int common = virtio_pci_find_capability(&dev.pci, VIRTIO_PCI_CAP_COMMON_CFG);
	ASSERT_EQ(virtio_pci_map_capability(&dev.pci, common, 0x38, 4, 0, 0x38, &vdev.common), 0);
	EXPECT_EQ(vdev.common.flags, VIRTIO_PCI_REGION_PCI_CONFIG);

	// Drops the accesses made by the capability searches and the mapping, so the log holds just
	// those of the one read below.
	model.fn.clear_log();
	EXPECT_EQ(virtio_pci_read16(&vdev, &vdev.common, VIRTIO_PCI_COMMON_NUMQ), 2);
	uint32_t cap = vdev.cfg_cap_pos;
	// The window is set up first: BAR 4, length 2, offset 0x12 (the queue count's place in the
	// common configuration). The data read at +16 comes last because it is what makes the device
	// perform the access.
	const struct {
		bool write;
		uint32_t offset, width, value;
	} expect[] = {{true, cap + 4, 1, 4}, {true, cap + 12, 4, 2}, {true, cap + 8, 4, 0x12}, {false, cap + 16, 2, 2}};
	ASSERT_EQ(model.fn.log_len, 4u);
	for (unsigned i = 0; i < 4; i++) {
		EXPECT_EQ(model.fn.log[i].write, expect[i].write) << i;
		EXPECT_EQ(model.fn.log[i].offset, expect[i].offset) << i;
		EXPECT_EQ(model.fn.log[i].width, expect[i].width) << i;
		EXPECT_EQ(model.fn.log[i].value, expect[i].value) << i;
	}
}

TEST(virtio_pci, legacy_queue_setup) {
	virtio_net_model model(virtio_net_model::LEGACY, BDF);
	dma_heap_below_4gib(); // the queue address is a 32-bit page number
	vring_virtqueue vq{};
	const io_window legacy = io_window::port(virtio_net_model::LEGACY_PORT, 0x20);
	ASSERT_EQ(virtio_legacy_find_queue(legacy, 1, &vq), 256);
	EXPECT_EQ(vq.queue_index, 1u);
	// The legacy interface takes a single page number, so a matching used-ring address shows that
	// both sides compute the same layout from it.
	EXPECT_EQ(model.queues[1].desc, virt_to_bus(vq.vring.desc));
	EXPECT_EQ(model.queues[1].used, virt_to_bus(vq.vring.used));
	virtio_free_queue(&vq);

	// A queue the device reports in use, and one it does not have, are refused.
	model.queues[0].pfn = 0x1234;
	// A nonzero page number marks the queue as in use. The refusal must not leave memory attached
	// to vq, which was freed above.
	EXPECT_EQ(error_code_of(virtio_legacy_find_queue(legacy, 0, &vq)), EBUSY);
	EXPECT_EQ(vq.queue, nullptr);
	EXPECT_EQ(error_code_of(virtio_legacy_find_queue(legacy, 2, &vq)), ENOENT);
}

} // namespace
