// The host tests' network device (see test_nic.h).
#include "tests/platform/test_nic.h"
#include "libc/string.h"
#include "net/ethernet.h"

namespace tarn {

static test_nic* nic_of(net_device* netdev) { return static_cast<test_nic*>(netdev->priv); }

static int test_nic_open(net_device* netdev) {
	test_nic* nic = nic_of(netdev);
	// Counted before the scripted result is looked at, so failed opens count too.
	nic->opens++;
	if (nic->open_rc)
		return nic->open_rc;
	nic->inflight = 0;
	if (nic->link_up_on_open)
		netdev_link_up(netdev);
	return 0;
}

static void test_nic_close(net_device* netdev) {
	test_nic* nic = nic_of(netdev);
	nic->closes++;
	nic->inflight = 0; // the stack cancels whatever is still queued
}

static int test_nic_transmit(net_device* netdev, io_buffer* iobuf) {
	test_nic* nic = nic_of(netdev);
	// Checked before recording, so a refused frame does not show up in `sent`.
	if (nic->transmit_rc)
		return nic->transmit_rc;
	// With ring_size 2 and two buffers in flight, a third is deferred and left out of `sent`; it
	// is recorded only if the stack transmits it again.
	if (nic->ring_size && nic->inflight >= nic->ring_size) {
		netdev_tx_defer(netdev, iobuf);
		return 0;
	}
	auto* data = static_cast<const uint8_t*>(iobuf->data);
	nic->sent.emplace_back(data, data + iob_len(iobuf));
	if (nic->auto_complete) {
		netdev_tx_complete(netdev, iobuf);
	} else {
		nic->inflight++;
	}
	return 0;
}

static void test_nic_poll(net_device* netdev) {
	test_nic* nic = nic_of(netdev);
	nic->polls++;
	while (!nic->rx_pending.empty()) {
		// Moved out and popped before delivery, so the loop holds no reference into the queue
		// while the stack runs.
		std::vector<uint8_t> frame = std::move(nic->rx_pending.front());
		nic->rx_pending.pop_front();
		io_buffer* iobuf = alloc_iob(frame.size());
		if (!iobuf) {
			netdev_rx_err(netdev, nullptr, NETDEV_ENOBUFS);
			// This frame is lost and counted as a receive error; the ones behind it are still
			// tried.
			continue;
		}
		memcpy(iob_put(iobuf, frame.size()), frame.data(), frame.size());
		netdev_rx(netdev, iobuf);
	}
}

static void test_nic_irq(net_device* netdev, int enable) { nic_of(netdev)->irq_calls.push_back(enable); }

static const net_device_operations test_nic_operations = {
	test_nic_open, test_nic_close, test_nic_transmit, test_nic_poll, test_nic_irq,
};

test_nic* test_nic_alloc(const uint8_t hw_addr[6]) {
	net_device* netdev = alloc_ethernet_netdev(0);
	if (!netdev)
		return nullptr;
	// Allocated apart from the netdev (private size 0), because its containers need their
	// constructors and destructor run.
	auto* nic = new test_nic;
	nic->netdev = netdev;
	netdev->priv = nic;
	netdev->op = &test_nic_operations;
	netdev->dev = &nic->dev;
	memcpy(netdev->hw_addr, hw_addr, ETH_ALEN);
	strcpy(nic->dev.name, "test");
	nic->dev.driver_name = "test_nic";
	INIT_LIST_HEAD(&nic->dev.siblings);
	INIT_LIST_HEAD(&nic->dev.children);
	return nic;
}

int test_nic_register(test_nic* nic) { return register_netdev(nic->netdev); }

void test_nic_remove(test_nic* nic) {
	net_device* netdev = nic->netdev;
	// An empty list link means the device is not registered, so a nic that never got that far can
	// be removed too.
	if (!list_empty(&netdev->list))
		unregister_netdev(netdev);
	netdev_nullify(netdev);
	// Another holder may keep the netdev alive past the put, so its pointers into the nic are
	// cleared before the delete.
	netdev->priv = nullptr;
	netdev->dev = nullptr;
	netdev_put(netdev);
	delete nic;
}

void test_nic_inject(test_nic* nic, const void* frame, size_t len) {
	auto* bytes = static_cast<const uint8_t*>(frame);
	nic->rx_pending.emplace_back(bytes, bytes + len);
}

void test_nic_complete(test_nic* nic, int rc) {
	// Lowered before the completion, so a transmit started from inside it finds the ring slot
	// free. The test keeps the unsigned count from wrapping below 0.
	if (nic->inflight)
		nic->inflight--;
	netdev_tx_complete_next_err(nic->netdev, rc);
}

} // namespace tarn
