// The legacy NIC wrapper with a fake old-style driver: one NIC at a time, failed probes
// that leave nothing behind, transmit padding and the poll hand-off.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "core/iobuf.h"
#include "core/malloc.h"
#include "drivers/net/legacy.h"
#include "net/netdevice.h"
#include "tests/platform/test_nic.h"

using namespace tarn;

namespace {

struct fake_bus_device {
	device dev{};
	void* drvdata = nullptr;
};

struct sent_frame {
	uint8_t dest[6];
	unsigned type;
	std::vector<uint8_t> payload;
};

// What the fake driver does and what it saw.
struct fake_driver_state {
	int probe_result = 1;
	uint8_t mac[6] = {0x52, 0x54, 0x00, 0x11, 0x22, 0x33};
	uint8_t irq_out = 0;
	std::vector<uint8_t> rx; // the next poll's frame; empty: none
	uint32_t rx_claimed = 0; // packetlen to report (0: rx.size())
	int rx_error = 0;        // what the next poll says it dropped
	unsigned polls = 0, disables = 0;
	std::vector<sent_frame> sent;
	std::vector<int> irqs;
} fake;

int fake_poll(legacy_nic* nic, int retrieve) {
	fake.polls++;
	nic->rx_error = fake.rx_error;
	fake.rx_error = 0;
	if (fake.rx.empty() || !retrieve)
		return !fake.rx.empty();
	memcpy(nic->packet, fake.rx.data(), fake.rx.size());
	nic->packetlen = fake.rx_claimed ? fake.rx_claimed : uint32_t(fake.rx.size());
	fake.rx.clear();
	return 1;
}

void fake_transmit(legacy_nic*, const uint8_t* dest, unsigned int type, unsigned int size, const uint8_t* data) {
	sent_frame f{};
	memcpy(f.dest, dest, 6);
	f.type = type;
	f.payload.assign(data, data + size);
	fake.sent.push_back(f);
}

void fake_irq(legacy_nic*, int action) { fake.irqs.push_back(action); }

const legacy_nic_operations fake_ops = {legacy_dummy_connect, fake_poll, fake_transmit, fake_irq};

int fake_probe(legacy_nic* nic, fake_bus_device*) {
	if (!fake.probe_result)
		return 0;
	memcpy(nic->node_addr, fake.mac, 6);
	nic->irqno = fake.irq_out;
	nic->nic_op = &fake_ops;
	return 1;
}

void fake_disable(legacy_nic*, fake_bus_device*) { fake.disables++; }
void fake_set(fake_bus_device* hw, void* netdev) { hw->drvdata = netdev; }
void* fake_get(fake_bus_device* hw) { return hw->drvdata; }

constexpr const legacy_driver* fake_legacy =
	&legacy_driver_for<fake_bus_device, fake_set, fake_get, fake_probe, fake_disable>;

struct LegacyTest : testing::Test {
	fake_bus_device a, b;
	std::vector<fake_bus_device*> probed;

	void SetUp() override { fake = fake_driver_state{}; }
	int probe(fake_bus_device* hw) {
		int rc = legacy_probe(hw, &hw->dev, fake_legacy);
		if (rc == 0)
			probed.push_back(hw);
		return rc;
	}
	void remove(fake_bus_device* hw) {
		legacy_remove(hw, fake_legacy);
		std::erase(probed, hw);
	}
	net_device* netdev(fake_bus_device* hw) { return static_cast<net_device*>(hw->drvdata); }
	void TearDown() override {
		while (!probed.empty())
			remove(probed.back());
		EXPECT_TRUE(list_empty(&net_devices));
		EXPECT_EQ(heap_check(), 0);
	}
};

TEST_F(LegacyTest, OneNicAtATime) {
	a.dev.desc.irq = 5;
	fake.irq_out = 9;
	ASSERT_EQ(probe(&a), 0);
	net_device* nd = netdev(&a);
	ASSERT_NE(nd, nullptr);
	EXPECT_EQ(memcmp(nd->hw_addr, fake.mac, 6), 0);
	EXPECT_EQ(nd->dev, &a.dev);
	EXPECT_EQ(a.dev.desc.irq, 9u);   // the driver's interrupt line goes back to the device
	EXPECT_TRUE(netdev_link_ok(nd)); // up at once: the old interface has no link state

	// A second card stays unclaimed and untouched while the first is registered.
	fake.mac[5] = 0x44;
	EXPECT_EQ(probe(&b), LEGACY_EBUSY);
	EXPECT_EQ(b.drvdata, nullptr);

	remove(&a);
	EXPECT_EQ(fake.disables, 1u);
	EXPECT_EQ(probe(&b), 0);
	EXPECT_EQ(netdev(&b)->hw_addr[5], 0x44);
}

TEST_F(LegacyTest, FailedProbesLeaveNothingBehind) {
	size_t used = heap_statistics.used_bytes;
	fake.probe_result = 0;
	EXPECT_EQ(probe(&a), LEGACY_ENODEV);
	EXPECT_EQ(a.drvdata, nullptr);
	EXPECT_EQ(fake.disables, 0u);
	EXPECT_EQ(heap_statistics.used_bytes, used);

	// A refused registration (another device has the address) disables the chip again.
	test_nic* twin = test_nic_alloc(fake.mac);
	ASSERT_EQ(test_nic_register(twin), 0);
	used = heap_statistics.used_bytes;
	fake.probe_result = 1;
	EXPECT_EQ(probe(&a), NETDEV_EEXIST);
	EXPECT_EQ(a.drvdata, nullptr);
	EXPECT_EQ(fake.disables, 1u);
	EXPECT_EQ(heap_statistics.used_bytes, used);
	test_nic_remove(twin);

	// Neither failure left the wrapper marked busy.
	EXPECT_EQ(probe(&b), 0);
}

TEST_F(LegacyTest, TransmitPadsAndSplitsTheHeader) {
	ASSERT_EQ(probe(&a), 0);
	net_device* nd = netdev(&a);
	ASSERT_EQ(netdev_open(nd), 0);
	const uint8_t frame[20] = {1, 2, 3, 4, 5, 6, 0x52, 0x54, 0, 0x11, 0x22, 0x33, 0x08, 0x06, 9, 9, 9, 9, 9, 9};
	io_buffer* iobuf = alloc_iob(sizeof(frame));
	memcpy(iob_put(iobuf, sizeof(frame)), frame, sizeof(frame));
	EXPECT_EQ(netdev_tx(nd, iobuf), 0);
	ASSERT_EQ(fake.sent.size(), 1u);
	const sent_frame& f = fake.sent[0];
	EXPECT_EQ(memcmp(f.dest, frame, 6), 0);
	EXPECT_EQ(f.type, 0x0806u);
	ASSERT_EQ(f.payload.size(), 46u);
	EXPECT_EQ(f.payload[5], 9);
	EXPECT_EQ(f.payload[6], 0); // padding is zeros
	EXPECT_EQ(f.payload[45], 0);
	EXPECT_TRUE(list_empty(&nd->tx_queue)); // completed at once
	netdev_close(nd);
}

TEST_F(LegacyTest, PollHandsUpWhatTheDriverReceived) {
	ASSERT_EQ(probe(&a), 0);
	net_device* nd = netdev(&a);
	ASSERT_EQ(netdev_open(nd), 0);
	size_t used = heap_statistics.used_bytes;

	netdev_poll(nd); // nothing arrived: the receive buffer is given back
	EXPECT_EQ(fake.polls, 1u);
	EXPECT_EQ(heap_statistics.used_bytes, used);
	EXPECT_EQ(netdev_rx_dequeue(nd), nullptr);

	std::vector<uint8_t> rx(1514, 0xab);
	memcpy(rx.data(), fake.mac, 6);
	fake.rx = rx;
	netdev_poll(nd);
	io_buffer* got = netdev_rx_dequeue(nd);
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(iob_len(got), 1514u);
	EXPECT_EQ(static_cast<uint8_t*>(got->data)[1513], 0xab);
	free_iob(got);

	// A length past the buffer is not believed.
	fake.rx = std::vector<uint8_t>(64, 1);
	fake.rx_claimed = 1515;
	netdev_poll(nd);
	EXPECT_EQ(netdev_rx_dequeue(nd), nullptr);
	EXPECT_EQ(heap_statistics.used_bytes, used);

	// A frame the driver dropped is counted as a receive error.
	fake.rx_error = LEGACY_ENODEV;
	netdev_poll(nd);
	EXPECT_EQ(nd->rx_stats.bad, 1u);
	EXPECT_EQ(nd->rx_stats.errors[0].rc, LEGACY_ENODEV);
	EXPECT_EQ(heap_statistics.used_bytes, used);

	netdev_irq(nd, 1);
	netdev_irq(nd, 0);
	EXPECT_EQ(fake.irqs, (std::vector<int>{LEGACY_IRQ_ENABLE, LEGACY_IRQ_DISABLE}));
	netdev_close(nd);
}

} // namespace
