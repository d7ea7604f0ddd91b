/*
 * Runs an old-style NIC driver underneath the network device interface. The probe ties one static
 * NIC record to a newly allocated net device, and from then on the transmit, poll and irq
 * callbacks recover that record from the device's private pointer and forward to the driver's
 * operations. Frames move synchronously through fields of the record: transmit completes its
 * buffer before it returns, and a poll lends the driver one buffer and hands up at most one frame.
 * A flag set at the end of a successful probe and cleared by remove keeps a second NIC from
 * claiming the shared record.
 */
#include "drivers/net/legacy.h"
#include "core/console.h"
#include "core/iobuf.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// The old interface has room for one NIC: its record is a single static object.
static legacy_nic legacy_nic_record;
static bool legacy_registered;

int legacy_dummy_connect(legacy_nic*) { return 1; }

// The old driver runs from its probe on: there is nothing to open or close.
static int legacy_open(net_device*) { return 0; }
static void legacy_close(net_device*) {}

static int legacy_transmit(net_device* netdev, io_buffer* iobuf) {
	legacy_nic* nic = netdev_priv<legacy_nic>(netdev);
	// Padding comes before the header is pulled, so the 60-byte minimum covers the whole frame and
	// the payload passed on is at least 46 bytes. Bytes 08 00 at offset 12 give type 0x0800.
	iob_pad(iobuf, ETH_ZLEN);
	const uint8_t* frame = static_cast<const uint8_t*>(iobuf->data);
	unsigned int type = (unsigned(frame[12]) << 8) | frame[13];
	iob_pull(iobuf, ETH_HLEN);
	nic->nic_op->transmit(nic, frame, type, static_cast<unsigned int>(iob_len(iobuf)),
			      static_cast<const uint8_t*>(iobuf->data));
	int rc = nic->tx_error;
	nic->tx_error = 0;
	netdev_tx_complete_err(netdev, iobuf, rc);
	return 0;
}

static void legacy_poll(net_device* netdev) {
	legacy_nic* nic = netdev_priv<legacy_nic>(netdev);
	io_buffer* iobuf = alloc_iob(LEGACY_PACKET_LEN);
	if (!iobuf)
		return;
	nic->packet = static_cast<uint8_t*>(iobuf->data);
	nic->packetlen = 0;
	int got = nic->nic_op->poll(nic, 1);
	nic->packet = nullptr;
	if (nic->rx_error) {
		// No buffer goes with the error, so this one is still owned here and is either freed or
		// delivered below.
		netdev_rx_err(netdev, nullptr, nic->rx_error);
		nic->rx_error = 0;
	}
	// A driver claiming more than the buffer holds is not believed.
	if (!got || nic->packetlen > LEGACY_PACKET_LEN) {
		free_iob(iobuf);
		return;
	}
	iob_put(iobuf, nic->packetlen);
	netdev_rx(netdev, iobuf);
}

static void legacy_irq(net_device* netdev, int enable) {
	legacy_nic* nic = netdev_priv<legacy_nic>(netdev);
	nic->nic_op->irq(nic, enable ? LEGACY_IRQ_ENABLE : LEGACY_IRQ_DISABLE);
}

static const net_device_operations legacy_operations = {
	.open = legacy_open,
	.close = legacy_close,
	.transmit = legacy_transmit,
	.poll = legacy_poll,
	.irq = legacy_irq,
};

int legacy_probe(void* hwdev, device* dev, const legacy_driver* driver) {
	if (legacy_registered)
		return LEGACY_EBUSY;
	net_device* netdev = alloc_ethernet_netdev(0);
	if (!netdev)
		return LEGACY_ENOMEM;
	legacy_nic* nic = &legacy_nic_record;
	memset(nic, 0, sizeof(*nic));
	netdev->op = &legacy_operations;
	netdev->priv = nic;
	driver->set_drvdata(hwdev, netdev);
	netdev->dev = dev;
	nic->node_addr = netdev->hw_addr;
	nic->irqno = static_cast<uint8_t>(dev->desc.irq);

	int rc = LEGACY_ENODEV;
	if (!driver->probe(nic, hwdev))
		goto err;
	// The driver's probe may have changed irqno, so it is copied back before registration.
	dev->desc.irq = nic->irqno;
	rc = register_netdev(netdev);
	if (rc != 0) {
		driver->disable(nic, hwdev);
		goto err;
	}
	// The old interface has no link state.
	netdev_link_up(netdev);
	printf("WARNING: Using legacy NIC wrapper on %s\n", netdev->ll_protocol->ntoa(netdev->ll_addr));
	legacy_registered = true;
	return 0;

err:
	netdev_release(netdev, hwdev, driver->set_drvdata);
	return rc;
}

void legacy_remove(void* hwdev, const legacy_driver* driver) {
	auto* netdev = static_cast<net_device*>(driver->get_drvdata(hwdev));
	unregister_netdev(netdev);
	driver->disable(netdev_priv<legacy_nic>(netdev), hwdev);
	netdev_release(netdev, hwdev, driver->set_drvdata);
	legacy_registered = false;
}

} // namespace tarn
