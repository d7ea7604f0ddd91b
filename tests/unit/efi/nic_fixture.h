#pragma once
// What the firmware-NIC driver tests share: emptying a device's receive queue and
// looking for a counted error.
#include "tests/unit/net/net_test.h"

namespace tarn {

// Frees every frame the device received; returns how many there were.
inline size_t efi_nic_drain(net_device* nd) {
	size_t n = 0;
	while (io_buffer* iob = netdev_rx_dequeue(nd)) {
		free_iob(iob);
		n++;
	}
	return n;
}

// Whether an error of that code was counted.
inline bool efi_nic_counted(const net_device_stats& s, unsigned code) {
	for (auto& e : s.errors) {
		if (error_code_of(e.rc) == code && e.count)
			return true;
	}
	return false;
}

} // namespace tarn
