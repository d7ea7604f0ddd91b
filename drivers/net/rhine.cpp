// VIA Rhine driver, polled: linked descriptor rings of eight (transmit) and four
// (receive), the PHY through the controller's MII registers.
#include "drivers/net/rhine.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/mii.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"
#include "support/utility.h"

namespace tarn {

// Every wait polls 10000 times 1 us apart.
constexpr unsigned RHINE_POLLS = 10000;
constexpr unsigned RHINE_AUTOPOLL_SETTLE_MS = 10;
constexpr size_t RHINE_CRC_LEN = 4;

// State of one descriptor ring, used for both directions. prod - cons is the number of descriptors
// handed to the chip and not yet taken back: 0 means empty, count means full. The subtraction is
// unsigned, so it stays right when the counters wrap.
struct rhine_ring {
	rhine_descriptor* desc;
	uint32_t prod; // free-running; slot = counter % count
	uint32_t cons;
	unsigned count;
	uint32_t reg; // first descriptor's address
};

// Driver state, kept in the net device's private area, so it lives only as long as the net device
// does.
struct rhine_nic {
	// Port window: reset and EEPROM reload go through it, because the memory window answers only
	// after rhine_enable_mmio().
	io_window ioaddr;
	io_window regs;
	// Copy of the command bits set at open; rhine_transmit() ORs its demand bit into it and so
	// needs no register read per frame.
	uint8_t cr1;
	// Embedded rather than pointed to: the MII callbacks receive only this member's address and
	// step back from it to the whole struct.
	mii_interface mdio;
	mii_device mii;
	rhine_ring tx;
	rhine_ring rx;
	// Buffer behind each receive slot, indexed like the descriptors; null once the frame has been
	// passed up.
	io_buffer* rx_iob[RHINE_RX_COUNT];
};

static rhine_nic* rhine_of(net_device* netdev) { return static_cast<rhine_nic*>(netdev->priv); }

// Returns 0 as soon as the bit reads clear, or RHINE_ETIMEDOUT after roughly 10 ms. It takes the
// window as a parameter because callers wait on both port and memory registers.
static int rhine_wait_clear(const io_window& window, uint32_t reg, uint8_t bit) {
	for (unsigned i = 0; i < RHINE_POLLS; i++) {
		if (!(window.read8(reg) & bit))
			return 0;
		udelay(1);
	}
	return RHINE_ETIMEDOUT;
}

static int rhine_reset(rhine_nic* rhn) {
	rhn->ioaddr.write8(RHINE_CR1, RHINE_CR1_RESET);
	return rhine_wait_clear(rhn->ioaddr, RHINE_CR1, RHINE_CR1_RESET);
}

// ---- PHY -------------------------------------------------------------------------------------

static rhine_nic* rhine_of_mdio(mii_interface* mdio) { return container_of(mdio, rhine_nic, mdio); }

// Returns the 16-bit register value (0 to 65535) or the timeout error. The PHY address argument is
// ignored.
static int rhine_mii_read(mii_interface* mdio, unsigned int, unsigned int reg) {
	rhine_nic* rhn = rhine_of_mdio(mdio);
	rhn->regs.write8(RHINE_MIIAD, static_cast<uint8_t>(reg));
	rhn->regs.write8(RHINE_MIICR, rhn->regs.read8(RHINE_MIICR) | RHINE_MIICR_RCMD);
	int rc = rhine_wait_clear(rhn->regs, RHINE_MIICR, RHINE_MIICR_RCMD);
	return rc != 0 ? rc : rhn->regs.read16(RHINE_MIIDATA);
}

static int rhine_mii_write(mii_interface* mdio, unsigned int, unsigned int reg, unsigned int data) {
	rhine_nic* rhn = rhine_of_mdio(mdio);
	rhn->regs.write8(RHINE_MIIAD, static_cast<uint8_t>(reg));
	// The data must be in place before the write command bit is set, since that bit starts the
	// transfer.
	rhn->regs.write16(RHINE_MIIDATA, static_cast<uint16_t>(data));
	rhn->regs.write8(RHINE_MIICR, rhn->regs.read8(RHINE_MIICR) | RHINE_MIICR_WCMD);
	return rhine_wait_clear(rhn->regs, RHINE_MIICR, RHINE_MIICR_WCMD);
}

static const mii_operations rhine_mii_operations = {
	.read = rhine_mii_read,
	.write = rhine_mii_write,
};

static void rhine_check_link(net_device* netdev) {
	uint8_t miisr = rhine_of(netdev)->regs.read8(RHINE_MIISR);
	// Link failure alone means link down; together with the MII error bit it is reported as a link
	// error instead.
	if (!(miisr & RHINE_MIISR_LINKFAIL))
		netdev_link_up(netdev);
	else if (!(miisr & RHINE_MIISR_MIIERR))
		netdev_link_down(netdev);
	else
		netdev_link_err(netdev, RHINE_EIO);
}

// ---- rings -----------------------------------------------------------------------------------

static int rhine_create_ring(rhine_nic* rhn, rhine_ring* ring) {
	size_t len = ring->count * sizeof(rhine_descriptor);
	ring->desc = static_cast<rhine_descriptor*>(alloc_memblock(len, 4, 0));
	if (!ring->desc)
		return RHINE_ENOMEM;
	memset(ring->desc, 0, len);
	// Each descriptor points to the next and the last back to the first: with four, slot 3 links
	// to slot 0. The link is 32 bits wide, so the ring must have a bus address below 4 GiB.
	for (unsigned i = 0; i < ring->count; i++)
		ring->desc[i].next = static_cast<uint32_t>(virt_to_bus(&ring->desc[(i + 1) % ring->count]));
	rhn->regs.write32(ring->reg, static_cast<uint32_t>(virt_to_bus(ring->desc)));
	return 0;
}

static void rhine_destroy_ring(rhine_nic* rhn, rhine_ring* ring) {
	// The chip's ring pointer is cleared before the memory behind it is freed.
	rhn->regs.write32(ring->reg, 0);
	free_memblock(ring->desc, ring->count * sizeof(rhine_descriptor));
	ring->desc = nullptr;
	// Both counters restart at 0, so the next open begins at slot 0, where the base register will
	// point again.
	ring->prod = ring->cons = 0;
}

// Fills every free receive slot. If allocation fails the ring stays partly filled, and the next
// poll tries again.
static void rhine_refill_rx(rhine_nic* rhn) {
	rhine_ring* rx = &rhn->rx;
	while (rx->prod - rx->cons < rx->count) {
		io_buffer* iobuf = alloc_iob(RHINE_RX_MAX_LEN);
		if (!iobuf)
			break;
		// With prod 6, cons 3 and four slots, three are in use; the new buffer goes to slot 2 and
		// prod becomes 7.
		unsigned slot = rx->prod++ % rx->count;
		rhine_descriptor* desc = &rx->desc[slot];
		desc->buffer = static_cast<uint32_t>(virt_to_bus(iobuf->data));
		desc->des1 = RHINE_DES1_RX;
		// Address and size must be visible before the ownership bit, or the chip could write a
		// frame through a stale descriptor.
		mb();
		desc->des0 = RHINE_DES0_OWN;
		rhn->rx_iob[slot] = iobuf;
	}
}

// ---- open and close --------------------------------------------------------------------------

static int rhine_open(net_device* netdev) {
	rhine_nic* rhn = rhine_of(netdev);
	int rc = rhine_create_ring(rhn, &rhn->tx);
	if (rc != 0)
		return rc;
	rc = rhine_create_ring(rhn, &rhn->rx);
	if (rc != 0)
		goto err_rx;

	// The PHY is polled by the controller from here on: started on register 1.
	rhn->regs.write8(RHINE_RCR, RHINE_RCR_VALUE);
	rhn->regs.write8(RHINE_MIIAD, RHINE_MIIAD_AUTOPOLL_START);
	rhn->regs.write8(RHINE_MIICR, RHINE_MIICR_AUTOPOLL);
	rc = rhine_wait_clear(rhn->regs, RHINE_MIIAD, RHINE_MIIAD_AUTOPOLL_DONE);
	if (rc != 0)
		goto err_autopoll;
	rhn->regs.write8(RHINE_MIIAD, RHINE_MIIAD_AUTOPOLL_OPEN);
	mdelay(RHINE_AUTOPOLL_SETTLE_MS);

	rhn->regs.write8(RHINE_CR0, RHINE_CR0_START);
	// Set before any transmit, which builds its register write from this copy.
	rhn->cr1 = RHINE_CR1_OPEN;
	rhn->regs.write8(RHINE_CR1, rhn->cr1);
	rhine_refill_rx(rhn);
	rhine_check_link(netdev);
	return 0;

// No receive buffer has been allocated on this path, so freeing the rings is enough.
err_autopoll:
	rhine_destroy_ring(rhn, &rhn->rx);
err_rx:
	rhine_destroy_ring(rhn, &rhn->tx);
	return rc;
}

static void rhine_close(net_device* netdev) {
	rhine_nic* rhn = rhine_of(netdev);
	rhn->regs.write8(RHINE_IMR0, 0);
	rhn->regs.write8(RHINE_IMR1, 0);
	rhn->regs.write8(RHINE_CR0, RHINE_CR0_STOP);
	rhine_destroy_ring(rhn, &rhn->rx);
	// Frees the buffers still waiting for a frame; slots already passed up hold null.
	for (auto& iobuf : rhn->rx_iob) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
	rhine_destroy_ring(rhn, &rhn->tx);
}

// ---- data path -------------------------------------------------------------------------------

static int rhine_transmit(net_device* netdev, io_buffer* iobuf) {
	rhine_nic* rhn = rhine_of(netdev);
	rhine_ring* tx = &rhn->tx;
	// A full ring refuses the frame before anything is changed, so the buffer is left as it came.
	if (tx->prod - tx->cons >= tx->count)
		return RHINE_ENOBUFS;
	unsigned slot = tx->prod++ % tx->count;
	// Padding comes before the length is read below: a 42-byte frame is sent as 60 bytes.
	iob_pad(iobuf, ETH_ZLEN);
	rhine_descriptor* desc = &tx->desc[slot];
	desc->buffer = static_cast<uint32_t>(virt_to_bus(iobuf->data));
	desc->des1 = RHINE_DES1_TX | (static_cast<uint32_t>(iob_len(iobuf)) & RHINE_DES1_TX_LEN_MASK);
	mb();
	desc->des0 = RHINE_DES0_OWN;
	// The ownership bit has to reach memory before the demand write makes the chip look at the
	// descriptor.
	mb();
	rhn->regs.write8(RHINE_CR1, rhn->cr1 | RHINE_CR1_TDMD);
	return 0;
}

// The volatile read makes the compiler load the status from memory each time, as the chip changes
// it behind the program's back.
static uint32_t rhine_status(const rhine_descriptor* desc) {
	return static_cast<const volatile rhine_descriptor*>(desc)->des0;
}

static void rhine_poll_rx(net_device* netdev) {
	rhine_nic* rhn = rhine_of(netdev);
	rhine_ring* rx = &rhn->rx;
	while (rx->cons != rx->prod) {
		unsigned slot = rx->cons % rx->count;
		uint32_t status = rhine_status(&rx->desc[slot]);
		if (status & RHINE_DES0_OWN)
			break;
		// Keeps reads of the frame from being done ahead of the ownership check.
		rmb();
		io_buffer* iobuf = rhn->rx_iob[slot];
		// Ownership passes to the network layer here; clearing the slot keeps rhine_close() from
		// freeing the buffer a second time.
		rhn->rx_iob[slot] = nullptr;
		rx->cons++;
		// The length counts the CRC, which may be cut; a frame longer than the buffer size
		// the descriptor gave the chip (not the larger buffer behind it) is none it wrote.
		size_t len = (status >> RHINE_DES0_RX_LEN_SHIFT) & RHINE_DES0_RX_LEN_MASK;
		// The first test also protects the subtraction in the second, which would wrap for a
		// length below 4. A length of 64 passes and leaves a 60-byte frame.
		if (len < RHINE_CRC_LEN + ETH_HLEN || len - RHINE_CRC_LEN > (RHINE_DES1_RX & RHINE_DES1_RX_SIZE_MASK)) {
			netdev_rx_err(netdev, iobuf, RHINE_EINVAL_LEN);
			continue;
		}
		iob_put(iobuf, len - RHINE_CRC_LEN);
		if (status & RHINE_DES0_RX_OK_TX_ERR)
			netdev_rx(netdev, iobuf);
		else
			netdev_rx_err(netdev, iobuf, RHINE_EIO);
	}
}

static void rhine_poll_tx(net_device* netdev) {
	rhine_ring* tx = &rhine_of(netdev)->tx;
	while (tx->cons != tx->prod) {
		uint32_t status = rhine_status(&tx->desc[tx->cons % tx->count]);
		if (status & RHINE_DES0_OWN)
			break;
		tx->cons++;
		// Frames complete in the order they were queued. The bit that means success on receive
		// means an error on transmit.
		netdev_tx_complete_next_err(netdev, (status & RHINE_DES0_RX_OK_TX_ERR) ? RHINE_EIO : 0);
	}
}

static void rhine_poll(net_device* netdev) {
	rhine_nic* rhn = rhine_of(netdev);
	uint8_t isr0 = rhn->regs.read8(RHINE_ISR0);
	uint8_t isr1 = rhn->regs.read8(RHINE_ISR1);
	// Events are acknowledged before the rings are walked, so one that arrives during the walk is
	// raised again for the next poll rather than lost.
	if (isr0)
		rhn->regs.write8(RHINE_ISR0, isr0);
	if (isr1)
		rhn->regs.write8(RHINE_ISR1, isr1);
	if ((isr0 & RHINE_ISR0_ERRORS) || (isr1 & RHINE_ISR1_ERRORS))
		netdev_tx_err(netdev, nullptr, RHINE_EIO);
	if (isr0 & RHINE_ISR0_TX)
		rhine_poll_tx(netdev);
	if (isr0 & RHINE_ISR0_RX)
		rhine_poll_rx(netdev);
	if (isr1 & RHINE_ISR1_RX_OVERFLOW) {
		// Drains the ring even when the receive bit is not set, then records one error for the
		// overflow, with no buffer attached.
		rhine_poll_rx(netdev);
		netdev_rx_err(netdev, nullptr, RHINE_ENOBUFS);
	}
	if (isr1 & RHINE_ISR1_LINK)
		rhine_check_link(netdev);
	// Runs last, so the slots emptied above get new buffers in the same poll.
	rhine_refill_rx(rhn);
}

static void rhine_irq(net_device* netdev, int enable) {
	rhine_nic* rhn = rhine_of(netdev);
	uint8_t mask = enable ? 0xff : 0;
	rhn->regs.write8(RHINE_IMR0, mask);
	rhn->regs.write8(RHINE_IMR1, mask);
}

static const net_device_operations rhine_operations = {
	.open = rhine_open,
	.close = rhine_close,
	.transmit = rhine_transmit,
	.poll = rhine_poll,
	.irq = rhine_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

// After its reset the chip reloads its EEPROM; only then does it answer in memory space.
static int rhine_enable_mmio(rhine_nic* rhn, pci_device* pci) {
	rhn->ioaddr.write8(RHINE_EECSR, rhn->ioaddr.read8(RHINE_EECSR) | RHINE_EECSR_AUTOLOAD);
	int rc = rhine_wait_clear(rhn->ioaddr, RHINE_EECSR, RHINE_EECSR_AUTOLOAD);
	if (rc != 0)
		return rc;
	uint8_t revision;
	pci_read_config_byte(pci, PCI_REVISION, &revision);
	// The bit that turns on memory access sits in a different register on old and new revisions.
	if (revision <= RHINE_REVISION_OLD_MAX)
		rhn->ioaddr.write8(RHINE_CFGA, rhn->ioaddr.read8(RHINE_CFGA) | RHINE_CFGA_MMIO);
	else
		rhn->ioaddr.write8(RHINE_CFGD, rhn->ioaddr.read8(RHINE_CFGD) | RHINE_CFGD_MMIO);
	return 0;
}

static int rhine_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(rhine_nic));
	if (!netdev)
		return RHINE_ENOMEM;
	netdev->op = &rhine_operations;
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	rhine_nic* rhn = rhine_of(netdev);
	rhn->tx = {.desc = nullptr, .prod = 0, .cons = 0, .count = RHINE_TX_COUNT, .reg = RHINE_TXRING};
	rhn->rx = {.desc = nullptr, .prod = 0, .cons = 0, .count = RHINE_RX_COUNT, .reg = RHINE_RXRING};
	adjust_pci_device(pci);

	// Both windows are needed; a chip missing either is not driven at address 0.
	int rc = RHINE_ENODEV;
	if (!pci->membase || !pci->ioaddr)
		goto err_bar;
	rhn->regs = io_window::mmio(pci->membase, RHINE_WINDOW_LEN);
	rhn->ioaddr = io_window::port(static_cast<uint16_t>(pci->ioaddr), RHINE_WINDOW_LEN);
	// Needs only the port window, so it can run before memory access is enabled.
	rc = rhine_reset(rhn);
	if (rc != 0)
		goto err_bar;
	rc = rhine_enable_mmio(rhn, pci);
	if (rc != 0)
		goto err_reset;
	for (unsigned i = 0; i < ETH_ALEN; i++)
		netdev->hw_addr[i] = rhn->regs.read8(RHINE_MAC + i);
	mdio_init(&rhn->mdio, &rhine_mii_operations);
	mii_init(&rhn->mii, &rhn->mdio, 0);
	// Reaches the PHY through the memory window, so it must follow rhine_enable_mmio().
	rc = mii_reset(&rhn->mii);
	if (rc == 0)
		rc = register_netdev(netdev);
	if (rc != 0)
		goto err_reset;
	rhine_check_link(netdev);
	return 0;

// Failures before the first reset succeeds skip this label; later ones leave the chip reset before
// the net device is dropped.
err_reset:
	rhine_reset(rhn);
err_bar:
	netdev_nullify(netdev);
	netdev_put(netdev);
	pci_set_drvdata(pci, nullptr);
	return rc;
}

static void rhine_remove(pci_device* pci) {
	auto* netdev = pci_priv<net_device>(pci);
	unregister_netdev(netdev);
	// The driver state sits inside the net device, so the reset has to come before the reference
	// is dropped.
	rhine_reset(rhine_of(netdev));
	netdev_nullify(netdev);
	netdev_put(netdev);
}

static const pci_device_id rhine_nics[] = {
	{"dlink-530tx", 0x1106, 0x3065, 0},     {"vt6105", 0x1106, 0x3106, 0},
	{"dlink-530tx-old", 0x1106, 0x3043, 0}, {"vt6105m", 0x1106, 0x3053, 0},
	{"via-rhine-old", 0x1106, 0x6100, 0},
};

PCI_DRIVER(PCI_ORDER_RHINE)
rhine_driver = {
	.ids = rhine_nics,
	.id_count = TARN_ARRAY_SIZE(rhine_nics),
	.class_code = 0,
	.class_mask = 0,
	.probe = rhine_probe,
	.remove = rhine_remove,
};

} // namespace tarn
