// National Semiconductor DP83815/DP83820 driver: four descriptors each way in the
// chip's 32- or 64-bit layout, polled; the address comes from the three-wire EEPROM
// behind MEAR.
#include "drivers/net/natsemi.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/spi.h"
#include "drivers/bus/threewire.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"
#include "support/utility.h"

namespace tarn {

// Waits: the reset and the EEPROM reload are each polled 100 times 1 ms apart.
constexpr unsigned NATSEMI_RESET_POLLS = 100;
constexpr unsigned NATSEMI_EEPROM_ADDR_BITS = 6;
constexpr size_t NATSEMI_CRC_LEN = 4;
// One past the last address a 32-bit pointer reaches; a block ending exactly here still fits.
constexpr uint64_t NATSEMI_DMA_LIMIT_32 = uint64_t(1) << 32;
constexpr unsigned NATSEMI_MAC_WORD_SHIFTED = 6; // words 6-9, one bit up
constexpr unsigned NATSEMI_MAC_WORD = 10;        // words 10-12, last first

// One direction's descriptor ring. prod - cons is the number of descriptors in use and stays right
// when the counters wrap: prod 1 with cons 0xffffffff gives 2. The slot stays right too, because
// the ring size of 4 divides 2^32. reg must be filled in before natsemi_create_ring uses it.
struct natsemi_ring {
	uint8_t* block;
	uint32_t prod; // free-running; slot = counter % NATSEMI_NUM_DESC
	uint32_t cons;
	uint32_t reg; // descriptor pointer register
};

// Per-device state, kept in the net device's private area. flags comes from the matched PCI id and
// picks the descriptor layout, the register offsets and the EEPROM format, so it has to be set
// before the first reset.
struct natsemi_nic {
	unsigned long flags;
	io_window regs;
	spi_bit_basher spibit;
	spi_device eeprom;
	natsemi_ring tx;
	natsemi_ring rx;
	// Buffers lent to the chip, by slot. An entry is filled by the refill, cleared when its frame
	// is taken, and freed at close if still there.
	io_buffer* rx_iobuf[NATSEMI_NUM_DESC];
	uint32_t cfg; // the configuration register as last seen
};

static natsemi_nic* natsemi_of(net_device* netdev) { return static_cast<natsemi_nic*>(netdev->priv); }
static bool natsemi_is64(const natsemi_nic* np) { return np->flags & NATSEMI_64BIT; }
static unsigned natsemi_slot(uint32_t counter) { return counter % NATSEMI_NUM_DESC; }
// Memory the 32-bit layout cannot reach.
static bool natsemi_unreachable(const natsemi_nic* np, const void* p, size_t len) {
	return !natsemi_is64(np) && virt_to_bus(p) + len > NATSEMI_DMA_LIMIT_32;
}

// Register offsets that move up by 4 with 64-bit descriptors (the high half of a
// pointer takes the register after the low one).
static uint32_t natsemi_cfg_reg(const natsemi_nic* np, uint32_t reg) { return natsemi_is64(np) ? reg + 4 : reg; }

// ---- descriptors -----------------------------------------------------------------------------

static volatile uint32_t* natsemi_cmdsts(natsemi_ring* ring, unsigned slot) {
	// Byte 16 of the slot in both layouts, so callers need no 32/64-bit case. Volatile because the
	// chip rewrites the word while the driver polls it.
	return reinterpret_cast<volatile uint32_t*>(ring->block + slot * NATSEMI_SLOT_LEN + NATSEMI_CMDSTS);
}

// The 32-bit descriptor begins 12 bytes into its slot, so slot 1 is at block + 44 there and at
// block + 32 in the 64-bit layout. Links and the ring pointer must both use this address.
static uint64_t natsemi_desc_bus(const natsemi_nic* np, const natsemi_ring* ring, unsigned slot) {
	return virt_to_bus(ring->block + slot * NATSEMI_SLOT_LEN + (natsemi_is64(np) ? 0 : NATSEMI_DESC32_START));
}

static void natsemi_set_buffer(const natsemi_nic* np, natsemi_ring* ring, unsigned slot, uint64_t addr) {
	uint8_t* desc = ring->block + slot * NATSEMI_SLOT_LEN;
	if (natsemi_is64(np)) {
		uint64_t v = addr;
		memcpy(desc + 8, &v, sizeof(v));
	} else {
		// Narrowing loses nothing as long as the caller has ruled out the address with
		// natsemi_unreachable first.
		uint32_t v = static_cast<uint32_t>(addr);
		memcpy(desc + 20, &v, sizeof(v));
	}
}

static void natsemi_set_link(const natsemi_nic* np, natsemi_ring* ring, unsigned slot, uint64_t addr) {
	uint8_t* desc = ring->block + slot * NATSEMI_SLOT_LEN;
	if (natsemi_is64(np)) {
		uint64_t v = addr;
		memcpy(desc, &v, sizeof(v));
	} else {
		uint32_t v = static_cast<uint32_t>(addr);
		memcpy(desc + NATSEMI_DESC32_START, &v, sizeof(v));
	}
}

// Loads a ring pointer register. With 64-bit descriptors the high half goes into the next
// register, which is why the configuration registers behind it move up by 4.
static void natsemi_write_pointer(natsemi_nic* np, uint32_t reg, uint64_t addr) {
	np->regs.write32(reg, static_cast<uint32_t>(addr));
	if (natsemi_is64(np))
		np->regs.write32(reg + 4, static_cast<uint32_t>(addr >> 32));
}

// Allocates a ring aligned to its own 128 bytes, links it into a circle and gives the chip its
// start. On failure block is null and the chip's pointer register has not been touched.
static int natsemi_create_ring(natsemi_nic* np, natsemi_ring* ring) {
	ring->block = static_cast<uint8_t*>(alloc_memblock(NATSEMI_RING_LEN, NATSEMI_RING_LEN, 0));
	if (!ring->block)
		return NATSEMI_ENOMEM;
	if (natsemi_unreachable(np, ring->block, NATSEMI_RING_LEN)) {
		free_memblock(ring->block, NATSEMI_RING_LEN);
		ring->block = nullptr;
		return NATSEMI_ENOTSUP;
	}
	// Zeroed status words have OWN clear, which on the transmit side means nothing is waiting to
	// be sent.
	memset(ring->block, 0, NATSEMI_RING_LEN);
	ring->prod = ring->cons = 0;
	// The modulo closes the circle: slot 3 links back to slot 0.
	for (unsigned i = 0; i < NATSEMI_NUM_DESC; i++)
		natsemi_set_link(np, ring, i, natsemi_desc_bus(np, ring, (i + 1) % NATSEMI_NUM_DESC));
	natsemi_write_pointer(np, ring->reg, natsemi_desc_bus(np, ring, 0));
	return 0;
}

static void natsemi_destroy_ring(natsemi_nic* np, natsemi_ring* ring) {
	// The chip's pointer is cleared before the memory behind it is released.
	natsemi_write_pointer(np, ring->reg, 0);
	free_memblock(ring->block, NATSEMI_RING_LEN);
	ring->block = nullptr;
	ring->prod = ring->cons = 0;
}

// ---- reset, link and EEPROM ------------------------------------------------------------------

static int natsemi_wait_clear(natsemi_nic* np, uint32_t reg, uint32_t bit) {
	// Reads before it waits, so a bit that is already clear costs no delay; one that stays set
	// gives up after about 100 ms.
	for (unsigned i = 0; i < NATSEMI_RESET_POLLS; i++) {
		if (!(np->regs.read32(reg) & bit))
			return 0;
		mdelay(1);
	}
	return NATSEMI_ETIMEDOUT;
}

// Resets the chip, has it reload its settings from the EEPROM, then adjusts the configuration on
// 64-bit parts. Each step waits for the one before, and a timeout leaves np->cfg as it was. Needs
// flags and regs to be set.
static int natsemi_reset(natsemi_nic* np) {
	np->regs.write32(NATSEMI_CR, NATSEMI_CR_RST);
	int rc = natsemi_wait_clear(np, NATSEMI_CR, NATSEMI_CR_RST);
	if (rc != 0)
		return rc;
	np->regs.write32(NATSEMI_PTSCR, NATSEMI_PTSCR_EELOAD);
	rc = natsemi_wait_clear(np, NATSEMI_PTSCR, NATSEMI_PTSCR_EELOAD);
	if (rc != 0)
		return rc;
	uint32_t cfg = np->regs.read32(NATSEMI_CFG);
	// PINT_ACEN is kept only if PINT_CTL is also set. The configuration is read after the reload,
	// so the change is applied on top of what the reload left.
	if (natsemi_is64(np)) {
		if (!(cfg & NATSEMI_CFG_PINT_CTL))
			cfg &= ~NATSEMI_CFG_PINT_ACEN;
		cfg |= NATSEMI_CFG_RESET_BITS;
		np->regs.write32(NATSEMI_CFG, cfg);
	}
	// Not what the register holds: the next link check reports whatever it reads.
	np->cfg = ~cfg;
	return 0;
}

// Compares the configuration register with the last value seen and reports the link only on a
// change, so it is cheap enough to call on every poll.
static void natsemi_check_link(net_device* netdev) {
	natsemi_nic* np = natsemi_of(netdev);
	uint32_t cfg = np->regs.read32(NATSEMI_CFG);
	if (cfg == np->cfg)
		return;
	// MODE_1000 is made to follow the speed status, which is active low: SPDSTS1000 reading 0 sets
	// the mode bit, reading 1 clears it. The adjusted value is what gets remembered below.
	if (np->flags & NATSEMI_GIGABIT_FIXUP) {
		cfg &= ~NATSEMI_CFG_MODE_1000;
		if (!(cfg & NATSEMI_CFG_SPDSTS1000))
			cfg |= NATSEMI_CFG_MODE_1000;
		np->regs.write32(NATSEMI_CFG, cfg);
	}
	np->cfg = cfg;
	if (cfg & NATSEMI_CFG_LNKSTS)
		netdev_link_up(netdev);
	else
		netdev_link_down(netdev);
}

// By SPI line number: clock, data to the EEPROM, data from it, select.
static const uint32_t natsemi_ee_lines[] = {
	NATSEMI_MEAR_EECLK,
	NATSEMI_MEAR_EEDI,
	NATSEMI_MEAR_EEDO,
	NATSEMI_MEAR_EESEL,
};

// The bit-bashing layer passes back only its own member, so the device state is found from that
// member's position inside it.
static natsemi_nic* natsemi_of_basher(bit_basher* basher) { return container_of(basher, natsemi_nic, spibit.basher); }

static void natsemi_spi_write_bit(bit_basher* basher, unsigned int line, unsigned long data) {
	if (line >= TARN_ARRAY_SIZE(natsemi_ee_lines))
		return;
	natsemi_nic* np = natsemi_of_basher(basher);
	uint32_t mask = natsemi_ee_lines[line];
	uint32_t mear = np->regs.read32(NATSEMI_MEAR);
	// Read-modify-write, so the other lines keep their level. data is masked, not tested for
	// non-zero: to raise a line it must have that line's own bit set, as an all-ones value has. A
	// plain 1 would leave the clock (0x04) low.
	np->regs.write32(NATSEMI_MEAR, (mear & ~mask) | (static_cast<uint32_t>(data) & mask));
}

static int natsemi_spi_read_bit(bit_basher* basher, unsigned int line) {
	if (line >= TARN_ARRAY_SIZE(natsemi_ee_lines))
		return 0;
	return (natsemi_of_basher(basher)->regs.read32(NATSEMI_MEAR) & natsemi_ee_lines[line]) ? 1 : 0;
}

static const bit_basher_operations natsemi_basher_ops = {
	.open = nullptr,
	.close = nullptr,
	.write = natsemi_spi_write_bit,
	.read = natsemi_spi_read_bit,
};

// Describes the EEPROM to the SPI and three-wire layers. Must run before natsemi_read_mac, and
// after flags is set, since the bit order depends on it.
static void natsemi_init_eeprom(natsemi_nic* np) {
	np->spibit.bus.mode = SPI_MODE_SSPOL;
	np->spibit.endianness = (np->flags & NATSEMI_EEPROM_LSB_FIRST) ? SPI_BIT_LITTLE_ENDIAN : SPI_BIT_BIG_ENDIAN;
	np->spibit.basher.op = &natsemi_basher_ops;
	init_spi_bit_basher(&np->spibit);
	// Words are two bytes (2^1), so 16 of them make the 32 bytes that natsemi_read_mac asks for.
	np->eeprom.nvs = {
		.word_len_log2 = 1,
		.size = NATSEMI_EEPROM_WORDS,
		.block_size = 1,
		.read = threewire_read,
		.write = threewire_write,
	};
	np->eeprom.bus = &np->spibit.bus;
	np->eeprom.slave = 0;
	np->eeprom.command_len = THREEWIRE_CMD_LEN;
	np->eeprom.address_len = NATSEMI_EEPROM_ADDR_BITS;
}

// The whole declared EEPROM holds both address layouts; nothing past it is read.
static int natsemi_read_mac(natsemi_nic* np, uint8_t* hw_addr) {
	uint16_t words[NATSEMI_EEPROM_WORDS];
	int rc = nvs_read(&np->eeprom.nvs, 0, words, sizeof(words));
	if (rc != 0)
		return rc;
	uint16_t mac[3];
	for (unsigned i = 0; i < 3; i++) {
		if (np->flags & NATSEMI_MAC_SHIFTED) {
			const uint16_t* w = &words[NATSEMI_MAC_WORD_SHIFTED + i];
			// The address is stored one bit off the word boundary, so each word takes its lowest
			// bit from the top of the word before. With word 6 = 0x8000 and word 7 = 0x0001,
			// mac[0] is 0x0002 | 1 = 0x0003. The last step, i = 2, reads words 8 and 9.
			mac[i] = static_cast<uint16_t>((w[1] << 1) | (w[0] >> 15));
		} else {
			// Reversed order: i = 0 takes word 12 and i = 2 takes word 10.
			mac[i] = words[NATSEMI_MAC_WORD + 2 - i];
		}
	}
	// Low byte first: a mac word of 0x1100 gives the bytes 0x00, 0x11.
	for (unsigned i = 0; i < 3; i++) {
		hw_addr[2 * i] = static_cast<uint8_t>(mac[i]);
		hw_addr[2 * i + 1] = static_cast<uint8_t>(mac[i] >> 8);
	}
	return 0;
}

// ---- data path -------------------------------------------------------------------------------

static void natsemi_refill_rx(net_device* netdev) {
	natsemi_nic* np = natsemi_of(netdev);
	natsemi_ring* rx = &np->rx;
	// Tops the ring up to four posted buffers. Running out of memory just ends the loop, leaving
	// the ring shorter until a later call.
	while (rx->prod - rx->cons < NATSEMI_NUM_DESC) {
		io_buffer* iobuf = alloc_iob(NATSEMI_RX_MAX_LEN);
		if (!iobuf)
			break;
		if (natsemi_unreachable(np, iobuf->data, NATSEMI_RX_MAX_LEN)) {
			netdev_rx_err(netdev, iobuf, NATSEMI_ENOTSUP);
			break;
		}
		unsigned slot = natsemi_slot(rx->prod);
		natsemi_set_buffer(np, rx, slot, virt_to_bus(iobuf->data));
		// The buffer address must be visible before the status word, since writing that word with
		// OWN clear hands the descriptor to the chip.
		wmb();
		*natsemi_cmdsts(rx, slot) = NATSEMI_DESC_INTR | NATSEMI_RX_MAX_LEN;
		// The descriptor has to be in memory before the receiver is started below, or the chip
		// could look at the old status.
		wmb();
		np->rx_iobuf[slot] = iobuf;
		rx->prod++;
		np->regs.write32(NATSEMI_CR, NATSEMI_CR_RXE);
	}
}

// Queues one packet and returns without waiting; natsemi_poll_tx reports the result later. Both
// refusals come before prod moves, so an error leaves the ring unchanged.
static int natsemi_transmit(net_device* netdev, io_buffer* iobuf) {
	natsemi_nic* np = natsemi_of(netdev);
	natsemi_ring* tx = &np->tx;
	if (natsemi_unreachable(np, iobuf->data, iob_len(iobuf)))
		return NATSEMI_ENOTSUP;
	if (tx->prod - tx->cons >= NATSEMI_NUM_DESC)
		return NATSEMI_ENOBUFS;
	unsigned slot = natsemi_slot(tx->prod++);
	natsemi_set_buffer(np, tx, slot, virt_to_bus(iobuf->data));
	// OWN goes in last: once the chip sees it, it may fetch the buffer address at once.
	wmb();
	*natsemi_cmdsts(tx, slot) = NATSEMI_DESC_OWN | NATSEMI_DESC_INTR | static_cast<uint32_t>(iob_len(iobuf));
	wmb();
	np->regs.write32(NATSEMI_CR, NATSEMI_CR_TXE);
	return 0;
}

// Transmit descriptors are done when the chip gives them back (clears OWN), receive
// descriptors when it sets OWN on a completed frame.
static void natsemi_poll_tx(net_device* netdev) {
	natsemi_ring* tx = &natsemi_of(netdev)->tx;
	while (tx->cons != tx->prod) {
		uint32_t status = *natsemi_cmdsts(tx, natsemi_slot(tx->cons));
		if (status & NATSEMI_DESC_OWN)
			break;
		// Descriptors are retired strictly in the order they were queued, which is what lets the
		// completion name no buffer and simply finish the oldest packet. The loop stops at the
		// first one the chip still holds.
		tx->cons++;
		netdev_tx_complete_next_err(netdev, (status & NATSEMI_DESC_OK) ? 0 : NATSEMI_EIO);
	}
}

static void natsemi_poll_rx(net_device* netdev) {
	natsemi_nic* np = natsemi_of(netdev);
	natsemi_ring* rx = &np->rx;
	while (rx->cons != rx->prod) {
		unsigned slot = natsemi_slot(rx->cons);
		uint32_t status = *natsemi_cmdsts(rx, slot);
		if (!(status & NATSEMI_DESC_OWN))
			break;
		// Keeps reads of the frame from being done ahead of the OWN test that says it is complete.
		rmb();
		io_buffer* iobuf = np->rx_iobuf[slot];
		// From here the buffer belongs to the network stack, on the error paths too; clearing the
		// entry keeps close from freeing it again.
		np->rx_iobuf[slot] = nullptr;
		rx->cons++;
		// The length counts the CRC; one outside the posted buffer is no frame of ours.
		size_t len = status & NATSEMI_DESC_SIZE_MASK;
		// The accepted range is 18 (CRC plus Ethernet header) to 1526 (CRC plus a full buffer).
		// The lower bound is tested first, so the subtraction cannot wrap below zero.
		if (len < NATSEMI_CRC_LEN + ETH_HLEN || len - NATSEMI_CRC_LEN > NATSEMI_RX_MAX_LEN) {
			netdev_rx_err(netdev, iobuf, NATSEMI_EINVAL_LEN);
			continue;
		}
		iob_put(iobuf, len - NATSEMI_CRC_LEN);
		if (status & NATSEMI_DESC_OK)
			netdev_rx(netdev, iobuf);
		else
			netdev_rx_err(netdev, iobuf, NATSEMI_EIO);
	}
}

// The link is checked first because the early return below would otherwise skip it whenever no
// descriptor event is pending. Refilling comes after receiving, so slots just emptied are posted
// again in the same pass.
static void natsemi_poll(net_device* netdev) {
	natsemi_nic* np = natsemi_of(netdev);
	natsemi_check_link(netdev);
	// Reading clears the register, so every event wanted from this value has to be handled in this
	// call.
	uint32_t isr = np->regs.read32(NATSEMI_ISR);
	if (!isr)
		return;
	if (isr & NATSEMI_IRQ_TXDESC)
		natsemi_poll_tx(netdev);
	if (isr & NATSEMI_IRQ_RXDESC)
		natsemi_poll_rx(netdev);
	natsemi_refill_rx(netdev);
}

// Switches interrupt delivery as a whole; which events count is set separately through IMR in open
// and close.
static void natsemi_irq(net_device* netdev, int enable) {
	natsemi_of(netdev)->regs.write32(NATSEMI_IER, enable ? 1 : 0);
}

// ---- open and close --------------------------------------------------------------------------

static int natsemi_open(net_device* netdev) {
	natsemi_nic* np = natsemi_of(netdev);
	// Programs the station address two bytes at a time, at filter offsets 0, 2 and 4. Bytes 0x00,
	// 0x11 become 0x1100, written as 0x31100 with the byte-enable bits. It uses ll_addr, the
	// address in use, not the one read from the EEPROM.
	for (unsigned i = 0; i < 3; i++) {
		uint32_t rfcr = np->regs.read32(NATSEMI_RFCR);
		np->regs.write32(NATSEMI_RFCR, (rfcr & ~NATSEMI_RFCR_ADDR_MASK) | (2 * i));
		uint32_t word = netdev->ll_addr[2 * i] | (uint32_t(netdev->ll_addr[2 * i + 1]) << 8);
		np->regs.write32(NATSEMI_RFDR, word | NATSEMI_RFDR_BYTES);
	}
	int rc = natsemi_create_ring(np, &np->tx);
	if (rc != 0)
		return rc;
	np->regs.write32(natsemi_cfg_reg(np, NATSEMI_TXCFG), NATSEMI_TXCFG_VALUE);
	rc = natsemi_create_ring(np, &np->rx);
	if (rc != 0) {
		// The transmit ring already exists here and the chip points at it, so it is undone before
		// failing.
		natsemi_destroy_ring(np, &np->tx);
		return rc;
	}
	np->regs.write32(natsemi_cfg_reg(np, NATSEMI_RXCFG), NATSEMI_RXCFG_VALUE);
	// Written whole, which also drops the address offset left by the loop above.
	np->regs.write32(NATSEMI_RFCR, NATSEMI_RFCR_ACCEPT_ALL);
	// Needs the receive ring and its configuration in place, since posting the first buffer also
	// starts the receiver.
	natsemi_refill_rx(netdev);
	np->regs.write32(NATSEMI_IMR, NATSEMI_IRQ_RXDESC | NATSEMI_IRQ_TXDESC);
	natsemi_check_link(netdev);
	return 0;
}

static void natsemi_close(net_device* netdev) {
	natsemi_nic* np = natsemi_of(netdev);
	// Events are masked and both directions told to stop before any buffer or ring is released.
	np->regs.write32(NATSEMI_IMR, 0);
	np->regs.write32(NATSEMI_CR, NATSEMI_CR_TXD_RXD);
	for (auto& iobuf : np->rx_iobuf) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
	natsemi_destroy_ring(np, &np->rx);
	natsemi_destroy_ring(np, &np->tx);
}

static const net_device_operations natsemi_operations = {
	.open = natsemi_open,
	.close = natsemi_close,
	.transmit = natsemi_transmit,
	.poll = natsemi_poll,
	.irq = natsemi_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int natsemi_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(natsemi_nic));
	if (!netdev)
		return NATSEMI_ENOMEM;
	netdev->op = &natsemi_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	natsemi_nic* np = natsemi_of(netdev);
	np->flags = pci->id->driver_data;
	np->tx.reg = NATSEMI_TXDP;
	np->rx.reg = NATSEMI_RXDP;

	adjust_pci_device(pci);
	int rc = NATSEMI_ENODEV;
	if (!pci->membase)
		goto err_bar;
	np->regs = io_window::mmio(pci->membase, NATSEMI_WINDOW_LEN);
	rc = natsemi_reset(np);
	if (rc != 0)
		goto err_reset;
	natsemi_init_eeprom(np);
	rc = natsemi_read_mac(np, netdev->hw_addr);
	if (rc != 0)
		goto err_reset;
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_reset;
	// Reset left a value that cannot match, so this gives the newly registered device its first
	// link state.
	natsemi_check_link(netdev);
	return 0;

// The chip is reset only if its window was mapped; without a memory BAR the jump goes straight to
// err_bar.
err_reset:
	natsemi_reset(np);
err_bar:
	netdev_nullify(netdev);
	netdev_put(netdev);
	pci_set_drvdata(pci, nullptr);
	return rc;
}

static void natsemi_remove(pci_device* pci) {
	auto* netdev = pci_priv<net_device>(pci);
	// Unregistered before the reset, and the reset before the last reference is dropped, because
	// np lives inside the net device.
	unregister_netdev(netdev);
	natsemi_reset(natsemi_of(netdev));
	netdev_nullify(netdev);
	netdev_put(netdev);
}

// The last field becomes np->flags. The DP83815 entry takes 32-bit descriptors and the shifted
// address; the DP83820 entry, without those two EEPROM flags, reads most significant bit first and
// takes words 10-12.
static const pci_device_id natsemi_nics[] = {
	{"dp83815", 0x100b, 0x0020, NATSEMI_EEPROM_LSB_FIRST | NATSEMI_MAC_SHIFTED},
	{"dp83820", 0x100b, 0x0022, NATSEMI_64BIT | NATSEMI_GIGABIT_FIXUP},
};

PCI_DRIVER(PCI_ORDER_DP83815)
natsemi_driver = {
	.ids = natsemi_nics,
	.id_count = TARN_ARRAY_SIZE(natsemi_nics),
	.class_code = 0,
	.class_mask = 0,
	.probe = natsemi_probe,
	.remove = natsemi_remove,
};

} // namespace tarn
