#pragma once
// A network device for host tests: it records every transmitted frame, delivers frames
// the test injects on its next poll, and completes, defers or fails transmits as the
// test asks. Host-only; include host headers before this one.
#include <deque>
#include <vector>
#include "core/device.h"
#include "net/netdevice.h"

namespace tarn {

struct test_nic {
	net_device* netdev = nullptr;
	device dev{};
	// Every frame the driver accepted, in order, as it would leave on the wire.
	std::vector<std::vector<uint8_t>> sent;
	// Delivered by the next poll, oldest first.
	std::deque<std::vector<uint8_t>> rx_pending;

	int open_rc = 0; // result of the next opens
	bool link_up_on_open = true;
	bool auto_complete = true; // complete each buffer from inside transmit
	int transmit_rc = 0;       // a nonzero value fails transmits with it
	unsigned ring_size = 0;    // buffers in flight before deferring; 0: unlimited
	unsigned inflight = 0;

	unsigned opens = 0, closes = 0, polls = 0;
	std::vector<int> irq_calls;
};

// Allocates an Ethernet device (not yet registered) with the given hardware address.
test_nic* test_nic_alloc(const uint8_t hw_addr[6]);
int test_nic_register(test_nic* nic);
// Unregisters (when registered), detaches and drops the driver's reference.
void test_nic_remove(test_nic* nic);
void test_nic_inject(test_nic* nic, const void* frame, size_t len);
inline void test_nic_inject(test_nic* nic, const std::vector<uint8_t>& frame) {
	test_nic_inject(nic, frame.data(), frame.size());
}
// Completes the oldest buffer in flight with rc.
void test_nic_complete(test_nic* nic, int rc = 0);

} // namespace tarn
