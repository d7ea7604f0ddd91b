// The vmxnet3 driver against a small register-level fake of the device: commands, the
// shared area it is handed at activation, and the four rings with their generations.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/io_model.h"
#include "core/malloc.h"
#include "drivers/net/vmxnet3.h"
#include "net/netdevice.h"

using namespace tarn;
using namespace tarn::test;

namespace {

using bytes = std::vector<uint8_t>;
constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 5, 0);

// Plain memory the driver gave the device, read and written as the device does.
uint32_t &word(uint64_t bus) {
	return *reinterpret_cast<uint32_t *>(bus_to_virt(bus));
}
uint64_t qword(uint64_t bus) {
	return word(bus) | (uint64_t(word(bus + 4)) << 32);
}
bool gen_of(uint32_t count) {
	return !(count & 32);
}

struct vmxnet3_model : register_model {
	static constexpr uint64_t PT = 0xfe200000, VD = 0xfe201000;
	pci_function_model fn{BDF};
	uint8_t mac[6] = {0x00, 0x0c, 0x29, 0xab, 0xcd, 0xef};
	uint32_t vrrs = 1, uvrs = 1;
	uint32_t reset_result = 0, activate_result = 0;
	uint32_t link = 1;
	uint32_t dsal = 0, dsah = 0, cmd_result = 0;
	std::vector<uint32_t> commands, ecr_acks;
	uint32_t macl = 0, mach = 0;
	bool hold_tx = false;
	// Rings as the device sees them after activation, and its own running counts.
	uint64_t shared = 0, tx_ring = 0, tx_comp = 0, rx_ring = 0, rx_comp = 0;
	uint32_t tx_next = 0, txc_next = 0, rx_next = 0, rxc_next = 0;
	std::vector<bytes> sent;

	vmxnet3_model() : register_model(MMIO, PT, 0x2000) {
		fn.set_ids(0x15ad, 0x07b0, 0x020000);
		fn.set_bar(0, uint32_t(PT), 0x1000);
		fn.set_bar(1, uint32_t(VD), 0x1000);
		fn.attach();
		attach();
	}
	~vmxnet3_model() override {
		detach();
		fn.detach();
	}

	uint64_t read(uint64_t off, unsigned) override {
		switch (off) {
		case 0x1000 + VMXNET3_VD_VRRS:
			return vrrs;
		case 0x1000 + VMXNET3_VD_UVRS:
			return uvrs;
		case 0x1000 + VMXNET3_VD_CMD:
			return cmd_result;
		default:
			return 0;
		}
	}
	void write(uint64_t off, unsigned, uint64_t v) override {
		uint32_t value = uint32_t(v);
		switch (off) {
		case VMXNET3_PT_TXPROD:
			process_tx();
			break;
		case 0x1000 + VMXNET3_VD_DSAL:
			dsal = value;
			break;
		case 0x1000 + VMXNET3_VD_DSAH:
			dsah = value;
			break;
		case 0x1000 + VMXNET3_VD_MACL:
			macl = value;
			break;
		case 0x1000 + VMXNET3_VD_MACH:
			mach = value;
			break;
		case 0x1000 + VMXNET3_VD_ECR:
			ecr_acks.push_back(value);
			word(shared + VMXNET3_SH_ECR) &= ~value;
			break;
		case 0x1000 + VMXNET3_VD_CMD:
			command(value);
			break;
		default:
			break;
		}
	}
	void command(uint32_t cmd) {
		commands.push_back(cmd);
		cmd_result = 0;
		switch (cmd) {
		case VMXNET3_CMD_RESET_DEV:
			cmd_result = reset_result;
			shared = 0;
			break;
		case VMXNET3_CMD_ACTIVATE_DEV:
			cmd_result = activate_result;
			if (activate_result == 0)
				activate();
			break;
		case VMXNET3_CMD_GET_LINK:
			cmd_result = link;
			break;
		case VMXNET3_CMD_GET_PERM_MAC_LO:
			cmd_result = mac[0] | mac[1] << 8 | mac[2] << 16 | uint32_t(mac[3]) << 24;
			break;
		case VMXNET3_CMD_GET_PERM_MAC_HI:
			cmd_result = mac[4] | mac[5] << 8;
			break;
		default:
			break;
		}
	}
	void activate() {
		shared = dsal | (uint64_t(dsah) << 32);
		EXPECT_EQ(word(shared + VMXNET3_SH_MAGIC), VMXNET3_SHARED_MAGIC);
		uint64_t qd = qword(shared + VMXNET3_SH_QUEUE_DESC);
		tx_ring = qword(qd + VMXNET3_QD_RING);
		tx_comp = qword(qd + VMXNET3_QD_COMP_RING);
		rx_ring = qword(qd + VMXNET3_QD_LEN + VMXNET3_QD_RING);
		rx_comp = qword(qd + VMXNET3_QD_LEN + VMXNET3_QD_COMP_RING);
		tx_next = txc_next = rx_next = rxc_next = 0;
	}
	static uint64_t desc(uint64_t ring, uint32_t count) { return ring + (count % 32) * 16; }
	void complete(uint64_t ring, uint32_t &count, uint32_t index, uint32_t len = 0) {
		uint64_t d = desc(ring, count);
		word(d) = index;
		word(d + 8) = len;
		word(d + 12) = gen_of(count) ? VMXNET3_COMP_GEN : 0;
		count++;
	}
	void process_tx() {
		for (unsigned n = 0; n < 32 && !hold_tx && shared; n++) {
			uint64_t d = desc(tx_ring, tx_next);
			uint32_t w2 = word(d + 8);
			if (bool(w2 & VMXNET3_TXD_GEN) != gen_of(tx_next))
				return;
			EXPECT_EQ(word(d + 12), VMXNET3_TXD_EOP_CQ);
			auto *p = static_cast<uint8_t *>(bus_to_virt(qword(d)));
			sent.emplace_back(p, p + (w2 & VMXNET3_LEN_MASK));
			complete(tx_comp, txc_next, tx_next % 32);
			tx_next++;
		}
	}
	// Writes a frame into the next posted receive buffer; false when none is posted.
	bool inject_rx(const bytes &frame) {
		uint64_t d = desc(rx_ring, rx_next);
		uint32_t w2 = word(d + 8);
		if (!shared || bool(w2 & VMXNET3_RXD_GEN) != gen_of(rx_next))
			return false;
		EXPECT_EQ(w2 & VMXNET3_LEN_MASK, VMXNET3_MTU);
		EXPECT_GE(w2 & VMXNET3_LEN_MASK, frame.size());
		memcpy(bus_to_virt(qword(d)), frame.data(), frame.size());
		complete(rx_comp, rxc_next, rx_next % 32, uint32_t(frame.size()));
		rx_next++;
		return true;
	}
	unsigned rx_posted() const {
		unsigned n = 0;
		while (n < 32 && bool(word(desc(rx_ring, rx_next + n) + 8) & VMXNET3_RXD_GEN) ==
		                     gen_of(rx_next + n))
			n++;
		return n;
	}
	void raise(uint32_t ecr) { word(shared + VMXNET3_SH_ECR) |= ecr; }
};

bytes frame(size_t len, uint8_t fill) {
	return bytes(len, fill);
}

io_buffer *iob_of(const bytes &content) {
	io_buffer *iobuf = alloc_iob(content.size());
	memcpy(iob_put(iobuf, content.size()), content.data(), content.size());
	return iobuf;
}

struct vmxnet3_fixture : ::testing::Test {
	vmxnet3_model model;
	pci_device_holder dev{BDF};
	pci_device *pci = &dev.pci;
	net_device *netdev = nullptr;
	size_t heap_used = heap_statistics.used_bytes;

	void SetUp() override { io_unclaimed_accesses = 0; }
	int probe() {
		int rc = pci_read_config(pci);
		if (rc == 0)
			rc = pci_find_driver(pci);
		if (rc == 0)
			rc = pci_probe(pci);
		netdev = rc == 0 ? static_cast<net_device *>(pci->priv) : nullptr;
		return rc;
	}
	void TearDown() override {
		if (netdev)
			pci_remove(pci);
		EXPECT_EQ(io_unclaimed_accesses, 0u);
		EXPECT_EQ(heap_statistics.used_bytes, heap_used); // every block and buffer returned
	}
	vmxnet3_nic *nic() { return static_cast<vmxnet3_nic *>(netdev->priv); }
	std::vector<bytes> received() {
		std::vector<bytes> out;
		while (io_buffer *iobuf = netdev_rx_dequeue(netdev)) {
			auto p = static_cast<uint8_t *>(iobuf->data);
			EXPECT_EQ(p - static_cast<uint8_t *>(iobuf->head), VMXNET3_RX_ALIGN);
			out.emplace_back(p, p + iob_len(iobuf));
			free_iob(iobuf);
		}
		return out;
	}
};

TEST_F(vmxnet3_fixture, probe_reads_permanent_mac_and_link) {
	for (uint32_t link : {1u, 0u}) {
		model.link = link;
		ASSERT_EQ(probe(), 0);
		EXPECT_STREQ(pci->dev.driver_name, "vmxnet3");
		EXPECT_EQ(memcmp(netdev->hw_addr, model.mac, 6), 0);
		EXPECT_EQ(netdev_link_ok(netdev), link == 1);
		EXPECT_EQ(model.commands.front(), VMXNET3_CMD_RESET_DEV);
		pci_remove(pci);
		netdev = nullptr;
		model.commands.clear();
	}
}

TEST_F(vmxnet3_fixture, failed_probe_leaves_nothing) {
	struct {
		const char *what;
		uint32_t vrrs, reset;
		unsigned err;
	} cases[] = {
	    {"revision 1 not offered", 2, 0, ENOTSUP},
	    {"reset refused", 1, 0x1234, EIO},
	    {"reset reads all ones", 1, 0xffffffff, EIO},
	};
	for (auto &c : cases) {
		model.vrrs = c.vrrs;
		model.reset_result = c.reset;
		int rc = probe();
		EXPECT_EQ(rc < 0 ? error_code_of(rc) : 0u, c.err) << c.what;
		EXPECT_EQ(pci->priv, nullptr) << c.what;
		EXPECT_EQ(heap_statistics.used_bytes, heap_used) << c.what;
	}
}

TEST_F(vmxnet3_fixture, open_describes_a_fresh_block_each_time) {
	ASSERT_EQ(probe(), 0);
	size_t probed = heap_statistics.used_bytes;
	for (int round = 0; round < 2; round++) {
		model.commands.clear();
		ASSERT_EQ(netdev_open(netdev), 0);
		ASSERT_NE(model.shared, 0u);
		EXPECT_EQ(model.shared % VMXNET3_DMA_ALIGN,
		          (VMXNET3_DMA_SHARED % VMXNET3_DMA_ALIGN));
		uint64_t block = model.shared - VMXNET3_DMA_SHARED;
		EXPECT_EQ(model.tx_ring, block + VMXNET3_DMA_TX_RING);
		EXPECT_EQ(model.rx_comp, block + VMXNET3_DMA_RX_COMP);
		EXPECT_EQ(word(model.shared + VMXNET3_SH_INTR_CTRL), VMXNET3_INTR_CTRL_DISABLE_ALL);
		EXPECT_EQ(word(model.shared + VMXNET3_SH_RX_MODE),
		          VMXNET3_RX_MODE_UCAST_BCAST_ALLMULTI);
		EXPECT_EQ(model.macl, 0xab290c00u);
		EXPECT_EQ(model.mach, 0xefcdu);
		EXPECT_EQ(model.rx_posted(), VMXNET3_RX_FILL);
		// A buffer left in flight at close comes back cancelled.
		model.hold_tx = true;
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
		netdev_close(netdev);
		EXPECT_EQ(netdev->tx_stats.bad, unsigned(round + 1));
		EXPECT_EQ(error_code_of(netdev->tx_stats.errors[0].rc), ECANCELED);
		std::vector<uint32_t> stop = {VMXNET3_CMD_ACTIVATE_DEV, VMXNET3_CMD_QUIESCE_DEV,
		                              VMXNET3_CMD_RESET_DEV};
		EXPECT_EQ(model.commands, stop);
		EXPECT_EQ(nic()->dma, nullptr);
		EXPECT_EQ(heap_statistics.used_bytes, probed);
		model.hold_tx = false;
	}
}

TEST_F(vmxnet3_fixture, refused_activation_frees_the_block_and_resets) {
	ASSERT_EQ(probe(), 0);
	size_t probed = heap_statistics.used_bytes;
	model.activate_result = 1;
	model.commands.clear();
	EXPECT_EQ(error_code_of(netdev_open(netdev)), EIO);
	EXPECT_EQ(model.commands.back(), VMXNET3_CMD_RESET_DEV);
	EXPECT_EQ(heap_statistics.used_bytes, probed);
	model.activate_result = 0;
	ASSERT_EQ(netdev_open(netdev), 0);
}

TEST_F(vmxnet3_fixture, frames_cross_the_generation_wrap_both_ways) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	// 70 frames pass slot 0 twice, so both generations are seen on every ring.
	for (unsigned i = 0; i < 70; i++) {
		bytes out = frame(60 + i, uint8_t(i));
		ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0) << i;
		ASSERT_EQ(model.sent.size(), i + 1);
		EXPECT_EQ(model.sent.back(), out);
		bytes in = frame(60 + i % 3, uint8_t(0x80 + i));
		ASSERT_TRUE(model.inject_rx(in)) << i;
		netdev_poll(netdev);
		ASSERT_TRUE(list_empty(&netdev->tx_queue)) << i;
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		EXPECT_EQ(got[0], in); // a 60-byte frame arrives as 60 bytes
		ASSERT_EQ(model.rx_posted(), VMXNET3_RX_FILL) << i;
	}
	EXPECT_EQ(netdev->tx_stats.bad + netdev->rx_stats.bad, 0u);
}

TEST_F(vmxnet3_fixture, the_32nd_outstanding_transmit_is_refused) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	model.hold_tx = true;
	for (unsigned i = 0; i < 31; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0) << i;
	EXPECT_EQ(error_code_of(netdev_tx(netdev, iob_of(frame(60, 0xff)))), ENOBUFS);
	model.hold_tx = false;
	model.process_tx();
	EXPECT_EQ(model.sent.size(), 31u);
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 0xfe))), 0);
}

TEST_F(vmxnet3_fixture, bad_completions_are_counted_never_followed) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	// Receive: an index outside the ring, a slot holding no buffer, a length past the
	// buffer. Only the last has a buffer to drop and replace.
	model.complete(model.rx_comp, model.rxc_next, 40, 60);
	model.complete(model.rx_comp, model.rxc_next, 20, 60);
	model.complete(model.rx_comp, model.rxc_next, 0, VMXNET3_MTU + 1);
	model.rx_next++; // the device used slot 0 for that one
	// Transmit: the same two bad indexes with nothing sent.
	model.complete(model.tx_comp, model.txc_next, 0xfff);
	model.complete(model.tx_comp, model.txc_next, 3);
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev->rx_stats.bad, 3u);
	EXPECT_EQ(netdev->tx_stats.bad, 2u);
	EXPECT_EQ(model.rx_posted(), VMXNET3_RX_FILL);
	// The rings carry on.
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	EXPECT_EQ(model.sent.size(), 1u);
	bytes in = frame(64, 0x5a);
	ASSERT_TRUE(model.inject_rx(in));
	netdev_poll(netdev);
	EXPECT_EQ(received(), std::vector<bytes>{in});
}

TEST_F(vmxnet3_fixture, transmit_refuses_lengths_the_descriptor_cannot_hold) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(error_code_of(netdev_tx(netdev, alloc_iob(0))), ERANGE);
	EXPECT_EQ(error_code_of(netdev_tx(netdev, iob_of(frame(VMXNET3_LEN_MASK + 1, 0)))), ERANGE);
	EXPECT_TRUE(model.sent.empty());
}

TEST_F(vmxnet3_fixture, events_are_acknowledged_and_handled_at_poll) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	ASSERT_TRUE(netdev_link_ok(netdev));
	model.link = 0;
	model.raise(VMXNET3_ECR_LINK);
	netdev_poll(netdev);
	EXPECT_FALSE(netdev_link_ok(netdev));
	EXPECT_EQ(model.ecr_acks, std::vector<uint32_t>{VMXNET3_ECR_LINK});

	model.commands.clear();
	model.raise(VMXNET3_ECR_TQERR | VMXNET3_ECR_RQERR | 0x10);
	netdev_poll(netdev);
	EXPECT_EQ(model.commands, std::vector<uint32_t>{VMXNET3_CMD_GET_QUEUE_STATUS});
	EXPECT_EQ(error_code_of(netdev->tx_stats.errors[0].rc), EPIPE);
	EXPECT_EQ(netdev->rx_stats.bad, 2u); // the queue error and the unknown cause
	netdev_poll(netdev);
	EXPECT_EQ(model.ecr_acks.size(), 2u); // acknowledged causes do not come back
}

} // namespace
