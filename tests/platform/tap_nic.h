#pragma once
// A network device over a Linux TAP device, for wire tests: Tarn's stack in the host
// build exchanges real frames with the kernel of the namespace the tap lives in.
// Host-only. The tap is opened by name when the device opens, in the network namespace
// the calling thread is in at that moment.
#include "core/device.h"
#include "net/netdevice.h"

namespace tarn {

struct tap_nic {
	net_device* netdev;
	device dev;
	char ifname[16];
	int fd;
};

// Allocates and registers an Ethernet device for the tap `ifname`; none on failure.
tap_nic* tap_nic_create(const char* ifname, const uint8_t hw_addr[6]);
// Unregisters, detaches and drops the device.
void tap_nic_remove(tap_nic* tap);

constexpr unsigned TAP_NIC_OBJECT = error_object(ERRCLASS_DRIVER, 0xf0);
constexpr int TAP_NIC_ENODEV = make_error(ENODEV, TAP_NIC_OBJECT);
constexpr int TAP_NIC_EIO = make_error(EIO, TAP_NIC_OBJECT);
constexpr int TAP_NIC_ENOMEM = make_error(ENOMEM, TAP_NIC_OBJECT);

} // namespace tarn
