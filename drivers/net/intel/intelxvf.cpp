// Intel 10 GbE virtual-function driver (82599, X540, X550, X552 SR-IOV functions): the
// gigabit driver's rings on the VF's own small register set, with its address, frame
// length and queues agreed with the physical function's driver over the mailbox.
#include "core/iobuf.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/io.h"
#include "drivers/net/intel/gigabit.h"
#include "drivers/net/intel/vf_mbox.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t INTELXVF_CTRL = 0x0000;
constexpr uint32_t INTELXVF_CTRL_RST = 1u << 26;
constexpr uint32_t INTELXVF_LINKS = 0x0010;
constexpr uint32_t INTELXVF_LINKS_UP = 1u << 30;

constexpr uint32_t INTELXVF_EICR = 0x0100;
constexpr uint32_t INTELXVF_EIMS = 0x0108;
constexpr uint32_t INTELXVF_EIMC = 0x010c;
constexpr uint32_t INTELXVF_EIRQ_RX0 = 1u << 0;
constexpr uint32_t INTELXVF_EIRQ_TX0 = 1u << 1;
constexpr uint32_t INTELXVF_EIRQ_MBOX = 1u << 2;
constexpr uint32_t INTELXVF_EIRQ_ENABLED = INTELXVF_EIRQ_RX0 | INTELXVF_EIRQ_TX0 | INTELXVF_EIRQ_MBOX;

// Receive queue 0 to vector 0, transmit queue 0 to vector 1, the mailbox to vector 2.
constexpr uint32_t INTELXVF_IVAR = 0x0120;
constexpr uint32_t INTELXVF_IVAR_VALUE = (1u << 7) | (1u << 8) | (1u << 15);
constexpr uint32_t INTELXVF_IVARM = 0x0140;
constexpr uint32_t INTELXVF_IVARM_VALUE = 2u | (1u << 7);
static_assert(INTELXVF_IVAR_VALUE == 0x8180 && INTELXVF_IVARM_VALUE == 0x82);

constexpr uint32_t INTELXVF_MBMEM = 0x0200;
constexpr uint32_t INTELXVF_MBCTRL = 0x02fc;
constexpr uint32_t INTELXVF_PSRTYPE = 0x0300;

// Queue n's register groups; the gigabit layout within each.
constexpr uint32_t INTELXVF_RD = 0x1000;
constexpr uint32_t INTELXVF_TD = 0x2000;
constexpr uint32_t INTELXVF_QUEUE_STRIDE = 0x40;
constexpr unsigned INTELXVF_QUEUES = 8;

constexpr uint32_t INTELXVF_DCA_RXCTRL = INTELXVF_RD + 0x0c;
constexpr uint32_t INTELXVF_DCA_RXCTRL_BIT12 = 1u << 12; // cleared as the bring-up asks
constexpr uint32_t INTELXVF_SRRCTL = INTELXVF_RD + 0x14;
// Kept: the bits outside the buffer sizes, descriptor type and drop enable.
constexpr uint32_t INTELXVF_SRRCTL_MASK = 0xf1fff0e0;
constexpr uint32_t INTELXVF_SRRCTL_BSIZE_2K = 2;       // packet buffer, KiB
constexpr uint32_t INTELXVF_SRRCTL_BSIZEHDR = 4u << 8; // header buffer, 64-byte units
constexpr uint32_t INTELXVF_SRRCTL_DROP_EN = 1u << 28; // legacy descriptors: type 0
constexpr uint32_t INTELXVF_SRRCTL_VALUE =
	INTELXVF_SRRCTL_BSIZE_2K | INTELXVF_SRRCTL_BSIZEHDR | INTELXVF_SRRCTL_DROP_EN;
static_assert(INTELXVF_SRRCTL_VALUE == 0x10000402);
constexpr uint32_t INTELXVF_RXDCTL_VME = 1u << 30; // strip the VLAN tag

constexpr uint32_t INTELXVF_MBOX_API_VERSION = 2;
constexpr unsigned INTELXVF_QUEUES_VLAN = 3; // get-queues reply: a transparent VLAN is in force

constexpr unsigned INTELXVF_OBJECT = error_object(driver_object::intel_10g_vf);
constexpr int INTELXVF_ENOMEM = make_error(ENOMEM, INTELXVF_OBJECT);
constexpr int INTELXVF_ENODEV = make_error(ENODEV, INTELXVF_OBJECT);

// ---- reset and link --------------------------------------------------------------------------

static void intelxvf_reset(intel_nic* intel) { intel->regs.write32(INTELXVF_CTRL, INTELXVF_CTRL_RST); }

static void intelxvf_check_link(net_device* netdev) {
	if (netdev_priv<intel_nic>(netdev)->regs.read32(INTELXVF_LINKS) & INTELXVF_LINKS_UP)
		netdev_link_up(netdev);
	else
		netdev_link_down(netdev);
}

// ---- open and close --------------------------------------------------------------------------

// Asks for the queue layout: a transparent VLAN means tags must be stripped here.
static void intelxvf_get_queues(intel_nic* intel) {
	intelvf_msg msg = {.dword = {INTELVF_MSG_TYPE_GET_QUEUES}};
	if (intelvf_mbox_msg(intel, &msg) != 0)
		return;
	if ((msg.dword[0] & INTELVF_MSG_TYPE_MASK) != INTELVF_MSG_TYPE_GET_QUEUES || !(msg.dword[0] & INTELVF_MSG_ACK))
		return;
	if (msg.dword[INTELXVF_QUEUES_VLAN]) {
		uint32_t rxdctl = INTELXVF_RD + INTEL_xDCTL;
		intel->regs.write32(rxdctl, intel->regs.read32(rxdctl) | INTELXVF_RXDCTL_VME);
	}
}

static int intelxvf_open(net_device* netdev) {
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	intelxvf_reset(intel);
	int rc = intelvf_mbox_reset(intel, nullptr);
	if (rc != 0)
		goto err;
	{
		// An older PF refuses the version; the requests below work at either.
		intelvf_msg version = {.dword = {INTELVF_MSG_TYPE_VERSION, INTELXVF_MBOX_API_VERSION}};
		intelvf_mbox_msg(intel, &version);
	}
	rc = intelvf_mbox_set_mac(intel, netdev->ll_addr);
	if (rc != 0)
		goto err;
	rc = intelvf_mbox_set_mtu(intel, netdev->max_pkt_len);
	if (rc != 0)
		goto err;

	for (unsigned q = 0; q < INTELXVF_QUEUES; q++) {
		intel_reset_ring(intel, INTELXVF_TD + q * INTELXVF_QUEUE_STRIDE);
		intel_reset_ring(intel, INTELXVF_RD + q * INTELXVF_QUEUE_STRIDE);
	}
	intel->regs.write32(INTELXVF_PSRTYPE, 0);
	intelxvf_get_queues(intel);

	rc = intel_create_rings(intel);
	if (rc != 0)
		goto err;
	intel->regs.write32(INTELXVF_IVAR, INTELXVF_IVAR_VALUE);
	intel->regs.write32(INTELXVF_IVARM, INTELXVF_IVARM_VALUE);
	intel->regs.write32(INTELXVF_SRRCTL,
			    (intel->regs.read32(INTELXVF_SRRCTL) & INTELXVF_SRRCTL_MASK) | INTELXVF_SRRCTL_VALUE);
	intel->regs.write32(INTELXVF_DCA_RXCTRL, intel->regs.read32(INTELXVF_DCA_RXCTRL) & ~INTELXVF_DCA_RXCTRL_BIT12);

	intel_refill_rx(intel);
	intelxvf_check_link(netdev);
	return 0;

err:
	intelxvf_reset(intel);
	return rc;
}

static void intelxvf_close(net_device* netdev) {
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	intel_destroy_rings(intel);
	intelxvf_reset(intel);
}

// ---- poll and interrupts ---------------------------------------------------------------------

static void intelxvf_poll(net_device* netdev) {
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	// Reading the cause register acknowledges it.
	uint32_t eicr = intel->regs.read32(INTELXVF_EICR);
	if (!eicr)
		return;
	if (eicr & INTELXVF_EIRQ_TX0)
		intel_poll_tx(netdev);
	if (eicr & INTELXVF_EIRQ_RX0)
		intel_poll_rx(netdev);
	if (eicr & INTELXVF_EIRQ_MBOX) {
		// A PF reset shows as a receive error; the link check shows what it left.
		int rc = intelvf_mbox_poll(intel);
		if (rc != 0)
			netdev_rx_err(netdev, nullptr, rc);
		intelxvf_check_link(netdev);
	}
	intel_refill_rx(intel);
}

static void intelxvf_irq(net_device* netdev, int enable) {
	netdev_priv<intel_nic>(netdev)->regs.write32(enable ? INTELXVF_EIMS : INTELXVF_EIMC, INTELXVF_EIRQ_ENABLED);
}

static const net_device_operations intelxvf_operations = {
	.open = intelxvf_open,
	.close = intelxvf_close,
	.transmit = intel_transmit,
	.poll = intelxvf_poll,
	.irq = intelxvf_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int intelxvf_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(intel_nic));
	if (!netdev)
		return INTELXVF_ENOMEM;
	netdev->op = &intelxvf_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	intel->mbox = {.ctrl = INTELXVF_MBCTRL, .mem = INTELXVF_MBMEM};
	intel_init_ring(&intel->tx, INTELXVF_TD, intel_describe_tx_adv);
	intel_init_ring(&intel->rx, INTELXVF_RD, intel_describe_rx);

	adjust_pci_device(pci);
	int rc = INTELXVF_ENODEV;
	intel->regs = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	if (!intel->regs.is_mmio())
		goto err_bar;

	intelxvf_reset(intel);
	rc = intelvf_mbox_reset(intel, netdev->hw_addr);
	if (rc != 0)
		goto err_reset;
	// A PF that has no address for this function answers with zeros.
	if (!is_valid_ether_addr(netdev->hw_addr))
		ethernet_random_addr(netdev->hw_addr);
	intelxvf_reset(intel);
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_reset;
	intelxvf_check_link(netdev);
	return 0;

err_reset:
	intelxvf_reset(intel);
err_bar:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void intelxvf_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	unregister_netdev(netdev);
	intelxvf_reset(netdev_priv<intel_nic>(netdev));
	netdev_release(netdev, pci, pci_set_drvdata);
}

static const pci_device_id intelxvf_nics[] = {
	{"82599-vf", 0x8086, 0x10ed, 0},
	{"x540-vf", 0x8086, 0x1515, 0},
	{"x550-vf", 0x8086, 0x1565, 0},
	{"x552-vf", 0x8086, 0x15a8, 0},
};

PCI_DRIVER(PCI_ORDER_INTEL_10G_VF)
intelxvf_driver = {
	.ids = intelxvf_nics,
	.id_count = TARN_ARRAY_SIZE(intelxvf_nics),
	.probe = intelxvf_probe,
	.remove = intelxvf_remove,
};

} // namespace tarn
