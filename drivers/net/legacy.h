#pragma once
// The wrapper that turns an old-style NIC driver into a network device. Such a driver
// keeps one static NIC record, fills one receive buffer per poll and transmits from a
// destination, a type and a payload; only one of them can be registered at a time.
#include "core/device.h"
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

struct legacy_nic;

struct legacy_nic_operations {
	int (*connect)(legacy_nic* nic); // never called; drivers install legacy_dummy_connect
	// Nonzero when a frame was received into `packet` with its length in `packetlen`.
	int (*poll)(legacy_nic* nic, int retrieve);
	void (*transmit)(legacy_nic* nic, const uint8_t* dest, unsigned int type, unsigned int size,
			 const uint8_t* data);
	void (*irq)(legacy_nic* nic, int action);
};

// Actions of the irq operation.
constexpr int LEGACY_IRQ_DISABLE = 0;
constexpr int LEGACY_IRQ_ENABLE = 1;
constexpr int LEGACY_IRQ_FORCE = 2;

// The receive buffer a poll may fill: the largest Ethernet frame without its FCS.
constexpr size_t LEGACY_PACKET_LEN = 1514;

struct legacy_nic {
	const legacy_nic_operations* nic_op;
	int flags;          // not used by the wrapper
	uint8_t* node_addr; // the net device's hardware address; the probe writes the MAC here
	uint8_t* packet;    // LEGACY_PACKET_LEN bytes, valid during poll only
	uint32_t packetlen;
	uint32_t ioaddr;
	uint8_t irqno;
	// Set by poll when it dropped what the chip received: the error to count against
	// the device's receive statistics.
	int rx_error;
	// Set by transmit when it dropped the frame: the error it completes with (the old
	// interface itself has no way to report one).
	int tx_error;
	void* priv_data;
};

int legacy_dummy_connect(legacy_nic* nic);

// What a bus entry hands the wrapper: how to reach its device record and the driver's
// probe (nonzero = found and initialised) and disable routines.
struct legacy_driver {
	void (*set_drvdata)(void* hwdev, void* netdev);
	void* (*get_drvdata)(void* hwdev);
	int (*probe)(legacy_nic* nic, void* hwdev);
	void (*disable)(legacy_nic* nic, void* hwdev);
};

// A legacy_driver for bus device type `Bus`, without casts at the driver.
template <typename Bus, void (*SetDrvdata)(Bus*, void*), void* (*GetDrvdata)(Bus*), int (*Probe)(legacy_nic*, Bus*),
	  void (*Disable)(legacy_nic*, Bus*)>
inline constexpr legacy_driver legacy_driver_for = {
	.set_drvdata = [](void* hw, void* netdev) { SetDrvdata(static_cast<Bus*>(hw), netdev); },
	.get_drvdata = [](void* hw) { return GetDrvdata(static_cast<Bus*>(hw)); },
	.probe = [](legacy_nic* nic, void* hw) { return Probe(nic, static_cast<Bus*>(hw)); },
	.disable = [](legacy_nic* nic, void* hw) { Disable(nic, static_cast<Bus*>(hw)); },
};

constexpr unsigned LEGACY_OBJECT = error_object(driver_object::legacy);
constexpr int LEGACY_EBUSY = make_error(EBUSY, LEGACY_OBJECT);
constexpr int LEGACY_ENOMEM = make_error(ENOMEM, LEGACY_OBJECT);
constexpr int LEGACY_ENODEV = make_error(ENODEV, LEGACY_OBJECT);
static_assert(LEGACY_EBUSY == -0x0a254090 && LEGACY_ENOMEM == -0x31254089 && LEGACY_ENODEV == -0x2c254087);

// 0, or LEGACY_EBUSY while another old-style NIC is registered, LEGACY_ENOMEM,
// LEGACY_ENODEV when the probe finds nothing, or the registration's error. A failure
// leaves no net device behind and the bus device without driver data.
int legacy_probe(void* hwdev, device* dev, const legacy_driver* driver);
void legacy_remove(void* hwdev, const legacy_driver* driver);

} // namespace tarn
