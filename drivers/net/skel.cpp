// The skeleton driver: the shape of a native NIC driver with no hardware behind it. Its
// reset is not implemented, so every probe fails and leaves nothing bound.
#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace tarn {

struct skel_nic {
	io_window regs;
};

constexpr unsigned SKEL_OBJECT = error_object(driver_object::skel);
constexpr int SKEL_ENOMEM = make_error(ENOMEM, SKEL_OBJECT);
constexpr int SKEL_ENODEV = make_error(ENODEV, SKEL_OBJECT);
constexpr int SKEL_ENOTSUP = make_error(ENOTSUP, SKEL_OBJECT);

static int skel_reset(net_device*) { return SKEL_ENOTSUP; }

static int skel_open(net_device*) { return SKEL_ENOTSUP; }
static void skel_close(net_device*) {}
static int skel_transmit(net_device*, io_buffer*) { return SKEL_ENOTSUP; }
static void skel_poll(net_device*) {}
static void skel_irq(net_device*, int) {}

static const net_device_operations skel_operations = {
	.open = skel_open,
	.close = skel_close,
	.transmit = skel_transmit,
	.poll = skel_poll,
	.irq = skel_irq,
};

static int skel_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(skel_nic));
	if (!netdev)
		return SKEL_ENOMEM;
	netdev->op = &skel_operations;
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	skel_nic* nic = netdev_priv<skel_nic>(netdev);
	adjust_pci_device(pci);

	int rc = SKEL_ENODEV;
	if (!pci->membase)
		goto err;
	// A real chip would size its window from the BAR that holds its registers.
	nic->regs = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	rc = skel_reset(netdev);
	if (rc != 0)
		goto err;
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_register;
	netdev_link_err(netdev, SKEL_ENOTSUP);
	return 0;

err_register:
	skel_reset(netdev);
err:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void skel_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	unregister_netdev(netdev);
	skel_reset(netdev);
	netdev_release(netdev, pci, pci_set_drvdata);
}

static const pci_device_id skel_nics[] = {
	{.name = "skel", .vendor = 0x5ce1, .device = 0x5ce1, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_SKELETON)
skel_driver = {
	.ids = skel_nics,
	.id_count = TARN_ARRAY_SIZE(skel_nics),
	.probe = skel_probe,
	.remove = skel_remove,
};

} // namespace tarn
