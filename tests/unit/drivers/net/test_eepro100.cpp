// The 8255x driver against a model of the controller: the SCB with its command-unit and
// receive-unit state machines, command blocks and receive frame descriptors, and a
// 93C46 or 93C66 on the EEPROM control register's lines.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/io_model.h"
#include "tests/platform/models/i8255x.h"
#include "tests/unit/drivers/net/nic_frames.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "drivers/net/eepro100.h"
#include "net/netdevice.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 4, 0);
constexpr uint16_t PORT = 0xc200;
const uint8_t MAC[6] = {0x00, 0xa0, 0xc9, 0x12, 0x34, 0x56};
const uint8_t PEER[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, PEER); }

struct eepro100_fixture : ::testing::Test {
	eeprom_93cx6_model eeprom{64, 6};
	i8255x_model* model = nullptr;
	pci_device_holder dev{BDF};
	net_device* netdev = nullptr;
	size_t heap_used = 0;

	void SetUp() override {
		io_unclaimed_accesses = 0;
		dma_heap_below_4gib(); // the controller takes 32-bit addresses
		make(0x1229);
	}
	void make(uint16_t device) {
		delete model;
		model = new i8255x_model(BDF, device, PORT);
		model->eeprom = &eeprom;
		model->dma_check = [](uint64_t addr, size_t len) {
			if (!addr && !len)
				ADD_FAILURE() << "command unit ran a chain that never suspends";
		};
		set_eeprom(eeprom);
	}
	static void set_eeprom(eeprom_93cx6_model& e, uint16_t phy = 0x0001) {
		e.words[0] = uint16_t(MAC[0] | MAC[1] << 8);
		e.words[1] = uint16_t(MAC[2] | MAC[3] << 8);
		e.words[2] = uint16_t(MAC[4] | MAC[5] << 8);
		e.words[6] = phy;
	}
	int probe() {
		heap_used = heap_statistics.used_bytes;
		pci_device* pci = &dev.pci;
		int rc = pci_read_config(pci);
		if (rc == 0)
			rc = pci_find_driver(pci);
		if (rc == 0)
			rc = pci_probe(pci);
		netdev = rc == 0 ? pci_priv<net_device>(pci) : nullptr;
		return rc;
	}
	void open() {
		ASSERT_EQ(probe(), 0);
		ASSERT_EQ(netdev_open(netdev), 0);
	}
	void TearDown() override {
		if (netdev) {
			netdev_close(netdev);
			pci_remove(&dev.pci);
		}
		EXPECT_EQ(heap_statistics.used_bytes, heap_used);
		EXPECT_EQ(io_unclaimed_accesses, 0u);
		delete model;
	}
	std::vector<bytes> received() { return nic_received(netdev); }
};

TEST_F(eepro100_fixture, probe_reads_address_and_phy_from_either_eeprom_size) {
	struct {
		unsigned words, bits;
	} sizes[] = {{64, 6}, {256, 8}};
	for (auto sz : sizes) {
		SCOPED_TRACE(sz.words);
		eeprom = eeprom_93cx6_model(sz.words, sz.bits);
		set_eeprom(eeprom, 0x0401);
		// The 256-word part is read at a word only it has.
		eeprom.words[sz.words - 1] = 0xbeef;
		ASSERT_EQ(probe(), 0);
		EXPECT_STREQ(dev.pci.dev.driver_name, "eepro100");
		EXPECT_EQ(memcmp(netdev->hw_addr, MAC, 6), 0);
		EXPECT_TRUE(netdev_link_ok(netdev));
		pci_remove(&dev.pci);
		netdev = nullptr;
		EXPECT_EQ(heap_statistics.used_bytes, heap_used);
	}
}

TEST_F(eepro100_fixture, qemu_ids_bind_by_their_names) {
	struct {
		uint16_t device;
		const char* name;
	} ids[] = {{0x1209, "82559er"}, {0x2449, "82562em"}, {0x1229, "eepro100"}};
	for (auto id : ids) {
		make(id.device);
		ASSERT_EQ(probe(), 0);
		EXPECT_STREQ(dev.pci.dev.driver_name, id.name);
		pci_remove(&dev.pci);
		netdev = nullptr;
	}
}

TEST_F(eepro100_fixture, open_runs_the_address_and_configure_chain) {
	open();
	EXPECT_TRUE(model->configured);
	EXPECT_EQ(memcmp(model->individual_address, MAC, 6), 0);
	const uint8_t expect[22] = {0x16, 0x88, 0x00, 0x00, 0x00, 0x80, 0x32, 0x03, 0x01, 0x00, 0x2e,
				    0x00, 0x60, 0x00, 0xf2, 0x48, 0x00, 0x40, 0xf2, 0x80, 0x3f, 0x0d};
	EXPECT_EQ(memcmp(model->config, expect, sizeof(expect)), 0);
	EXPECT_EQ(model->cus, i8255x_model::CU_SUSPENDED);
	EXPECT_EQ(model->rus, i8255x_model::RU_READY);
	EXPECT_EQ(model->irq_mask, 0x01);
	// A PHY of type 0 is left alone.
	EXPECT_TRUE(model->mdi_frames.empty());
}

TEST_F(eepro100_fixture, phy_types_4_and_10_get_register_0x17_adjusted) {
	for (uint16_t type : {4, 10}) {
		SCOPED_TRACE(type);
		set_eeprom(eeprom, uint16_t(type << 8 | 1));
		model->phy_regs[0x17] = 0x0100;
		model->mdi_frames.clear();
		open();
		ASSERT_EQ(model->mdi_frames.size(), 2u);
		EXPECT_EQ(model->mdi_frames[0], 0x08000000u | 1u << 21 | 0x17u << 16);
		EXPECT_EQ(model->phy_regs[0x17], 0x0522);
		netdev_close(netdev);
		pci_remove(&dev.pci);
		netdev = nullptr;
	}
}

TEST_F(eepro100_fixture, first_transmit_starts_the_unit_later_ones_resume_it) {
	open();
	unsigned starts = model->cu_starts;
	std::vector<bytes> out;
	for (unsigned i = 0; i < 10; i++) {
		out.push_back(frame(60 + i, uint8_t(i)));
		ASSERT_EQ(netdev_tx(netdev, iob_of(out.back())), 0) << i;
		netdev_poll(netdev);
		ASSERT_TRUE(list_empty(&netdev->tx_queue)) << i;
	}
	EXPECT_EQ(model->sent, out);
	EXPECT_EQ(model->cu_starts, starts + 1);
	EXPECT_EQ(model->cu_resumes, 9u);
	EXPECT_EQ(netdev->tx_stats.good, 10u);
}

TEST_F(eepro100_fixture, fifth_transmit_waits_for_the_ring_and_a_held_unit_catches_up) {
	open();
	model->hold_cu = true;
	for (unsigned i = 0; i < 4; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0) << i;
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 0xff))), EEPRO100_ENOBUFS);
	// The unit was active through all four: each block's suspend bit was cleared in
	// time, so it runs them all once it gets to them.
	model->hold_cu = false;
	model->run_cu();
	netdev_poll(netdev);
	EXPECT_EQ(model->sent.size(), 4u);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(61, 0xfe))), 0);
	EXPECT_EQ(model->sent.back(), frame(61, 0xfe));
}

// A command the SCB never accepts is not issued: the frame fails and the block is free.
TEST_F(eepro100_fixture, transmit_with_a_command_that_stays_pending_fails) {
	open();
	for (bool first : {true, false}) {
		SCOPED_TRACE(first);
		if (!first) {
			ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
			netdev_poll(netdev);
		}
		unsigned bad = netdev->tx_stats.bad;
		// The last command was never accepted and the unit takes no more.
		model->stuck_command = true;
		model->command = EEPRO100_CUC_RESUME;
		EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), EEPRO100_ETIMEDOUT_SCB);
		EXPECT_EQ(netdev->tx_stats.bad, bad + 1);
		EXPECT_TRUE(list_empty(&netdev->tx_queue));
		model->stuck_command = false;
		model->command = 0;
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(62, 3))), 0);
		netdev_poll(netdev);
		EXPECT_EQ(model->sent.back(), frame(62, 3));
		EXPECT_TRUE(list_empty(&netdev->tx_queue));
	}
}

TEST_F(eepro100_fixture, underrun_completes_with_an_error) {
	open();
	model->underrun = true;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

TEST_F(eepro100_fixture, receive_delivers_good_frames_and_restarts_the_unit) {
	open();
	// More frames than descriptors: the unit runs out, is restarted at the next poll.
	for (unsigned i = 0; i < 12; i++) {
		bytes in = frame(64 + i, uint8_t(0x80 + i));
		ASSERT_TRUE(model->receive(in)) << i;
		netdev_poll(netdev);
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		EXPECT_EQ(got[0], in);
	}
	EXPECT_GT(model->ru_starts, 2u);
}

// A frame that lands while poll is past its receive loop is taken at the next poll;
// the unit is not restarted on top of it, which would leave it writing into a buffer
// already handed up.
TEST_F(eepro100_fixture, frame_arriving_during_poll_is_not_restarted_over) {
	open();
	for (unsigned i = 0; i < 3; i++)
		ASSERT_TRUE(model->receive(frame(60, uint8_t(i))));
	netdev_poll(netdev);
	ASSERT_EQ(received().size(), 3u);
	// The unit now waits at the last descriptor of the first chain; a frame arrives
	// there just as poll looks at the unit's state.
	bytes late = frame(80, 0x77);
	unsigned reads = 0;
	model->on_status_read = [&] {
		if (++reads == 3)
			{ ASSERT_TRUE(model->receive(late)); }
	};
	netdev_poll(netdev);
	model->on_status_read = nullptr;
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], late);
	bytes next = frame(90, 0x78);
	ASSERT_TRUE(model->receive(next));
	netdev_poll(netdev);
	got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], next);
}

TEST_F(eepro100_fixture, receive_errors_and_hostile_counts_are_dropped_and_counted) {
	open();
	bytes in = frame(60, 0x42);
	ASSERT_TRUE(model->receive(in, 0xa800));          // CRC error
	ASSERT_TRUE(model->receive(in, 0xa000, 0x3000)); // count beyond the buffer
	ASSERT_TRUE(model->receive(in, 0xa000, 1519));   // one beyond the descriptor's size
	ASSERT_TRUE(model->receive(in, 0xa000, 1518));   // exactly the size: fine
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].size(), 1518u);
	EXPECT_EQ(netdev->rx_stats.bad, 3u);
	// All four descriptors were replaced and the unit runs again.
	ASSERT_TRUE(model->receive(in));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

TEST_F(eepro100_fixture, configure_that_never_completes_fails_open_cleanly) {
	ASSERT_EQ(probe(), 0);
	model->hold_cu = true;
	EXPECT_EQ(netdev_open(netdev), EEPRO100_ETIMEDOUT_CONFIG);
	EXPECT_EQ(model->cus, i8255x_model::CU_IDLE); // reset before the blocks were freed
	model->hold_cu = false;
	ASSERT_EQ(netdev_open(netdev), 0);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 9))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(model->sent.size(), 1u);
}

TEST_F(eepro100_fixture, close_and_reopen) {
	open();
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	netdev_close(netdev);
	EXPECT_EQ(model->rus, i8255x_model::RU_IDLE);
	ASSERT_EQ(netdev_open(netdev), 0);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), 0);
	ASSERT_TRUE(model->receive(frame(70, 3)));
	netdev_poll(netdev);
	EXPECT_EQ(model->sent.back(), frame(60, 2));
	EXPECT_EQ(received().size(), 1u);
}

TEST_F(eepro100_fixture, irq_writes_the_mask_byte) {
	open();
	netdev_irq(netdev, 1);
	EXPECT_EQ(model->irq_mask, 0x0c);
	netdev_irq(netdev, 0);
	EXPECT_EQ(model->irq_mask, 0x01);
}

} // namespace
