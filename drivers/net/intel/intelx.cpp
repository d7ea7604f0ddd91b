// Intel 10 GbE driver (82599, X540, X550, X552/X553): the gigabit driver's rings and
// legacy descriptors on the 10 GbE register layout, one queue each way, polled.
#include "core/iobuf.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/io.h"
#include "drivers/net/intel/gigabit.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t INTELX_CTRL = 0x0000;
constexpr uint32_t INTELX_CTRL_LRST = 1u << 3;
constexpr uint32_t INTELX_CTRL_RST = 1u << 26;
// The reset waits this long without polling a completion bit, so callers may touch registers as
// soon as intelx_reset returns.
constexpr unsigned INTELX_RESET_DELAY_MS = 20;

constexpr uint32_t INTELX_EICR = 0x0800;
constexpr uint32_t INTELX_EIMS = 0x0880;
constexpr uint32_t INTELX_EIMC = 0x0888;
constexpr uint32_t INTELX_EIRQ_RX0 = 1u << 0;
constexpr uint32_t INTELX_EIRQ_TX0 = 1u << 1;
constexpr uint32_t INTELX_EIRQ_RXO = 1u << 17; // receive overrun
constexpr uint32_t INTELX_EIRQ_LSC = 1u << 20; // link status change
// These are the four causes intelx_poll tests, so a cause added here needs a branch there. 1, 2,
// 0x20000 and 0x100000 combine to 0x120003.
constexpr uint32_t INTELX_EIRQ_ENABLED = INTELX_EIRQ_RX0 | INTELX_EIRQ_TX0 | INTELX_EIRQ_RXO | INTELX_EIRQ_LSC;
static_assert(INTELX_EIRQ_ENABLED == 0x120003);

// Receive queue 0 to vector 0, transmit queue 0 to vector 1, both valid.
constexpr uint32_t INTELX_IVAR = 0x0900;
constexpr uint32_t INTELX_IVAR_RX0_VALID = 1u << 7;
constexpr uint32_t INTELX_IVAR_TX0_VECTOR1 = 1u << 8;
constexpr uint32_t INTELX_IVAR_TX0_VALID = 1u << 15;
// The vector numbers show up as bit numbers in the cause register: vector 0 is INTELX_EIRQ_RX0 and
// vector 1 is INTELX_EIRQ_TX0. Change one side and the other has to follow, or intelx_poll
// services the wrong ring.
constexpr uint32_t INTELX_IVAR_VALUE = INTELX_IVAR_RX0_VALID | INTELX_IVAR_TX0_VECTOR1 | INTELX_IVAR_TX0_VALID;
static_assert(INTELX_IVAR_VALUE == 0x8180);

constexpr uint32_t INTELX_RD = 0x1000;
constexpr uint32_t INTELX_TD = 0x6000;

constexpr uint32_t INTELX_SRRCTL = 0x2100;
constexpr uint32_t INTELX_SRRCTL_BSIZE_MASK = 0x1f;
// The largest frame is 1522 bytes, so it fits one 2048-byte buffer. Buffers posted to the ring
// must be at least this large, because the device is told it may fill that much.
constexpr uint32_t INTELX_SRRCTL_BSIZE_2K = 2; // in KiB
constexpr uint32_t INTELX_DCA_RXCTRL = 0x2200;
constexpr uint32_t INTELX_DCA_RXCTRL_BIT12 = 1u << 12; // cleared as the controller's bring-up asks
constexpr uint32_t INTELX_RDRXCTL = 0x2f00;
constexpr uint32_t INTELX_RDRXCTL_SECRC = 1u << 0; // strip the CRC
constexpr uint32_t INTELX_RXCTRL = 0x3000;
constexpr uint32_t INTELX_RXCTRL_RXEN = 1u << 0;
constexpr uint32_t INTELX_HLREG0 = 0x4240;
// This has to agree with INTELX_RDRXCTL_SECRC: the MAC and the receive DMA unit must both expect
// the CRC to be stripped.
constexpr uint32_t INTELX_HLREG0_RXCRCSTRP = 1u << 2;
constexpr uint32_t INTELX_MAXFRS = 0x4268;
constexpr uint32_t INTELX_MAXFRS_MFS_MASK = 0xffff0000;
constexpr uint32_t INTELX_MAXFRS_MFS_SHIFT = 16;
// ETH_FRAME_LEN is 1514 and leaves out the FCS; 1514 + 4 + 4 = 1522, which is 0x5f2.
constexpr uint32_t INTELX_MAX_FRAME = ETH_FRAME_LEN + 4 /* VLAN tag */ + 4 /* FCS */;
static_assert(INTELX_MAX_FRAME == 0x5f2);
constexpr uint32_t INTELX_LINKS = 0x42a4;
constexpr uint32_t INTELX_LINKS_UP = 1u << 30;
constexpr uint32_t INTELX_DMATXCTL = 0x4a80;
constexpr uint32_t INTELX_DMATXCTL_TE = 1u << 0;
constexpr uint32_t INTELX_FCTRL = 0x5080;
constexpr uint32_t INTELX_FCTRL_MPE = 1u << 8;
constexpr uint32_t INTELX_FCTRL_UPE = 1u << 9;
constexpr uint32_t INTELX_FCTRL_BAM = 1u << 10;

// The receive address 0 pair: the older layout, then the 82599 one.
constexpr uint32_t INTELX_RAL0 = 0x5400;
constexpr uint32_t INTELX_RAL0_82599 = 0xa200;
constexpr uint32_t INTELX_RAL0S[] = {INTELX_RAL0, INTELX_RAL0_82599};

constexpr unsigned INTELX_OBJECT = error_object(driver_object::intel_10g);
constexpr int INTELX_ENOMEM = make_error(ENOMEM, INTELX_OBJECT);
constexpr int INTELX_ENODEV = make_error(ENODEV, INTELX_OBJECT);
constexpr int INTELX_ENOENT = make_error(ENOENT, INTELX_OBJECT);
constexpr int INTELX_ENOBUFS = make_error(ENOBUFS, INTELX_OBJECT);

// ---- reset and link --------------------------------------------------------------------------

static void intelx_reset(intel_nic* intel) {
	uint32_t ctrl = intel->regs.read32(INTELX_CTRL);
	// Or-ing into the value just read keeps the other control bits; the link and the device logic
	// are reset by the same write.
	intel->regs.write32(INTELX_CTRL, ctrl | INTELX_CTRL_RST | INTELX_CTRL_LRST);
	mdelay(INTELX_RESET_DELAY_MS);
}

// Reports the current level of the link bit, not a change, so it can be called at any time: after
// probe, at open and on a link interrupt.
static void intelx_check_link(net_device* netdev) {
	if (netdev_priv<intel_nic>(netdev)->regs.read32(INTELX_LINKS) & INTELX_LINKS_UP)
		netdev_link_up(netdev);
	else
		netdev_link_down(netdev);
}

// The address firmware or the EEPROM load left in one of the two receive-address pairs.
static int intelx_fetch_mac(intel_nic* intel, uint8_t* hw_addr) {
	// The first pair holding a valid address wins. Reading into a local array leaves hw_addr
	// untouched when neither pair is valid and the call fails.
	for (uint32_t ral : INTELX_RAL0S) {
		uint8_t mac[ETH_ALEN];
		intel_read_ra(intel, ral, mac);
		if (is_valid_ether_addr(mac)) {
			memcpy(hw_addr, mac, ETH_ALEN);
			return 0;
		}
	}
	return INTELX_ENOENT;
}

// ---- open and close --------------------------------------------------------------------------

static void intelx_set_bits(intel_nic* intel, uint32_t reg, uint32_t clear, uint32_t set) {
	// Clear is applied before set, so a field is replaced by passing its mask and its new value. A
	// zero mask only adds bits, and a zero set only removes them.
	intel->regs.write32(reg, (intel->regs.read32(reg) & ~clear) | set);
}

static int intelx_open(net_device* netdev) {
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	// The rings must exist before the DMA engines are enabled below. A failure here returns with
	// no enable bit written.
	int rc = intel_create_rings(intel);
	if (rc != 0)
		return rc;
	// Either layout may be the one this controller filters with.
	for (uint32_t ral : INTELX_RAL0S)
		intel_write_ra(intel, ral, netdev->ll_addr);

	intel->regs.write32(INTELX_IVAR, INTELX_IVAR_VALUE);
	intelx_set_bits(intel, INTELX_DMATXCTL, 0, INTELX_DMATXCTL_TE);
	// Promiscuous: no filter is programmed, the stack chooses.
	intelx_set_bits(intel, INTELX_FCTRL, 0, INTELX_FCTRL_MPE | INTELX_FCTRL_UPE | INTELX_FCTRL_BAM);
	intelx_set_bits(intel, INTELX_SRRCTL, INTELX_SRRCTL_BSIZE_MASK, INTELX_SRRCTL_BSIZE_2K);
	intelx_set_bits(intel, INTELX_HLREG0, 0, INTELX_HLREG0_RXCRCSTRP);
	// The frame size sits in the upper half: 0x5f2 shifted by 16 gives 0x05f20000, and the lower
	// half keeps what it held.
	intelx_set_bits(intel, INTELX_MAXFRS, INTELX_MAXFRS_MFS_MASK, INTELX_MAX_FRAME << INTELX_MAXFRS_MFS_SHIFT);
	intelx_set_bits(intel, INTELX_RDRXCTL, 0, INTELX_RDRXCTL_SECRC);
	intelx_set_bits(intel, INTELX_DCA_RXCTRL, INTELX_DCA_RXCTRL_BIT12, 0);
	// Receive is switched on after the buffer size, frame limit and CRC settings, so no frame is
	// taken in under half-made settings.
	intelx_set_bits(intel, INTELX_RXCTRL, 0, INTELX_RXCTRL_RXEN);

	intel_refill_rx(intel);
	// A link that is already up may raise no change interrupt, so the state is read once here.
	intelx_check_link(netdev);
	return 0;
}

// Both DMA engines are told to stop before the rings go away. The reset then drops the register
// setup, which intelx_open writes again from the start.
static void intelx_close(net_device* netdev) {
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	intelx_set_bits(intel, INTELX_RXCTRL, INTELX_RXCTRL_RXEN, 0);
	intelx_set_bits(intel, INTELX_DMATXCTL, INTELX_DMATXCTL_TE, 0);
	intel_destroy_rings(intel);
	intelx_reset(intel);
}

// ---- poll and interrupts ---------------------------------------------------------------------

static void intelx_poll(net_device* netdev) {
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	// Reading the cause register acknowledges it.
	uint32_t eicr = intel->regs.read32(INTELX_EICR);
	if (!eicr)
		return;
	if (eicr & INTELX_EIRQ_TX0)
		intel_poll_tx(netdev);
	// An overrun also drains the receive ring, since handing on the waiting frames is what makes
	// room for new buffers.
	if (eicr & (INTELX_EIRQ_RX0 | INTELX_EIRQ_RXO))
		intel_poll_rx(netdev);
	// The overrun is reported with a null buffer because the lost frame never reached one.
	if (eicr & INTELX_EIRQ_RXO)
		netdev_rx_err(netdev, nullptr, INTELX_ENOBUFS);
	if (eicr & INTELX_EIRQ_LSC)
		intelx_check_link(netdev);
	// Refilling comes after the receive pass so that the slots it just emptied get new buffers in
	// the same poll.
	intel_refill_rx(intel);
}

// Setting and clearing the interrupt mask are separate registers that act on the one bits written,
// so no read is needed and other mask bits stay as they are.
static void intelx_irq(net_device* netdev, int enable) {
	netdev_priv<intel_nic>(netdev)->regs.write32(enable ? INTELX_EIMS : INTELX_EIMC, INTELX_EIRQ_ENABLED);
}

static const net_device_operations intelx_operations = {
	.open = intelx_open,
	.close = intelx_close,
	.transmit = intel_transmit,
	.poll = intelx_poll,
	.irq = intelx_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int intelx_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(intel_nic));
	if (!netdev)
		return INTELX_ENOMEM;
	netdev->op = &intelx_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	intel->port = PCI_FUNC(pci->busdevfn);
	// Each ring gets its register block and the function that fills its descriptors. The shared
	// code needs both by the time intelx_open creates the rings.
	intel_init_ring(&intel->tx, INTELX_TD, intel_describe_tx);
	intel_init_ring(&intel->rx, INTELX_RD, intel_describe_rx);

	adjust_pci_device(pci);
	// Set ahead of the BAR check so that the jump to err_bar returns it; later steps overwrite rc.
	int rc = INTELX_ENODEV;
	intel->regs = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	if (!intel->regs.is_mmio())
		goto err_bar;
	// The reset comes before the address is read, so a state left by firmware or an earlier driver
	// does not carry over.
	intelx_reset(intel);

	rc = intelx_fetch_mac(intel, netdev->hw_addr);
	if (rc != 0)
		goto err_reset;
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_reset;
	intelx_check_link(netdev);
	return 0;

// Failures after the BAR check enter here and reset the device; a BAR that is not memory mapped
// enters at err_bar, because there are no registers to write.
err_reset:
	intelx_reset(intel);
err_bar:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

// The network device is unregistered while the hardware still works; the reset and the release of
// its memory follow.
static void intelx_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	unregister_netdev(netdev);
	intelx_reset(netdev_priv<intel_nic>(netdev));
	netdev_release(netdev, pci, pci_set_drvdata);
}

// intelx_probe does not look at which row matched, so a new entry must fit this register layout as
// it stands.
static const pci_device_id intelx_nics[] = {
	{"82599-kx4", 0x8086, 0x10f7, 0},     {"82599-combo-backplane", 0x8086, 0x10f8, 0},
	{"82599-cx4", 0x8086, 0x10f9, 0},     {"82599-sfp", 0x8086, 0x10fb, 0},
	{"82599-xaui", 0x8086, 0x10fc, 0},    {"x540t", 0x8086, 0x1528, 0},
	{"82599-sfp-sf2", 0x8086, 0x154d, 0}, {"82599en-sfp", 0x8086, 0x1557, 0},
	{"x540t1", 0x8086, 0x1560, 0},        {"x550t2", 0x8086, 0x1563, 0},
	{"x552", 0x8086, 0x15ab, 0},          {"x553t", 0x8086, 0x15c8, 0},
	{"x553-sfp", 0x8086, 0x15ce, 0},      {"x553", 0x8086, 0x15e5, 0},
};

PCI_DRIVER(PCI_ORDER_INTEL_10G)
intelx_driver = {
	.ids = intelx_nics,
	.id_count = TARN_ARRAY_SIZE(intelx_nics),
	.probe = intelx_probe,
	.remove = intelx_remove,
};

} // namespace tarn
