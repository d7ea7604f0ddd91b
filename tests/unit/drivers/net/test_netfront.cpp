// The Xen network front end against the Xen model's back end, through the platform
// device and the Xen bus as a guest finds it.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>
#include "tests/platform/nic_fixture.h"
#include "tests/platform/xen_model.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/xen/xen.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr int code_of(int rc) { return (-rc) >> 24; }

// The back end as a NIC: its wire, its receive path and its faults.
struct netfront_chip : nic_chip {
	xen_model xen;
	pci_device_holder platform{0x0300};
	netfront_chip() : nic_chip(0x0300) { xen.wire = &sent; }
	void set_mac(const uint8_t* m) override {
		char text[18];
		snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
		xen.keys[xen.fe + "/mac"] = text;
	}
	void set_link(bool) override {}
	bool receive(const bytes& frame) override { return xen.receive(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override {
		switch (fault) {
		case RX_LONGER_THAN_BUFFER:
			return xen.receive(frame, 100, 4000);
		case RX_ERROR_STATUS:
			return xen.receive(frame, 0, -1);
		case RX_UNKNOWN_BUFFER:
			return xen.receive(frame, 0, -1000, 31);
		default:
			return false;
		}
	}
	// RX_BUFFER: the response names that id. The front end numbers its 32 receive
	// requests 0 to 31: one of those is used when its request comes up; any other id
	// names the next request's buffer.
	static constexpr unsigned RX_IDS = 32;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		if (field == RX_LENGTH)
			return xen.receive(frame, 0, int(value));
		if (field != RX_BUFFER)
			return false;
		if (value >= RX_IDS)
			return xen.receive(frame, 0, -1000, int(value));
		return xen.rx_posted() && xen.rx_request_id(0) == value && xen.receive(frame);
	}
	void hold_tx(bool hold) override {
		xen.hold_tx = hold;
		if (!hold)
			xen.serve_tx();
	}
	unsigned resets() const override { return xen.backend_resets + 1; }
	// No cause: the front end binds no upcall to its event channel and takes its work
	// from the rings' producer indices; the back end here notifies only the store's port.
	uint32_t causes_standing() const override { return 0; }
};

int netfront_bus_probe(nic_chip* chip, net_device** netdev) {
	auto* c = static_cast<netfront_chip*>(chip);
	pci_device* pci = &c->platform.pci;
	int rc = pci_bus_probe(pci);
	if (rc != 0)
		return rc;
	if (list_empty(&pci->dev.children)) {
		pci_remove(pci);
		return -1;
	}
	*netdev = static_cast<net_device*>(list_first_entry(&pci->dev.children, xen_device, dev.siblings)->priv);
	return 0;
}
void netfront_bus_remove(nic_chip* chip, net_device*) { pci_remove(&static_cast<netfront_chip*>(chip)->platform.pci); }

const nic_chip_kind netfront_kind = {
	.name = "netfront",
	.make = []() -> nic_chip* { return new netfront_chip; },
	.driver_name = "netfront",
	.tx_ring = 16,
	.link_state = false,
	.hostile = RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS | RX_UNKNOWN_BUFFER,
	.counted = RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS | RX_UNKNOWN_BUFFER,
	.rx_trailer = 0,
	.bus_probe = netfront_bus_probe,
	.bus_remove = netfront_bus_remove,
	// A frame within the page granted to the back end; 32 receive ids.
	.rx_bounds = {rx_len_max(4096, 4096), rx_buffer_max(31, 60)},
};

} // namespace

namespace tarn::test {
INSTANTIATE_TEST_SUITE_P(netfront, nic_conformance, ::testing::Values(&netfront_kind), nic_chip_kind_name);
}

namespace {

struct NetfrontTest : pci_nic_test<netfront_chip> {
	void SetUp() override {
		pci_nic_test::SetUp();
		hypervisor_faults = 0;
		make();
	}
	int bus_probe(net_device** found) override { return netfront_bus_probe(model.get(), found); }
	void bus_remove(net_device* nd) override { netfront_bus_remove(model.get(), nd); }
	xen_model& xen() { return model->xen; }
	void TearDown() override {
		pci_nic_test::TearDown();
		EXPECT_EQ(hypervisor_faults, 0u);
	}
	unsigned rx_responses() { return xen().rx_rsp; }
};

TEST_F(NetfrontTest, open_posts_eighteen_buffers_and_replaces_each_frame) {
	open();
	EXPECT_EQ(xen().keys["device/vif/0/state"], "4");
	EXPECT_EQ(xen().keys["device/vif/0/event-channel"], std::to_string(xen_model::VIF_PORT));
	EXPECT_EQ(xen().keys["device/vif/0/request-rx-copy"], "1");
	EXPECT_EQ(xen().keys["device/vif/0/feature-rx-notify"], "1");
	EXPECT_EQ(xen().rx_posted(), 18u);
	EXPECT_TRUE(netdev_link_ok(netdev));
	ASSERT_TRUE(xen().receive(bytes(60, 1)));
	ASSERT_TRUE(xen().receive(bytes(60, 2)));
	EXPECT_EQ(xen().rx_posted(), 16u);
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 2u);
	EXPECT_EQ(xen().rx_posted(), 18u);
	netdev_close(netdev);
	for (const char* key : {"tx-ring-ref", "rx-ring-ref", "event-channel", "request-rx-copy",
				"feature-no-csum-offload", "feature-rx-notify"})
		EXPECT_EQ(xen().keys.count(std::string("device/vif/0/") + key), 0u) << key;
}

TEST_F(NetfrontTest, a_back_end_in_init_wait_is_not_cycled) {
	open();
	EXPECT_EQ(xen().backend_resets, 0u);
	netdev_close(netdev);
	EXPECT_EQ(xen().backend_resets, 1u) << "close resets a connected back end";
	xen().keys[xen().be + "/state"] = "4";
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(xen().backend_resets, 2u) << "a connected back end goes through Closed first";
}

TEST_F(NetfrontTest, a_frame_keeps_the_offset_the_back_end_wrote_it_at) {
	open();
	bytes frame(60);
	for (size_t i = 0; i < frame.size(); i++)
		frame[i] = uint8_t(i);
	ASSERT_TRUE(xen().receive(frame, 10));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame);
}

TEST_F(NetfrontTest, a_back_end_that_never_connects_fails_open_in_five_seconds) {
	xen().never_connect = true;
	ASSERT_EQ(probe(), 0);
	size_t before = heap_statistics.used_bytes;
	unsigned long start = currticks();
	int rc = netdev_open(netdev);
	EXPECT_EQ(code_of(rc), int(ETIMEDOUT));
	EXPECT_GE(currticks() - start, 5 * TICKS_PER_SEC);
	EXPECT_LT(currticks() - start, 7 * TICKS_PER_SEC);
	for (const char* key : {"tx-ring-ref", "rx-ring-ref", "event-channel", "request-rx-copy",
				"feature-no-csum-offload", "feature-rx-notify"})
		EXPECT_EQ(xen().keys.count(std::string("device/vif/0/") + key), 0u) << key;
	EXPECT_EQ(heap_statistics.used_bytes, before) << "both ring pages freed";
}

TEST_F(NetfrontTest, responses_are_taken_only_for_requests_in_flight) {
	open();
	// A transmit response for an id never sent, then more responses than requests.
	ASSERT_EQ(netdev_tx(netdev, iob_of(bytes(60, 7))), 0);
	xen().hold_tx = true;
	ASSERT_EQ(netdev_tx(netdev, iob_of(bytes(60, 8))), 0);
	xen().hold_tx = false;
	xen().serve_tx(0, 15);
	netdev_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	EXPECT_FALSE(list_empty(&netdev->tx_queue)) << "the frame whose id was not answered is still out";

	// A receive response producer far ahead of what was posted.
	ASSERT_TRUE(xen().receive(bytes(60, 9)));
	uint8_t* rx = nullptr;
	{
		auto it = xen().keys.find("device/vif/0/rx-ring-ref");
		bool ok;
		rx = xen().grant_page(uint32_t(std::stoul(it->second)), &ok);
	}
	*reinterpret_cast<uint32_t*>(rx + 8) += 1000;
	netdev_poll(netdev);
	auto got = received();
	EXPECT_LE(got.size(), 18u);
	EXPECT_EQ(xen().faults, 0u);
	*reinterpret_cast<uint32_t*>(rx + 8) -= 1000;
}

TEST_F(NetfrontTest, the_back_end_is_woken_only_when_it_asked) {
	open();
	xen().ask_for_events = false;
	unsigned events = xen().events_to_backend;
	ASSERT_EQ(netdev_tx(netdev, iob_of(bytes(60, 1))), 0); // its event still at the first request
	ASSERT_EQ(netdev_tx(netdev, iob_of(bytes(60, 2))), 0);
	EXPECT_EQ(xen().events_to_backend, events + 1);
	netdev_poll(netdev);
}

} // namespace
