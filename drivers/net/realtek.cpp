// Realtek RTL8129/8139/8169 driver, polled. The model is chosen from how two registers
// answer, never from the PCI id: clones of every kind carry every id.
#include "drivers/net/realtek.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/mii.h"
#include "drivers/bus/nvo.h"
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

// Waits: the reset is polled 100 times 1 ms apart, a PHY access 500 times 1 us apart.
constexpr unsigned RTL_RESET_POLLS = 100;
constexpr unsigned RTL_PHY_POLLS = 500;
// Sizes are in 16-bit words, so these parts hold 128 and 256 bytes. The larger part is sent 8
// address bits although 7 would number its 128 words.
constexpr unsigned RTL_EEPROM_SMALL_WORDS = 64, RTL_EEPROM_SMALL_ADDR_BITS = 6;
constexpr unsigned RTL_EEPROM_LARGE_WORDS = 128, RTL_EEPROM_LARGE_ADDR_BITS = 8;
constexpr unsigned RTL_MII_GBCR = 9; // 1000BASE-T control
constexpr uint16_t RTL_MII_GBCR_ADVERTISE = 0x0300;
constexpr size_t RTL_TX_MIN_LEN = ETH_ZLEN;
constexpr size_t RTL_CRC_LEN = 4;
constexpr uint64_t RTL_DMA_LIMIT = uint64_t(1) << 32;
// The most frames of the smallest size the ring can hold: a sane chip never reports
// more between two polls.
constexpr unsigned RTL_RXBUF_MAX_FRAMES = RTL_RXBUF_RING / (4 + ETH_ZLEN);

// `prod - cons` is the number of slots in use, and unsigned arithmetic keeps it right when the
// counters wrap. With four slots, prod 6 and cons 3 mean three in use: slots 3, 0 and 1. The
// ring-buffer model has no descriptors but still uses the transmit counters to share out its
// transmit registers.
struct realtek_ring {
	realtek_descriptor* desc;
	uint32_t prod; // free-running; slot = counter % RTL_NUM_DESC
	uint32_t cons;
	uint32_t reg; // base-address register pair
	size_t len;   // descriptor array bytes
};

// `legacy` and `phyregs` are never both set; with both clear the chip is a descriptor-ring 8139.
// realtek_detect settles this once at probe, and the other methods branch on it.
struct realtek_nic {
	io_window regs;
	spi_bit_basher spibit;
	spi_device eeprom;
	nvo_block nvo;
	bool nvo_present;
	mii_interface mdio;
	mii_device mii;
	bool legacy;  // ring-buffer model
	bool phyregs; // PHY-register model
	// Offset of the transmit doorbell, which differs between the two descriptor models; the
	// ring-buffer model does not use it.
	uint32_t tppoll;
	realtek_ring tx;
	realtek_ring rx;
	// Indexed by slot. An entry is null unless its buffer is posted to the chip, so close can tell
	// what it still owns.
	io_buffer* rx_iobuf[RTL_NUM_DESC];
	uint8_t* rx_buffer; // ring-buffer model
	// Where the next unread frame header starts in `rx_buffer`.
	uint32_t rx_offset;
};

static realtek_nic* realtek_of(net_device* netdev) { return static_cast<realtek_nic*>(netdev->priv); }
static unsigned realtek_slot(uint32_t counter) { return counter % RTL_NUM_DESC; }
// The limit is exclusive: 16 bytes at 0xfffffff0 end exactly at 4 GiB and still pass.
static bool realtek_below_4gib(const void* p, size_t len) { return virt_to_bus(p) + len <= RTL_DMA_LIMIT; }

// The chip clears the reset bit itself when it has finished, so the loop waits for it to drop and
// gives up after about 100 ms.
static int realtek_reset(realtek_nic* rtl) {
	rtl->regs.write8(RTL_CR, RTL_CR_RST);
	for (unsigned i = 0; i < RTL_RESET_POLLS; i++) {
		if (!(rtl->regs.read8(RTL_CR) & RTL_CR_RST))
			return 0;
		mdelay(1);
	}
	return REALTEK_ETIMEDOUT;
}

// ---- PHY (PHY-register model only) -----------------------------------------------------------

static realtek_nic* realtek_of_mdio(mii_interface* mdio) { return container_of(mdio, realtek_nic, mdio); }

// The PHY address argument is ignored, since the access register is given only a register number.
// Success returns a 16-bit value, so callers can tell it from a negative error.
static int realtek_mii_read(mii_interface* mdio, unsigned int, unsigned int reg) {
	realtek_nic* rtl = realtek_of_mdio(mdio);
	if (!rtl->phyregs)
		return REALTEK_ENOTSUP_PHY;
	// The flag works in opposite directions: a read starts with it clear and waits for the chip to
	// set it, while a write starts with it set and waits for it to clear.
	rtl->regs.write32(RTL_PHYAR, reg << RTL_PHYAR_REG_SHIFT);
	for (unsigned i = 0; i < RTL_PHY_POLLS; i++) {
		uint32_t value = rtl->regs.read32(RTL_PHYAR);
		if (value & RTL_PHYAR_FLAG)
			return static_cast<int>(value & 0xffff);
		udelay(1);
	}
	return REALTEK_ETIMEDOUT_PHY;
}

static int realtek_mii_write(mii_interface* mdio, unsigned int, unsigned int reg, unsigned int data) {
	realtek_nic* rtl = realtek_of_mdio(mdio);
	if (!rtl->phyregs)
		return REALTEK_ENOTSUP_PHY;
	rtl->regs.write32(RTL_PHYAR, RTL_PHYAR_FLAG | (reg << RTL_PHYAR_REG_SHIFT) | (data & 0xffff));
	for (unsigned i = 0; i < RTL_PHY_POLLS; i++) {
		if (!(rtl->regs.read32(RTL_PHYAR) & RTL_PHYAR_FLAG))
			return 0;
		udelay(1);
	}
	return REALTEK_ETIMEDOUT_PHY;
}

static const mii_operations realtek_mii_operations = {
	.read = realtek_mii_read,
	.write = realtek_mii_write,
};

// ---- EEPROM lines ----------------------------------------------------------------------------

// By SPI line number: clock, data to the EEPROM, data from it, select.
static const uint8_t realtek_ee_lines[] = {
	RTL_9346CR_EESK,
	RTL_9346CR_EEDI,
	RTL_9346CR_EEDO,
	RTL_9346CR_EECS,
};

static realtek_nic* realtek_of_basher(bit_basher* basher) { return container_of(basher, realtek_nic, spibit.basher); }

// Each write is read back, so it has reached the EEPROM before the next line changes.
static void realtek_ee_write(realtek_nic* rtl, uint8_t value) {
	rtl->regs.write8(RTL_9346CR, value);
	rtl->regs.read8(RTL_9346CR);
}

// Opening selects the EEPROM mode that later line changes must preserve; closing writes 0 to leave
// it.
static void realtek_spi_open(bit_basher* basher) { realtek_ee_write(realtek_of_basher(basher), RTL_9346CR_EEM_EEPROM); }
static void realtek_spi_close(bit_basher* basher) { realtek_ee_write(realtek_of_basher(basher), 0); }

// `data` is used as a mask, so a high level must have the line's own bit set: a plain 1 would
// raise only a line at bit 0. The other bits are read and written back, which keeps the mode and
// the remaining lines steady. Unknown line numbers are ignored.
static void realtek_spi_write_bit(bit_basher* basher, unsigned int line, unsigned long data) {
	realtek_nic* rtl = realtek_of_basher(basher);
	if (line >= TARN_ARRAY_SIZE(realtek_ee_lines))
		return;
	uint8_t mask = realtek_ee_lines[line];
	uint8_t reg = rtl->regs.read8(RTL_9346CR);
	realtek_ee_write(rtl, static_cast<uint8_t>((reg & ~mask) | (data & mask)));
}

static int realtek_spi_read_bit(bit_basher* basher, unsigned int line) {
	if (line >= TARN_ARRAY_SIZE(realtek_ee_lines))
		return 0;
	// Returns the masked bit where it stands, so high is any non-zero value and not necessarily 1.
	return realtek_of_basher(basher)->regs.read8(RTL_9346CR) & realtek_ee_lines[line];
}

static const bit_basher_operations realtek_basher_ops = {
	.open = realtek_spi_open,
	.close = realtek_spi_close,
	.write = realtek_spi_write_bit,
	.read = realtek_spi_read_bit,
};

// Mode, bit order and operations are filled in before the bit-basher is initialised. The chip's
// own size bit then picks word count and address length together; as the address is clocked out
// serially, a wrong length would shift everything after it.
static void realtek_init_eeprom(realtek_nic* rtl) {
	rtl->spibit.bus.mode = SPI_MODE_SSPOL;
	rtl->spibit.endianness = SPI_BIT_BIG_ENDIAN;
	rtl->spibit.basher.op = &realtek_basher_ops;
	init_spi_bit_basher(&rtl->spibit);
	bool large = rtl->regs.read32(RTL_RCR) & RTL_RCR_9356SEL;
	rtl->eeprom.nvs = {
		.word_len_log2 = 1,
		.size = large ? RTL_EEPROM_LARGE_WORDS : RTL_EEPROM_SMALL_WORDS,
		.block_size = 1,
		.read = threewire_read,
		.write = threewire_write,
	};
	rtl->eeprom.bus = &rtl->spibit.bus;
	rtl->eeprom.slave = 0;
	rtl->eeprom.command_len = THREEWIRE_CMD_LEN;
	rtl->eeprom.address_len = large ? RTL_EEPROM_LARGE_ADDR_BITS : RTL_EEPROM_SMALL_ADDR_BITS;
}

static void realtek_read_mac_registers(realtek_nic* rtl, uint8_t* hw_addr) {
	for (unsigned i = 0; i < ETH_ALEN; i++)
		hw_addr[i] = rtl->regs.read8(RTL_IDR0 + i);
}

// The EEPROM serves only when it carries its identifier; it then holds the address
// and, unless the chip says otherwise, an option store.
static int realtek_read_mac_eeprom(net_device* netdev) {
	realtek_nic* rtl = realtek_of(netdev);
	realtek_init_eeprom(rtl);
	uint8_t id[2];
	// A failed read and a wrong identifier both fall back to the address registers and count as
	// success. The read is tested first, so `id` is not examined when it was never filled.
	if (nvs_read(&rtl->eeprom.nvs, RTL_EEPROM_ID, id, sizeof(id)) != 0 ||
	    (id[0] | (id[1] << 8)) != RTL_EEPROM_ID_VALUE) {
		realtek_read_mac_registers(rtl, netdev->hw_addr);
		return 0;
	}
	// `nvo_present` records that the store was set up, and both registration and removal depend on
	// it. The store sits inside the net device's private area, hence the device's reference count
	// is passed along.
	if (!(rtl->regs.read8(RTL_CONFIG1) & RTL_CONFIG1_VPD)) {
		nvo_init(&rtl->nvo, &rtl->eeprom.nvs, RTL_EEPROM_NVO, RTL_EEPROM_NVO_LEN, nullptr, &netdev->refcnt);
		rtl->nvo_present = true;
	}
	// Unlike a missing identifier, a failure here is returned and ends the probe.
	return nvs_read(&rtl->eeprom.nvs, RTL_EEPROM_MAC, netdev->hw_addr, ETH_ALEN);
}

static int realtek_init_phy(realtek_nic* rtl) {
	mdio_init(&rtl->mdio, &realtek_mii_operations);
	mii_init(&rtl->mii, &rtl->mdio, 0);
	int rc = mii_reset(&rtl->mii);
	if (rc != 0)
		return rc;
	// If the gigabit control register cannot be read it is left alone, and negotiation still
	// restarts. Otherwise the new bits are added to those present, before the restart that makes
	// the PHY advertise them.
	int gbcr = mii_read(&rtl->mii, RTL_MII_GBCR);
	if (gbcr >= 0)
		mii_write(&rtl->mii, RTL_MII_GBCR, static_cast<unsigned>(gbcr) | RTL_MII_GBCR_ADVERTISE);
	return mii_restart_autoneg(&rtl->mii);
}

static void realtek_check_link(net_device* netdev) {
	realtek_nic* rtl = realtek_of(netdev);
	// The two status bits have opposite senses: LINKSTS set means link up, LINKB set means link
	// down.
	bool up = rtl->phyregs ? (rtl->regs.read8(RTL_PHYSTATUS) & RTL_PHYSTATUS_LINKSTS)
			       : !(rtl->regs.read8(RTL_MSR) & RTL_MSR_LINKB);
	if (up)
		netdev_link_up(netdev);
	else
		netdev_link_down(netdev);
}

// ---- rings -----------------------------------------------------------------------------------

static int realtek_create_ring(realtek_nic* rtl, realtek_ring* ring) {
	// The ring-buffer model has no descriptor array, so this succeeds without allocating anything.
	if (rtl->legacy)
		return 0;
	ring->desc = static_cast<realtek_descriptor*>(alloc_memblock(ring->len, 256, 0));
	if (!ring->desc)
		return REALTEK_ENOMEM;
	// Zeroed descriptors have the ownership bit clear, so the chip finds none to use until a slot
	// is filled in.
	memset(ring->desc, 0, ring->len);
	uint64_t base = virt_to_bus(ring->desc);
	rtl->regs.write32(ring->reg + 4, static_cast<uint32_t>(base >> 32));
	rtl->regs.write32(ring->reg, static_cast<uint32_t>(base));
	return 0;
}

static void realtek_destroy_ring(realtek_nic* rtl, realtek_ring* ring) {
	// The counters restart at zero for every model, so a later open begins again at slot 0.
	ring->prod = ring->cons = 0;
	if (rtl->legacy)
		return;
	// The chip's base address is cleared before the memory goes back to the allocator.
	rtl->regs.write32(ring->reg, 0);
	rtl->regs.write32(ring->reg + 4, 0);
	free_memblock(ring->desc, ring->len);
	ring->desc = nullptr;
}

// Slot 3 is the only one that ends a ring.
static uint16_t realtek_ring_flags(unsigned slot, uint16_t flags) {
	// The end-of-ring mark sends the chip back to slot 0. It shares a word with the ownership bit,
	// so it has to be supplied again each time a descriptor is handed over.
	return slot == RTL_NUM_DESC - 1 ? static_cast<uint16_t>(flags | RTL_DESC_EOR) : flags;
}

static void realtek_refill_rx(realtek_nic* rtl) {
	realtek_ring* rx = &rtl->rx;
	// Tops the ring up until every slot is posted. When allocation fails the ring stays short, and
	// the next poll that sees an event tries again.
	while (rx->prod - rx->cons < RTL_NUM_DESC) {
		io_buffer* iobuf = alloc_iob(RTL_RX_MAX_LEN);
		if (!iobuf)
			break;
		unsigned slot = realtek_slot(rx->prod++);
		realtek_descriptor* desc = &rx->desc[slot];
		desc->address = virt_to_bus(iobuf->data);
		desc->length = RTL_RX_MAX_LEN;
		// Address and length must be visible before the ownership bit, or the chip could use a
		// half-written descriptor.
		mb();
		desc->flags = realtek_ring_flags(slot, RTL_DESC_OWN);
		mb();
		rtl->rx_iobuf[slot] = iobuf;
	}
}

// ---- open and close --------------------------------------------------------------------------

static int realtek_open(net_device* netdev) {
	realtek_nic* rtl = realtek_of(netdev);
	int rc = realtek_create_ring(rtl, &rtl->tx);
	if (rc != 0)
		return rc;
	rc = realtek_create_ring(rtl, &rtl->rx);
	if (rc != 0)
		goto err_rx;
	if (rtl->legacy) {
		rtl->rx_buffer = static_cast<uint8_t*>(alloc_memblock(RTL_RXBUF_LEN, 16, 0));
		// The error is set before each test so that the jump carries the right code; the cleanup
		// labels then undo the steps in reverse order.
		rc = REALTEK_ENOMEM;
		if (!rtl->rx_buffer)
			goto err_buffer;
		rc = REALTEK_ENOTSUP;
		// RBSTART takes only 32 address bits, so a buffer that reaches beyond 4 GiB cannot be
		// described to the chip.
		if (!realtek_below_4gib(rtl->rx_buffer, RTL_RXBUF_LEN))
			goto err_high;
		rtl->rx_offset = 0;
		rtl->regs.write32(RTL_RBSTART, static_cast<uint32_t>(virt_to_bus(rtl->rx_buffer)));
	}

	// All 64 bits of the multicast hash filter are set, so no multicast frame is dropped by hash.
	rtl->regs.write32(RTL_MAR0, 0xffffffff);
	rtl->regs.write32(RTL_MAR0 + 4, 0xffffffff);
	// Transmitter and receiver are enabled before their configuration is written, because this
	// chip family accepts changes to TCR only once TE is set.
	rtl->regs.write8(RTL_CR, RTL_CR_RE | RTL_CR_TE);
	rtl->regs.write32(RTL_TCR, rtl->regs.read32(RTL_TCR) | RTL_TCR_MXDMA_UNLIMITED);
	// Only the RTL_RCR_KEEP bits survive from the old value; the others are replaced. TCR above
	// merely gains bits.
	rtl->regs.write32(RTL_RCR, (rtl->regs.read32(RTL_RCR) & RTL_RCR_KEEP) | RTL_RCR_VALUE);
	if (!rtl->legacy)
		realtek_refill_rx(rtl);
	realtek_check_link(netdev);
	return 0;

err_high:
	free_memblock(rtl->rx_buffer, RTL_RXBUF_LEN);
	rtl->rx_buffer = nullptr;
err_buffer:
	realtek_destroy_ring(rtl, &rtl->rx);
err_rx:
	realtek_destroy_ring(rtl, &rtl->tx);
	return rc;
}

static void realtek_close(net_device* netdev) {
	realtek_nic* rtl = realtek_of(netdev);
	// Both directions are switched off before any memory the chip might still write to is freed.
	rtl->regs.write8(RTL_CR, 0);
	if (rtl->legacy) {
		rtl->regs.write32(RTL_RBSTART, 0);
		free_memblock(rtl->rx_buffer, RTL_RXBUF_LEN);
		rtl->rx_buffer = nullptr;
		rtl->rx_offset = 0;
	}
	realtek_destroy_ring(rtl, &rtl->rx);
	// These are buffers posted but never filled. The entries are nulled so that a later close
	// cannot free them twice.
	for (auto& iobuf : rtl->rx_iobuf) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
	realtek_destroy_ring(rtl, &rtl->tx);
}

// ---- transmit --------------------------------------------------------------------------------

static int realtek_transmit(net_device* netdev, io_buffer* iobuf) {
	realtek_nic* rtl = realtek_of(netdev);
	realtek_ring* tx = &rtl->tx;
	// The same limit covers descriptors and transmit registers. A deferred frame uses no slot and
	// is not an error.
	if (tx->prod - tx->cons >= RTL_NUM_DESC) {
		netdev_tx_defer(netdev, iobuf);
		return 0;
	}
	if (rtl->legacy) {
		// Short frames are padded here for the ring-buffer model only, before `len` is taken: 42
		// bytes become 60.
		iob_pad(iobuf, RTL_TX_MIN_LEN);
		// Tested before `prod` moves, so a refused frame does not use up a slot.
		if (!realtek_below_4gib(iobuf->data, iob_len(iobuf)))
			return REALTEK_ENOTSUP;
	}
	unsigned slot = realtek_slot(tx->prod++);
	uint32_t len = static_cast<uint32_t>(iob_len(iobuf));
	if (rtl->legacy) {
		// The address must go first, because writing the length register starts transmission.
		// Registers are 4 bytes apart, so slot 2 is at offset 8 from the first.
		rtl->regs.write32(RTL_TSAD0 + 4 * slot, static_cast<uint32_t>(virt_to_bus(iobuf->data)));
		rtl->regs.write32(RTL_TSD0 + 4 * slot, len | RTL_TSD_ERTXTH);
		return 0;
	}
	realtek_descriptor* desc = &tx->desc[slot];
	desc->address = virt_to_bus(iobuf->data);
	desc->length = static_cast<uint16_t>(len);
	mb();
	desc->flags = realtek_ring_flags(slot, RTL_DESC_OWN | RTL_DESC_TX_FS_LS);
	mb();
	// The doorbell follows the barrier, so the chip finds the finished descriptor when it looks.
	rtl->regs.write8(rtl->tppoll, RTL_TPPOLL_NPQ);
	return 0;
}

static void realtek_poll_tx(net_device* netdev) {
	realtek_nic* rtl = realtek_of(netdev);
	realtek_ring* tx = &rtl->tx;
	// Frames complete in the order they were queued, so the scan stops at the first unfinished
	// slot.
	while (tx->cons != tx->prod) {
		unsigned slot = realtek_slot(tx->cons);
		// Ownership reads in opposite ways: in the transmit register the bit is set once the chip
		// is done, in a descriptor it is cleared. The volatile access forces a fresh read of
		// memory.
		bool done =
			rtl->legacy
				? (rtl->regs.read32(RTL_TSD0 + 4 * slot) & RTL_TSD_OWN)
				: !(static_cast<volatile realtek_descriptor*>(&tx->desc[slot])->flags & RTL_DESC_OWN);
		if (!done)
			break;
		// The slot is released before completion is reported, so a transmit started from within
		// that call would find room.
		tx->cons++;
		netdev_tx_complete_next(netdev);
	}
}

// ---- receive ---------------------------------------------------------------------------------

// The frame after the header at the read offset; false when the poll must stop with
// the frame left in the buffer.
static bool realtek_rx_one(net_device* netdev) {
	realtek_nic* rtl = realtek_of(netdev);
	// Four little-endian bytes precede each frame: status, then a length that includes the CRC.
	// Length bytes 40 00 give 64, of which 60 are passed on.
	const uint8_t* header = rtl->rx_buffer + rtl->rx_offset;
	uint16_t status = static_cast<uint16_t>(header[0] | (header[1] << 8));
	uint16_t len = static_cast<uint16_t>(header[2] | (header[3] << 8));
	// A header whose frame runs past the buffer, or is no Ethernet frame, is dropped.
	if (!(status & RTL_RXBUF_ROK)) {
		netdev_rx_err(netdev, nullptr, REALTEK_EIO);
	} else if (len < RTL_CRC_LEN + ETH_HLEN || rtl->rx_offset + 4 + len > RTL_RXBUF_LEN) {
		netdev_rx_err(netdev, nullptr, REALTEK_EINVAL_LEN);
	} else {
		io_buffer* iobuf = alloc_iob(len);
		if (!iobuf) {
			// Returning before the offset moves keeps the frame in place, to be tried again at a
			// later poll.
			netdev_rx_err(netdev, nullptr, REALTEK_ENOMEM_RX);
			return false;
		}
		memcpy(iob_put(iobuf, len - RTL_CRC_LEN), header + 4, len - RTL_CRC_LEN);
		netdev_rx(netdev, iobuf);
	}
	// Skips header and frame, then rounds up to the next multiple of 4 and wraps at the end of the
	// ring. From offset 0, a length of 64 gives 71, which the mask brings down to 68.
	rtl->rx_offset = (rtl->rx_offset + 4 + len + 3) & RTL_RXBUF_OFFSET_MASK;
	// The chip's read pointer trails the real offset by a fixed bias. At offset 0 the subtraction
	// goes below zero, and the cast keeps the wrapped 16-bit value.
	rtl->regs.write16(RTL_CAPR, static_cast<uint16_t>(rtl->rx_offset - RTL_CAPR_BIAS));
	// Reading back pushes the write out to the chip before the buffer-empty bit is tested again.
	rtl->regs.read16(RTL_CAPR);
	return true;
}

static void realtek_poll_rx_buffer(net_device* netdev) {
	realtek_nic* rtl = realtek_of(netdev);
	for (unsigned n = 0; n < RTL_RXBUF_MAX_FRAMES; n++) {
		if (rtl->regs.read8(RTL_CR) & RTL_CR_BUFE)
			break;
		if (!realtek_rx_one(netdev))
			break;
	}
}

static void realtek_poll_rx_ring(net_device* netdev) {
	realtek_nic* rtl = realtek_of(netdev);
	realtek_ring* rx = &rtl->rx;
	while (rx->cons != rx->prod) {
		unsigned slot = realtek_slot(rx->cons);
		const volatile realtek_descriptor* desc = &rx->desc[slot];
		uint16_t flags = desc->flags;
		if (flags & RTL_DESC_OWN)
			break;
		// Keeps the length and frame data from being read ahead of the ownership bit that makes
		// them valid.
		rmb();
		size_t len = desc->length & RTL_DESC_LEN_MASK;
		io_buffer* iobuf = rtl->rx_iobuf[slot];
		// The buffer now leaves with the frame or with the error report, so close must not find it
		// here. Advancing `cons` at once frees the slot on every path below.
		rtl->rx_iobuf[slot] = nullptr;
		rx->cons++;
		// The minimum is tested first, so subtracting the CRC length cannot wrap below zero. With
		// a 14-byte Ethernet header, anything under 18 is rejected.
		if (len < RTL_CRC_LEN + ETH_HLEN || len - RTL_CRC_LEN > RTL_RX_MAX_LEN) {
			netdev_rx_err(netdev, iobuf, REALTEK_EINVAL_LEN);
			continue;
		}
		iob_put(iobuf, len - RTL_CRC_LEN);
		if (flags & RTL_DESC_RX_BAD)
			netdev_rx_err(netdev, iobuf, REALTEK_EIO);
		else
			netdev_rx(netdev, iobuf);
	}
}

static void realtek_poll(net_device* netdev) {
	realtek_nic* rtl = realtek_of(netdev);
	uint16_t isr = rtl->regs.read16(RTL_ISR);
	// With no event pending everything is skipped, including the refill.
	if (!isr)
		return;
	// Events are acknowledged before they are handled. One that arrives during the work sets its
	// bit again and is seen by the next poll.
	rtl->regs.write16(RTL_ISR, isr);
	// Error events are handled like good ones, since a failed frame also has to leave the ring.
	if (isr & (RTL_IRQ_TOK | RTL_IRQ_TER))
		realtek_poll_tx(netdev);
	if (isr & (RTL_IRQ_ROK | RTL_IRQ_RER)) {
		if (rtl->legacy)
			realtek_poll_rx_buffer(netdev);
		else
			realtek_poll_rx_ring(netdev);
	}
	if (isr & RTL_IRQ_PUN_LINKCHG)
		realtek_check_link(netdev);
	// Runs after the ring has been drained and on any event, which also retries earlier allocation
	// failures.
	if (!rtl->legacy)
		realtek_refill_rx(rtl);
}

static void realtek_irq(net_device* netdev, int enable) {
	realtek_of(netdev)->regs.write16(RTL_IMR, enable ? RTL_IRQ_ENABLED : 0);
}

static const net_device_operations realtek_operations = {
	.open = realtek_open,
	.close = realtek_close,
	.transmit = realtek_transmit,
	.poll = realtek_poll,
	.irq = realtek_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

// Chips with PHY registers keep 0xDA; descriptor-ring 8139s keep the bits set in 0xE0;
// the rest, which float (all ones) or ignore both, run the ring buffer.
static void realtek_detect(realtek_nic* rtl) {
	// Writes a value and checks whether it sticks. This test decides first, so a chip that would
	// pass both is taken for the PHY-register model.
	rtl->regs.write16(RTL_RMS, RTL_RX_MAX_LEN);
	uint16_t rms = rtl->regs.read16(RTL_RMS);
	uint16_t cpcr = static_cast<uint16_t>(rtl->regs.read16(RTL_CPCR) | RTL_CPCR_BITS);
	rtl->regs.write16(RTL_CPCR, cpcr);
	uint16_t cpcr_back = rtl->regs.read16(RTL_CPCR);
	if (rms == RTL_RX_MAX_LEN) {
		rtl->phyregs = true;
		rtl->tppoll = RTL_TPPOLL_8169;
	} else if (cpcr_back == cpcr && cpcr != 0xffff) {
		rtl->tppoll = RTL_TPPOLL_8139;
	} else {
		rtl->legacy = true;
	}
}

static int realtek_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(realtek_nic));
	if (!netdev)
		return REALTEK_ENOMEM;
	netdev->op = &realtek_operations;
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	realtek_nic* rtl = realtek_of(netdev);
	// Both rings are described before the model is known; on the ring-buffer model their
	// descriptor arrays are simply never allocated.
	rtl->tx = {.desc = nullptr,
		   .prod = 0,
		   .cons = 0,
		   .reg = RTL_TNPDS,
		   .len = RTL_NUM_DESC * sizeof(realtek_descriptor)};
	rtl->rx = {.desc = nullptr,
		   .prod = 0,
		   .cons = 0,
		   .reg = RTL_RDSAR,
		   .len = RTL_NUM_DESC * sizeof(realtek_descriptor)};

	adjust_pci_device(pci);
	int rc = REALTEK_ENODEV;
	// Jumps past the chip reset, as there is no register window yet to reset it through.
	if (!pci->membase)
		goto err_bar;
	rtl->regs = io_window::mmio(pci->membase, RTL_WINDOW_LEN);
	// Detection writes to registers and reads them back, so it starts from a freshly reset chip.
	rc = realtek_reset(rtl);
	if (rc != 0)
		goto err_bar;

	realtek_detect(rtl);
	if (rtl->phyregs) {
		realtek_read_mac_registers(rtl, netdev->hw_addr);
		rc = realtek_init_phy(rtl);
	} else {
		rc = realtek_read_mac_eeprom(netdev);
	}
	if (rc != 0)
		goto err_reset;
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_reset;
	realtek_check_link(netdev);
	// The option store is registered under the net device's settings, so the device has to be
	// registered first.
	if (rtl->nvo_present) {
		rc = register_nvo(&rtl->nvo, netdev_settings(netdev));
		if (rc != 0)
			goto err_nvo;
	}
	return 0;

// Each label undoes one stage and falls into the next. The chip is reset before the reference to
// the memory holding its state is dropped.
err_nvo:
	unregister_netdev(netdev);
err_reset:
	realtek_reset(rtl);
err_bar:
	netdev_nullify(netdev);
	netdev_put(netdev);
	pci_set_drvdata(pci, nullptr);
	return rc;
}

static void realtek_remove(pci_device* pci) {
	auto* netdev = pci_priv<net_device>(pci);
	realtek_nic* rtl = realtek_of(netdev);
	// Takes things down in the reverse of probe order: option store, net device, chip, then
	// memory.
	if (rtl->nvo_present)
		unregister_nvo(&rtl->nvo);
	unregister_netdev(netdev);
	realtek_reset(rtl);
	netdev_nullify(netdev);
	netdev_put(netdev);
}

// An entry only leads to a probe; it does not say which model is driven, and the driver data is 0
// throughout. The last entry accepts device 0x8139 from any vendor.
static const pci_device_id realtek_nics[] = {
	{"clone8169", 0x0001, 0x8168, 0},      {"fpc0106tx", 0x018a, 0x0106, 0},  {"hne300", 0x021b, 0x8139, 0},
	{"s1012", 0x02ac, 0x1012, 0},          {"ttpmon", 0x0357, 0x000a, 0},     {"rtl8129", 0x10ec, 0x8129, 0},
	{"rtl8136", 0x10ec, 0x8136, 0},        {"rtl8138", 0x10ec, 0x8138, 0},    {"rtl8139", 0x10ec, 0x8139, 0},
	{"rtl8167", 0x10ec, 0x8167, 0},        {"rtl8168", 0x10ec, 0x8168, 0},    {"rtl8169", 0x10ec, 0x8169, 0},
	{"smc1211", 0x1113, 0x1211, 0},        {"dfe538", 0x1186, 0x1300, 0},     {"dfe690", 0x1186, 0x1340, 0},
	{"dge528t", 0x1186, 0x4300, 0},        {"sega8139", 0x11db, 0x1234, 0},   {"allied8139", 0x1259, 0xa117, 0},
	{"allied81xx", 0x1259, 0xa11e, 0},     {"allied8169", 0x1259, 0xc107, 0}, {"northen8139", 0x126c, 0x1211, 0},
	{"fe2000vx", 0x13d1, 0xab06, 0},       {"edi8139", 0x1432, 0x9130, 0},    {"fnw3603tx", 0x14ea, 0xab06, 0},
	{"fnw3800tx", 0x14ea, 0xab07, 0},      {"delta8139", 0x1500, 0x1360, 0},  {"usr997902", 0x16ec, 0x0116, 0},
	{"linksys8169", 0x1737, 0x1032, 0},    {"rolf100", 0x1743, 0x8139, 0},    {"addron8139", 0x4033, 0x1360, 0},
	{"clonse8139", PCI_ANY_ID, 0x8139, 0},
};

PCI_DRIVER(PCI_ORDER_REALTEK)
realtek_driver = {
	.ids = realtek_nics,
	.id_count = TARN_ARRAY_SIZE(realtek_nics),
	.class_code = 0,
	.class_mask = 0,
	.probe = realtek_probe,
	.remove = realtek_remove,
};

} // namespace tarn
