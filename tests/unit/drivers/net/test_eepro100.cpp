// The 8255x driver against a model of the controller: the SCB with its command-unit and
// receive-unit state machines, command blocks and receive frame descriptors, and a
// 93C46 or 93C66 on the EEPROM control register's lines.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/i8255x.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/net/eepro100.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 4, 0);
const uint8_t MAC[6] = {0x00, 0xa0, 0xc9, 0x12, 0x34, 0x56};
const uint8_t PEER[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, PEER); }

nic_chip* make_i8255x() { return new i8255x_model(BDF); }
// The link is reported up once, at registration. Four transmit blocks; each receive
// frame descriptor gives the chip 1518 bytes (its size field).
constexpr unsigned i8255x_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
const nic_chip_kind i8255x_kind = {.name = "i82557b",
				   .make = make_i8255x,
				   .driver_name = "eepro100",
				   .tx_ring = 4,
				   .link_state = false,
				   .hostile = i8255x_hostile,
				   .counted = i8255x_hostile,
				   .rx_trailer = 0,
				   .rx_bounds = {rx_len_max(1518, 1518), rx_len_min(14, 14)}};
INSTANTIATE_TEST_SUITE_P(eepro100, nic_conformance, ::testing::Values(&i8255x_kind), nic_chip_kind_name);

struct eepro100_fixture : pci_nic_test<i8255x_model> {
	void SetUp() override {
		pci_nic_test::SetUp(); // the controller takes 32-bit addresses
		make_chip();
	}
	void make_chip(uint16_t device = 0x1229, unsigned eeprom_bits = 6, uint16_t phy = 0x0001) {
		make(BDF, device, eeprom_bits);
		model->set_mac(MAC);
		model->eeprom.words[6] = phy;
	}
	// Frames one at a time, each polled for as it comes: each is handed up whole, and the
	// unit, given each buffer back, runs on into it without a restart.
	void receive_one_by_one(unsigned count, uint8_t fill) {
		unsigned starts = model->ru_starts;
		for (unsigned i = 0; i < count; i++) {
			bytes in = frame(64 + i, uint8_t(fill + i));
			ASSERT_TRUE(model->receive(in)) << i;
			netdev_poll(netdev);
			auto got = received();
			ASSERT_EQ(got.size(), 1u) << i;
			EXPECT_EQ(got[0], in);
			EXPECT_EQ(model->rus, i8255x_model::RU_READY) << i;
		}
		EXPECT_EQ(model->ru_starts, starts);
	}
};

TEST_F(eepro100_fixture, probe_reads_address_from_either_eeprom_size) {
	for (unsigned bits : {6, 8}) { // 93C46 and 93C66, read with the measured address length
		SCOPED_TRACE(bits);
		make_chip(0x1229, bits);
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, MAC, 6), 0);
		EXPECT_TRUE(netdev_link_ok(netdev));
		remove();
	}
}

TEST_F(eepro100_fixture, qemu_ids_bind_by_their_names) {
	struct {
		uint16_t device;
		const char* name;
	} ids[] = {{0x1209, "82559er"}, {0x2449, "82562em"}, {0x1229, "eepro100"}};
	for (auto id : ids) {
		make_chip(id.device);
		ASSERT_EQ(probe(), 0);
		EXPECT_STREQ(pci->dev.driver_name, id.name);
		remove();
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
		make_chip(0x1229, 6, uint16_t(type << 8 | 1));
		model->phy_regs[0x17] = 0x0100;
		open();
		ASSERT_EQ(model->mdi_frames.size(), 2u);
		EXPECT_EQ(model->mdi_frames[0], 0x08000000u | 1u << 21 | 0x17u << 16);
		EXPECT_EQ(model->phy_regs[0x17], 0x0522);
		remove();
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

// Polled as frames come, the unit never runs out: each buffer handed up comes back
// linked after the end of the list, so the unit goes on into it without a restart.
TEST_F(eepro100_fixture, receive_unit_runs_on_while_buffers_come_back) {
	open();
	receive_one_by_one(12, 0x80);
}

// More frames than descriptors between two polls: the unit stops at the end of the
// list and takes nothing more until poll has the buffers back and restarts it there.
TEST_F(eepro100_fixture, receive_unit_that_ran_out_is_restarted) {
	open();
	for (unsigned round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		std::vector<bytes> in;
		for (unsigned i = 0; i < EEPRO100_NUM_RX; i++) {
			in.push_back(frame(70 + i, uint8_t(16 * round + i)));
			ASSERT_TRUE(model->receive(in.back())) << i;
		}
		EXPECT_FALSE(model->receive(frame(60, 0xff)));
		unsigned starts = model->ru_starts;
		netdev_poll(netdev);
		EXPECT_EQ(received(), in);
		EXPECT_EQ(model->ru_starts, starts + 1);
		EXPECT_EQ(model->rus, i8255x_model::RU_READY);
	}
}

// Every buffer handed up while none could be had: the list is built anew from nothing
// once memory is back, and the unit restarted on it, none of it linked from a buffer
// the stack was given (and has freed).
TEST_F(eepro100_fixture, receive_list_emptied_while_memory_ran_out_is_built_anew) {
	open();
	std::vector<bytes> in;
	for (unsigned i = 0; i < EEPRO100_NUM_RX; i++) {
		in.push_back(frame(70 + i, uint8_t(0x40 + i)));
		ASSERT_TRUE(model->receive(in.back())) << i;
	}
	{
		heap_hog hog;
		hog.take({2048, 256, 32});
		netdev_poll(netdev);
		EXPECT_EQ(received(), in);
	}
	unsigned starts = model->ru_starts;
	netdev_poll(netdev);
	EXPECT_EQ(model->ru_starts, starts + 1);
	receive_one_by_one(3 * EEPRO100_NUM_RX, 0x60);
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
		if (++reads == 3) {
			ASSERT_TRUE(model->receive(late));
		}
	};
	causes.may_stand_after_next_poll();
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

// The descriptor's size is the bound: a count past it is dropped, one at it taken.
TEST_F(eepro100_fixture, receive_count_is_bounded_by_the_descriptor_size) {
	open();
	bytes in = frame(60, 0x42);
	ASSERT_TRUE(model->receive(in, 0xa000, 1519));
	ASSERT_TRUE(model->receive(in, 0xa000, 1518));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].size(), 1518u);
	EXPECT_EQ(netdev->rx_stats.bad, 1u);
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

TEST_F(eepro100_fixture, irq_writes_the_mask_byte) {
	open();
	netdev_irq(netdev, 1);
	EXPECT_EQ(model->irq_mask, 0x0c);
	netdev_irq(netdev, 0);
	EXPECT_EQ(model->irq_mask, 0x01);
}

} // namespace
