// VIA Velocity driver, polled. Receive descriptors go to the controller four at a
// time, so the driver tracks how far it has handed them over and takes frames only up
// to there.
#include "drivers/net/velocity.h"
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
constexpr unsigned VELOCITY_POLLS = 10000;
constexpr unsigned VELOCITY_MII_GBCR = 9;
// In MII register 9 these bits advertise 1000BASE-T half duplex (0x0100) and full duplex (0x0200).
constexpr uint16_t VELOCITY_MII_GBCR_ADVERTISE = 0x0300;
constexpr uint16_t VELOCITY_BMCR_SPEED1000 = 0x0040;
constexpr size_t VELOCITY_CRC_LEN = 4;
// The ring lengths are shared by allocation, clearing and release, so the size given to
// free_memblock matches the one allocated.
constexpr size_t VELOCITY_RX_RING_LEN = VELOCITY_NUM_DESC * sizeof(velocity_rx_descriptor);
constexpr size_t VELOCITY_TX_RING_LEN = VELOCITY_NUM_DESC * sizeof(velocity_tx_descriptor);

// Per-device state, held in the net device's private area. On both rings producer minus consumer
// is the number of slots in use, and unsigned subtraction keeps that right when a counter wraps:
// producer 2 and consumer 0xfffffffe give 4.
struct velocity_nic {
	io_window regs;
	mii_interface mdio;
	mii_device mii;
	velocity_rx_descriptor* rx_ring;
	// A slot owns its buffer from refill until the receive poll takes the frame; the poll then
	// clears the entry so that close cannot free a buffer already passed up.
	io_buffer* rx_iob[VELOCITY_NUM_DESC];
	uint32_t rx_prod; // free-running; slot = counter % VELOCITY_NUM_DESC
	uint32_t rx_cons;
	uint32_t rx_handed; // rx_prod as of the last complete group handed over
	uint32_t rx_commit; // handed over, not yet announced
	velocity_tx_descriptor* tx_ring;
	uint32_t tx_prod;
	uint32_t tx_cons;
};

static velocity_nic* velocity_of(net_device* netdev) { return static_cast<velocity_nic*>(netdev->priv); }
// Slots stay in sequence across the 32-bit wrap of a counter only if VELOCITY_NUM_DESC divides
// 2^32, so it must be a power of two.
static unsigned velocity_slot(uint32_t counter) { return counter % VELOCITY_NUM_DESC; }

// Tests before each delay, so a bit already in the wanted state costs no wait. 10000 polls of 1 us
// bound the wait to roughly 10 ms, after which the result is false.
static bool velocity_wait(velocity_nic* vlc, uint32_t reg, uint8_t bit, bool set) {
	for (unsigned i = 0; i < VELOCITY_POLLS; i++) {
		if (bool(vlc->regs.read8(reg) & bit) == set)
			return true;
		udelay(1);
	}
	return false;
}

// Cuts STICKHW and CFGA down to their KEEP bits, then sets the reset bit and waits for the
// controller to clear it. Probe relies on this before touching the EEPROM, and both the failure
// path and remove use it to quiet the chip.
static int velocity_reset(velocity_nic* vlc) {
	vlc->regs.write8(VELOCITY_STICKHW, vlc->regs.read8(VELOCITY_STICKHW) & VELOCITY_STICKHW_KEEP);
	vlc->regs.write8(VELOCITY_CFGA, vlc->regs.read8(VELOCITY_CFGA) & VELOCITY_CFGA_KEEP);
	vlc->regs.write8(VELOCITY_CR1_SET, vlc->regs.read8(VELOCITY_CR1_SET) | VELOCITY_CR1_RESET);
	return velocity_wait(vlc, VELOCITY_CR1_SET, VELOCITY_CR1_RESET, false) ? 0 : VELOCITY_EINVAL;
}

// ---- PHY -------------------------------------------------------------------------------------

// The controller polls the PHY on its own; an access of ours needs the bus to itself.
static int velocity_autopoll_stop(velocity_nic* vlc) {
	vlc->regs.write8(VELOCITY_MIICR, 0);
	return velocity_wait(vlc, VELOCITY_MIISR, VELOCITY_MIISR_IDLE, true) ? 0 : VELOCITY_ETIMEDOUT;
}

// Waits for the idle bit to drop, which shows that polling has really begun; the stop routine
// waits for the opposite state.
static int velocity_autopoll_start(velocity_nic* vlc) {
	vlc->regs.write8(VELOCITY_MIICR, VELOCITY_MIICR_AUTOPOLL);
	return velocity_wait(vlc, VELOCITY_MIISR, VELOCITY_MIISR_IDLE, false) ? 0 : VELOCITY_ETIMEDOUT;
}

// Works because the mii_interface is embedded in velocity_nic; the pointer passed must be that
// member's own address.
static velocity_nic* velocity_of_mdio(mii_interface* mdio) { return container_of(mdio, velocity_nic, mdio); }

// Returns the 16-bit register value, or VELOCITY_ETIMEDOUT if the command bit never clears. The
// PHY address argument is ignored. Automatic polling is resumed on both outcomes, since link
// reporting depends on it.
static int velocity_mii_read(mii_interface* mdio, unsigned int, unsigned int reg) {
	velocity_nic* vlc = velocity_of_mdio(mdio);
	velocity_autopoll_stop(vlc);
	vlc->regs.write8(VELOCITY_MIIADR, static_cast<uint8_t>(reg));
	vlc->regs.write8(VELOCITY_MIICR, vlc->regs.read8(VELOCITY_MIICR) | VELOCITY_MIICR_RCMD);
	bool done = velocity_wait(vlc, VELOCITY_MIICR, VELOCITY_MIICR_RCMD, false);
	uint16_t value = vlc->regs.read16(VELOCITY_MIIDATA);
	velocity_autopoll_start(vlc);
	return done ? value : VELOCITY_ETIMEDOUT;
}

static int velocity_mii_write(mii_interface* mdio, unsigned int, unsigned int reg, unsigned int data) {
	velocity_nic* vlc = velocity_of_mdio(mdio);
	velocity_autopoll_stop(vlc);
	vlc->regs.write8(VELOCITY_MIIADR, static_cast<uint8_t>(reg));
	vlc->regs.write16(VELOCITY_MIIDATA, static_cast<uint16_t>(data));
	// The command bit goes in last, once address and data are in place, because it starts the
	// transfer.
	vlc->regs.write8(VELOCITY_MIICR, vlc->regs.read8(VELOCITY_MIICR) | VELOCITY_MIICR_WCMD);
	bool done = velocity_wait(vlc, VELOCITY_MIICR, VELOCITY_MIICR_WCMD, false);
	velocity_autopoll_start(vlc);
	return done ? 0 : VELOCITY_ETIMEDOUT;
}

static const mii_operations velocity_mii_operations = {
	.read = velocity_mii_read,
	.write = velocity_mii_write,
};

static void velocity_check_link(net_device* netdev) {
	velocity_nic* vlc = velocity_of(netdev);
	if (vlc->regs.read8(VELOCITY_PHYSR) & VELOCITY_PHYSR_LINK)
		netdev_link_up(netdev);
	else
		netdev_link_down(netdev);
	velocity_autopoll_start(vlc);
}

// ---- receive ---------------------------------------------------------------------------------

// A slot is filled with its status cleared, and the controller gets it only once the
// other three of its group are filled too.
static void velocity_refill_rx(velocity_nic* vlc) {
	while (vlc->rx_prod - vlc->rx_cons < VELOCITY_NUM_DESC) {
		io_buffer* iobuf = alloc_iob(VELOCITY_RX_MAX_LEN);
		if (!iobuf)
			break;
		unsigned slot = velocity_slot(vlc->rx_prod++);
		velocity_rx_descriptor* desc = &vlc->rx_ring[slot];
		// Ownership stays clear here, so a filled slot in an unfinished group looks the same as
		// one the controller has finished with. That is why the receive poll stops at rx_handed
		// and does not trust the bit alone.
		desc->status = 0;
		desc->reserved = 0;
		desc->address = static_cast<uint32_t>(virt_to_bus(iobuf->data));
		desc->size = VELOCITY_RX_SIZE;
		vlc->rx_iob[slot] = iobuf;
		// With groups of four, slot 7 completes a group: 7 + 1 - 4 = 4, so slots 4 to 7 change
		// owner together.
		if (slot % VELOCITY_RX_GROUP == VELOCITY_RX_GROUP - 1) {
			// Addresses and sizes must reach memory before any ownership bit, or the controller
			// could use a half-written descriptor.
			wmb();
			for (unsigned i = slot + 1 - VELOCITY_RX_GROUP; i <= slot; i++)
				vlc->rx_ring[i].status = VELOCITY_DESC_OWN;
			vlc->rx_commit += VELOCITY_RX_GROUP;
			vlc->rx_handed = vlc->rx_prod;
		}
	}
	// The ownership bits must be visible in memory before the register write below tells the
	// controller about them.
	mb();
	// Only whole groups are counted, so the number announced is a multiple of VELOCITY_RX_GROUP;
	// zero means no group was completed and the register is left alone.
	if (vlc->rx_commit) {
		vlc->regs.write16(VELOCITY_RX_COMMIT, static_cast<uint16_t>(vlc->rx_commit));
		vlc->rx_commit = 0;
	}
}

static void velocity_poll_rx(net_device* netdev) {
	velocity_nic* vlc = velocity_of(netdev);
	// Suppose the ring was full with N slots and one frame was taken. Refill fills that slot
	// again, making rx_prod N + 1, but rx_handed stays N until three more are filled, so this loop
	// ends at N.
	while (vlc->rx_cons != vlc->rx_handed) {
		unsigned slot = velocity_slot(vlc->rx_cons);
		// One volatile read gives a single snapshot, so ownership, length and error bits all
		// belong to the same state of the descriptor.
		uint32_t status = static_cast<volatile velocity_rx_descriptor*>(&vlc->rx_ring[slot])->status;
		if (status & VELOCITY_DESC_OWN)
			break;
		// Keeps later reads of the frame from being done ahead of the ownership check.
		rmb();
		io_buffer* iobuf = vlc->rx_iob[slot];
		vlc->rx_iob[slot] = nullptr;
		// The slot is released before the frame is judged, so bad frames free their slot for
		// refill as well.
		vlc->rx_cons++;
		// The length counts the CRC, which may be cut; a frame longer than the buffer size
		// the descriptor gave the chip (not the larger buffer behind it) is none it wrote.
		size_t len = (status >> VELOCITY_DESC_LEN_SHIFT) & VELOCITY_DESC_LEN_MASK;
		// The lower bound is tested first, so the subtraction cannot wrap. The smallest accepted
		// length is 18, a 14-byte Ethernet header plus the CRC; a reported 64 becomes 60 bytes of
		// frame.
		if (len < VELOCITY_CRC_LEN + ETH_HLEN || len - VELOCITY_CRC_LEN > VELOCITY_RX_BUF_SIZE) {
			netdev_rx_err(netdev, iobuf, VELOCITY_EINVAL_LEN);
			continue;
		}
		iob_put(iobuf, len - VELOCITY_CRC_LEN);
		if ((status & VELOCITY_RX_GOOD) && !(status & VELOCITY_RX_ERRORS))
			netdev_rx(netdev, iobuf);
		else
			netdev_rx_err(netdev, iobuf, VELOCITY_EINVAL_RX);
	}
}

// ---- transmit --------------------------------------------------------------------------------

static int velocity_transmit(net_device* netdev, io_buffer* iobuf) {
	velocity_nic* vlc = velocity_of(netdev);
	// A full ring is refused before any state changes, so the caller still holds the buffer.
	if (vlc->tx_prod - vlc->tx_cons >= VELOCITY_NUM_DESC)
		return VELOCITY_ENOBUFS;
	iob_pad(iobuf, ETH_ZLEN);
	velocity_tx_descriptor* desc = &vlc->tx_ring[velocity_slot(vlc->tx_prod++)];
	// The length sits in the upper field of the word and goes into both the length and the status
	// word of the descriptor.
	uint32_t len = (static_cast<uint32_t>(iob_len(iobuf)) & VELOCITY_DESC_LEN_MASK) << VELOCITY_DESC_LEN_SHIFT;
	desc->control = VELOCITY_TX_CONTROL;
	desc->address = static_cast<uint32_t>(virt_to_bus(iobuf->data));
	desc->length = len;
	// Everything else in the descriptor must be in memory before the status write gives it to the
	// controller; the full barrier after that does the same for the wake-up register.
	wmb();
	desc->status = len | VELOCITY_DESC_OWN;
	mb();
	vlc->regs.write8(VELOCITY_TXQCSR, vlc->regs.read8(VELOCITY_TXQCSR) | VELOCITY_TXQCSR_WAKE);
	return 0;
}

// No buffer is recorded per slot, so completions are reported strictly in ring order and the loop
// stops at the first descriptor the controller still owns.
static void velocity_poll_tx(net_device* netdev) {
	velocity_nic* vlc = velocity_of(netdev);
	while (vlc->tx_cons != vlc->tx_prod) {
		uint32_t status =
			static_cast<volatile velocity_tx_descriptor*>(&vlc->tx_ring[velocity_slot(vlc->tx_cons)])
				->status;
		if (status & VELOCITY_DESC_OWN)
			break;
		vlc->tx_cons++;
		netdev_tx_complete_next_err(netdev, (status & VELOCITY_TX_ERROR) ? VELOCITY_EINVAL_TX : 0);
	}
}

static void velocity_poll(net_device* netdev) {
	velocity_nic* vlc = velocity_of(netdev);
	// Sampled before the acknowledging write below, which would otherwise lose the link event.
	uint8_t isr_high = vlc->regs.read8(VELOCITY_ISR_HIGH);
	// Acknowledged before the rings are looked at, so an event arriving during the work is raised
	// afresh and seen by the next poll.
	vlc->regs.write16(VELOCITY_ISR, 0xffff);
	velocity_poll_rx(netdev);
	velocity_poll_tx(netdev);
	if (isr_high & VELOCITY_ISR_HIGH_LINK)
		velocity_check_link(netdev);
	// Refilling comes after the receive poll, which is what frees slots; the queue is then woken
	// in case it had run out of descriptors.
	velocity_refill_rx(vlc);
	vlc->regs.write16(VELOCITY_RXQCSR, VELOCITY_RXQCSR_RUN_WAKE);
}

static void velocity_irq(net_device* netdev, int enable) {
	// Separate set and clear registers let the same mask switch interrupts either way without a
	// read-modify-write.
	velocity_of(netdev)->regs.write8(enable ? VELOCITY_CR3_SET : VELOCITY_CR3_CLEAR, VELOCITY_CR3_INTERRUPTS);
}

// ---- open and close --------------------------------------------------------------------------

static void velocity_free_rings(velocity_nic* vlc) {
	free_memblock(vlc->rx_ring, VELOCITY_RX_RING_LEN);
	free_memblock(vlc->tx_ring, VELOCITY_TX_RING_LEN);
	vlc->rx_ring = nullptr;
	vlc->tx_ring = nullptr;
}

static int velocity_open(net_device* netdev) {
	velocity_nic* vlc = velocity_of(netdev);
	// Counters start at zero because the controller starts at the base of the rings programmed
	// below; the two must agree on slot 0.
	vlc->rx_prod = vlc->rx_cons = vlc->rx_handed = vlc->rx_commit = 0;
	vlc->tx_prod = vlc->tx_cons = 0;
	vlc->rx_ring = static_cast<velocity_rx_descriptor*>(alloc_memblock(VELOCITY_RX_RING_LEN, 64, 0));
	vlc->tx_ring = static_cast<velocity_tx_descriptor*>(alloc_memblock(VELOCITY_TX_RING_LEN, 64, 0));
	if (!vlc->rx_ring || !vlc->tx_ring) {
		velocity_free_rings(vlc);
		return VELOCITY_ENOMEM;
	}
	memset(vlc->rx_ring, 0, VELOCITY_RX_RING_LEN);
	memset(vlc->tx_ring, 0, VELOCITY_TX_RING_LEN);

	vlc->regs.write32(VELOCITY_RXRING, static_cast<uint32_t>(virt_to_bus(vlc->rx_ring)));
	// The size registers take the index of the last descriptor, one less than the count.
	vlc->regs.write16(VELOCITY_RXRING_SIZE, VELOCITY_NUM_DESC - 1);
	vlc->regs.write32(VELOCITY_TXRING, static_cast<uint32_t>(virt_to_bus(vlc->tx_ring)));
	vlc->regs.write16(VELOCITY_TXRING_SIZE, VELOCITY_NUM_DESC - 1);
	// Runs after the ring base and size are programmed, since it also announces the filled
	// descriptors to the controller.
	velocity_refill_rx(vlc);

	vlc->regs.write16(VELOCITY_TXQCSR, VELOCITY_TXQCSR_RUN);
	vlc->regs.write16(VELOCITY_RXQCSR, VELOCITY_RXQCSR_RUN_WAKE);
	vlc->regs.write8(VELOCITY_IMR0, 0xff);
	vlc->regs.write8(VELOCITY_IMR1, 0xff);
	vlc->regs.write8(VELOCITY_CR0_CLEAR, VELOCITY_CR0_CLEAR_OPEN1);
	vlc->regs.write8(VELOCITY_CR0_CLEAR, VELOCITY_CR0_CLEAR_OPEN2);
	vlc->regs.write8(VELOCITY_CR0_SET, VELOCITY_CR0_START);
	vlc->regs.write8(VELOCITY_RCR, VELOCITY_RCR_ALL);
	velocity_check_link(netdev);
	velocity_autopoll_start(vlc);
	return 0;
}

static void velocity_close(net_device* netdev) {
	velocity_nic* vlc = velocity_of(netdev);
	// The controller is stopped and its ring registers are cleared before any memory is released,
	// because it reaches rings and buffers by DMA.
	vlc->regs.write8(VELOCITY_CR0_CLEAR, VELOCITY_CR0_CLEAR_CLOSE);
	vlc->regs.write8(VELOCITY_CR0_SET, VELOCITY_CR0_STOP);
	vlc->regs.write32(VELOCITY_RXRING, 0);
	vlc->regs.write16(VELOCITY_RXRING_SIZE, 0);
	vlc->regs.write32(VELOCITY_TXRING, 0);
	vlc->regs.write16(VELOCITY_TXRING_SIZE, 0);
	velocity_free_rings(vlc);
	for (auto& iobuf : vlc->rx_iob) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
	vlc->rx_prod = vlc->rx_cons = vlc->rx_handed = vlc->rx_commit = 0;
	vlc->tx_prod = vlc->tx_cons = 0;
}

static const net_device_operations velocity_operations = {
	.open = velocity_open,
	.close = velocity_close,
	.transmit = velocity_transmit,
	.poll = velocity_poll,
	.irq = velocity_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int velocity_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(velocity_nic));
	if (!netdev)
		return VELOCITY_ENOMEM;
	netdev->op = &velocity_operations;
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	velocity_nic* vlc = velocity_of(netdev);
	adjust_pci_device(pci);

	// Preset for the jump just below; later steps store their own code before they can fail.
	int rc = VELOCITY_ENODEV;
	if (!pci->membase)
		goto err_bar;
	vlc->regs = io_window::mmio(pci->membase, VELOCITY_WINDOW_LEN);
	rc = velocity_reset(vlc);
	if (rc != 0)
		goto err_bar;
	// The controller reloads its settings from the EEPROM and clears the bit when done; the
	// station address is read only after that.
	vlc->regs.write8(VELOCITY_EECSR, vlc->regs.read8(VELOCITY_EECSR) | VELOCITY_EECSR_RELOAD);
	rc = VELOCITY_ETIMEDOUT;
	if (!velocity_wait(vlc, VELOCITY_EECSR, VELOCITY_EECSR_RELOAD, false))
		goto err_bar;
	for (unsigned i = 0; i < ETH_ALEN; i++)
		netdev->hw_addr[i] = vlc->regs.read8(VELOCITY_MAC + i);

	mdio_init(&vlc->mdio, &velocity_mii_operations);
	mii_init(&vlc->mii, &vlc->mdio, 0);
	rc = mii_reset(&vlc->mii);
	if (rc != 0)
		goto err_reset;
	// A failed read gives a negative value and the write is skipped, so an error code is never
	// written back as register contents.
	if (int gbcr = mii_read(&vlc->mii, VELOCITY_MII_GBCR); gbcr >= 0)
		mii_write(&vlc->mii, VELOCITY_MII_GBCR, static_cast<unsigned>(gbcr) | VELOCITY_MII_GBCR_ADVERTISE);
	if (int bmcr = mii_read(&vlc->mii, MII_BMCR); bmcr >= 0)
		mii_write(&vlc->mii, MII_BMCR, static_cast<unsigned>(bmcr) | VELOCITY_BMCR_SPEED1000);
	// Registration comes last, since the device's operations may be called from then on.
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_reset;
	return 0;

// The labels fall through: a failure after the PHY setup has begun resets the chip first, while
// earlier ones only release the net device.
err_reset:
	velocity_reset(vlc);
err_bar:
	netdev_nullify(netdev);
	netdev_put(netdev);
	pci_set_drvdata(pci, nullptr);
	return rc;
}

static void velocity_remove(pci_device* pci) {
	// The pointer is the one probe stored as driver data. The device is unregistered before the
	// reset, so the chip is not reset under an interface still in use.
	auto* netdev = pci_priv<net_device>(pci);
	unregister_netdev(netdev);
	velocity_reset(velocity_of(netdev));
	netdev_nullify(netdev);
	netdev_put(netdev);
}

static const pci_device_id velocity_nics[] = {
	{"vt6122", 0x1106, 0x3119, 0},
};

PCI_DRIVER(PCI_ORDER_VELOCITY)
velocity_driver = {
	.ids = velocity_nics,
	.id_count = TARN_ARRAY_SIZE(velocity_nics),
	.class_code = 0,
	.class_mask = 0,
	.probe = velocity_probe,
	.remove = velocity_remove,
};

} // namespace tarn
