// IC+ IP1000A driver, polled: four descriptors each way, each handed over by clearing
// its done bit and given back by the controller setting it.
#include "drivers/net/ip1000a.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/mii.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"
#include "support/utility.h"

namespace tarn {

// Waits: the reset and each EEPROM word are polled 1000 times 1 ms apart.
constexpr unsigned ICPLUS_POLLS = 1000;
// Bytes in one ring; icplus_create_ring allocates and icplus_destroy_ring frees with this same
// length, so the two must stay in step.
constexpr size_t ICPLUS_RING_LEN = ICPLUS_NUM_DESC * sizeof(icplus_descriptor);

// The controller holds the slots from cons up to prod, and prod - cons counts them even after the
// 32-bit counters wrap, because the four slots divide the counter range evenly. With prod 6 and
// cons 3, three descriptors are outstanding, in slots 3, 0 and 1. Equal counters mean empty; a
// difference of ICPLUS_NUM_DESC means full.
struct icplus_ring {
	icplus_descriptor* desc;
	uint32_t prod; // free-running; slot = counter % ICPLUS_NUM_DESC
	uint32_t cons;
	uint32_t listptr; // list pointer register
};

// The EEPROM and bit-bashing callbacks receive only a pointer to their own member and step back to
// this structure with container_of, so eeprom and miibit must stay embedded here by value.
struct icplus_nic {
	io_window regs;
	nvs_device eeprom;
	mii_bit_basher miibit;
	mii_device mii;
	icplus_ring tx;
	icplus_ring rx;
	// Indexed by slot, not by counter. An entry is non-null while its buffer is posted, and
	// icplus_close frees whatever is still here.
	io_buffer* rx_iobuf[ICPLUS_NUM_DESC];
};

static icplus_nic* icplus_of(net_device* netdev) { return static_cast<icplus_nic*>(netdev->priv); }
static unsigned icplus_slot(uint32_t counter) { return counter % ICPLUS_NUM_DESC; }

// Starts the reset, then polls until the busy bit drops, giving up after roughly a second. Open
// failure aside, this is also what stops the controller using the rings before their memory is
// freed.
static int icplus_reset(icplus_nic* ic) {
	ic->regs.write32(ICPLUS_ASICCTRL, ICPLUS_ASICCTRL_RESET);
	for (unsigned i = 0; i < ICPLUS_POLLS; i++) {
		if (!(ic->regs.read32(ICPLUS_ASICCTRL) & ICPLUS_ASICCTRL_RESET_BUSY))
			return 0;
		mdelay(1);
	}
	return ICPLUS_ETIMEDOUT;
}

// ---- EEPROM ----------------------------------------------------------------------------------

// One word per read: the controller fetches words singly.
static int icplus_read_eeprom(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	// The address counts 16-bit words while len counts bytes, so one call yields at most two
	// bytes.
	icplus_nic* ic = container_of(nvs, icplus_nic, eeprom);
	// The address field is narrow: a larger address would spill into the command bits.
	if (len > sizeof(uint16_t) || address >= nvs->size)
		return ICPLUS_EINVAL_EEPROM;
	ic->regs.write16(ICPLUS_EEPROMCTRL, static_cast<uint16_t>(address | ICPLUS_EEPROMCTRL_READ));
	for (unsigned i = 0; i < ICPLUS_POLLS; i++) {
		// The data register is read only once busy has cleared, since the word is not there before
		// that.
		if (!(ic->regs.read16(ICPLUS_EEPROMCTRL) & ICPLUS_EEPROMCTRL_BUSY)) {
			uint16_t word = ic->regs.read16(ICPLUS_EEPROMDATA);
			// Splitting by shifts puts the low byte first whatever the host's byte order: a word
			// of 0x1234 is stored as 0x34, 0x12. A len of 1 copies just the low byte.
			uint8_t bytes[2] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
			memcpy(data, bytes, len);
			return 0;
		}
		mdelay(1);
	}
	return ICPLUS_ETIMEDOUT;
}

static int icplus_write_eeprom(nvs_device*, unsigned int, const void*, size_t) { return ICPLUS_ENOTSUP; }

// ---- PHY lines -------------------------------------------------------------------------------

// By MII line number: clock, data, drive.
static const uint8_t icplus_mii_lines[] = {
	ICPLUS_PHYCTRL_MGMTCLK,
	ICPLUS_PHYCTRL_MGMTDATA,
	ICPLUS_PHYCTRL_MGMTDIR,
};

static icplus_nic* icplus_of_basher(bit_basher* basher) { return container_of(basher, icplus_nic, miibit.basher); }

static void icplus_mii_write_bit(bit_basher* basher, unsigned int line, unsigned long data) {
	if (line >= TARN_ARRAY_SIZE(icplus_mii_lines))
		return;
	icplus_nic* ic = icplus_of_basher(basher);
	uint8_t mask = icplus_mii_lines[line];
	uint8_t reg = ic->regs.read8(ICPLUS_PHYCTRL);
	// Only this line's bit changes; the other bits are written back as read. The data is masked
	// with the line's own bit, so a high level needs that bit set in data, not merely a nonzero
	// value.
	ic->regs.write8(ICPLUS_PHYCTRL, static_cast<uint8_t>((reg & ~mask) | (data & mask)));
	// Read back so the line has changed before the next one does.
	ic->regs.read8(ICPLUS_PHYCTRL);
}

static int icplus_mii_read_bit(bit_basher* basher, unsigned int line) {
	if (line >= TARN_ARRAY_SIZE(icplus_mii_lines))
		return 0;
	// The result is the masked bit in its register position, so a high line reads as nonzero
	// rather than as 1.
	return icplus_of_basher(basher)->regs.read8(ICPLUS_PHYCTRL) & icplus_mii_lines[line];
}

static const bit_basher_operations icplus_basher_ops = {
	.open = nullptr,
	.close = nullptr,
	.write = icplus_mii_write_bit,
	.read = icplus_mii_read_bit,
};

// Any nonzero value in the link speed field counts as link up.
static void icplus_check_link(net_device* netdev) {
	if (icplus_of(netdev)->regs.read8(ICPLUS_PHYCTRL) & ICPLUS_PHYCTRL_LINKSPEED)
		netdev_link_up(netdev);
	else
		netdev_link_down(netdev);
}

// ---- rings -----------------------------------------------------------------------------------

static int icplus_create_ring(icplus_nic* ic, icplus_ring* ring) {
	ring->desc = static_cast<icplus_descriptor*>(alloc_memblock(ICPLUS_RING_LEN, 8, 0));
	if (!ring->desc)
		return ICPLUS_ENOMEM;
	memset(ring->desc, 0, ICPLUS_RING_LEN);
	for (unsigned i = 0; i < ICPLUS_NUM_DESC; i++) {
		// The links form a circle: slot 3 points back to slot 0, so the controller can follow them
		// without the list pointer being rewritten.
		ring->desc[i].next = virt_to_bus(&ring->desc[(i + 1) % ICPLUS_NUM_DESC]);
		ring->desc[i].flags = ICPLUS_FLAGS_INIT;
		// Every slot starts as done, meaning it belongs to the driver; the controller has no work
		// until a slot's done bit is cleared.
		ring->desc[i].control = ICPLUS_CONTROL_DONE | ICPLUS_CONTROL_TX_ONE_FRAG;
	}
	ring->prod = ring->cons = 0;
	uint64_t base = virt_to_bus(ring->desc);
	ic->regs.write32(ring->listptr, static_cast<uint32_t>(base));
	ic->regs.write32(ring->listptr + 4, static_cast<uint32_t>(base >> 32));
	return 0;
}

static void icplus_destroy_ring(icplus_ring* ring) {
	free_memblock(ring->desc, ICPLUS_RING_LEN);
	ring->desc = nullptr;
	ring->prod = ring->cons = 0;
}

static uint64_t icplus_fragment(const io_buffer* iobuf, size_t len) {
	return (virt_to_bus(iobuf->data) & ICPLUS_FRAG_ADDR_MASK) | (uint64_t(len) << ICPLUS_FRAG_LEN_SHIFT);
}

// Fills every free slot, stopping early if a buffer can't be allocated. The counter moves only
// after a successful allocation, so a shortage leaves the slot free for the next poll to retry.
static void icplus_refill_rx(icplus_nic* ic) {
	icplus_ring* rx = &ic->rx;
	bool posted = false;
	while (rx->prod - rx->cons < ICPLUS_NUM_DESC) {
		io_buffer* iobuf = alloc_iob(ICPLUS_RX_MAX_LEN);
		if (!iobuf)
			break;
		unsigned slot = icplus_slot(rx->prod++);
		icplus_descriptor* desc = &rx->desc[slot];
		desc->fragment = icplus_fragment(iobuf, ICPLUS_RX_MAX_LEN);
		// Writing zero to control clears the done bit and hands the slot over, so the address and
		// length must be visible to the controller first.
		wmb();
		desc->control = 0;
		ic->rx_iobuf[slot] = iobuf;
		posted = true;
	}
	// One doorbell covers the whole batch, after a barrier that makes the last cleared done bit
	// visible before the controller looks.
	if (posted) {
		wmb();
		ic->regs.write16(ICPLUS_DMACTRL, ICPLUS_DMACTRL_RXPOLL);
	}
}

// ---- open and close --------------------------------------------------------------------------

static int icplus_open(net_device* netdev) {
	icplus_nic* ic = icplus_of(netdev);
	int rc = icplus_create_ring(ic, &ic->tx);
	if (rc != 0)
		return rc;
	rc = icplus_create_ring(ic, &ic->rx);
	if (rc != 0) {
		icplus_destroy_ring(&ic->tx);
		return rc;
	}
	ic->regs.write16(ICPLUS_RXMODE, ICPLUS_RXMODE_VALUE);
	ic->regs.write32(ICPLUS_MACCTRL, ICPLUS_MACCTRL_VALUE);
	icplus_refill_rx(ic);
	icplus_check_link(netdev);
	return 0;
}

static void icplus_close(net_device* netdev) {
	icplus_nic* ic = icplus_of(netdev);
	// The reset comes first because the controller may still be writing to the receive buffers and
	// descriptors freed below.
	icplus_reset(ic);
	icplus_destroy_ring(&ic->rx);
	icplus_destroy_ring(&ic->tx);
	for (auto& iobuf : ic->rx_iobuf) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
}

// ---- data path -------------------------------------------------------------------------------

static int icplus_transmit(net_device* netdev, io_buffer* iobuf) {
	icplus_nic* ic = icplus_of(netdev);
	icplus_ring* tx = &ic->tx;
	// Tested before prod moves, so a refused packet leaves the ring untouched.
	if (tx->prod - tx->cons >= ICPLUS_NUM_DESC)
		return ICPLUS_ENOBUFS;
	icplus_descriptor* desc = &tx->desc[icplus_slot(tx->prod++)];
	desc->fragment = icplus_fragment(iobuf, iob_len(iobuf));
	wmb();
	// This value lacks the done bit, so the write gives the slot to the controller; the barriers
	// keep the fragment ahead of it and the doorbell behind it.
	desc->control = ICPLUS_CONTROL_TX_ONE_FRAG;
	wmb();
	ic->regs.write16(ICPLUS_DMACTRL, ICPLUS_DMACTRL_TXPOLL);
	return 0;
}

static bool icplus_done(const icplus_descriptor* desc) {
	// The volatile read forces a fresh load on each call, as the controller changes this field
	// behind the compiler's back.
	return static_cast<const volatile icplus_descriptor*>(desc)->control & ICPLUS_CONTROL_DONE;
}

static void icplus_poll_tx(net_device* netdev) {
	icplus_ring* tx = &icplus_of(netdev)->tx;
	// Completes strictly in ring order and stops at the first unfinished slot, so each completion
	// matches the oldest packet still queued on the device.
	while (tx->cons != tx->prod && icplus_done(&tx->desc[icplus_slot(tx->cons)])) {
		tx->cons++;
		netdev_tx_complete_next(netdev);
	}
}

static void icplus_poll_rx(net_device* netdev) {
	icplus_nic* ic = icplus_of(netdev);
	icplus_ring* rx = &ic->rx;
	while (rx->cons != rx->prod) {
		unsigned slot = icplus_slot(rx->cons);
		const icplus_descriptor* desc = &rx->desc[slot];
		if (!icplus_done(desc))
			break;
		// Keeps the length and flags from being read ahead of the done bit, when they could still
		// be stale.
		rmb();
		io_buffer* iobuf = ic->rx_iobuf[slot];
		// The buffer now passes to the network layer; clearing the entry keeps icplus_close from
		// freeing it a second time.
		ic->rx_iobuf[slot] = nullptr;
		rx->cons++;
		size_t len = desc->len;
		// The length comes from the descriptor and must be checked before iob_put, which would
		// otherwise extend the data past the allocated buffer.
		if (len < ETH_HLEN || len > ICPLUS_RX_MAX_LEN) {
			netdev_rx_err(netdev, iobuf, ICPLUS_EINVAL_LEN);
			continue;
		}
		iob_put(iobuf, len);
		if (desc->flags & ICPLUS_FLAGS_RX_ERRORS)
			netdev_rx_err(netdev, iobuf, ICPLUS_EIO);
		else
			netdev_rx(netdev, iobuf);
	}
}

// Each cause is acknowledged before its work is done, so an event arriving during that work sets
// the bit again and is handled on the next poll. The opposite order could wipe out an event nobody
// had serviced.
static void icplus_poll(net_device* netdev) {
	icplus_nic* ic = icplus_of(netdev);
	uint16_t status = ic->regs.read16(ICPLUS_INTSTATUS);
	if (status & ICPLUS_INTSTATUS_TXCOMPLETE) {
		// Popping the transmit status does not acknowledge the cause; only writing it does.
		ic->regs.write16(ICPLUS_INTSTATUS, ICPLUS_INTSTATUS_TXCOMPLETE);
		ic->regs.read32(ICPLUS_TXSTATUS);
		icplus_poll_tx(netdev);
	}
	if (status & ICPLUS_INTSTATUS_RXDMACOMPLETE) {
		ic->regs.write16(ICPLUS_INTSTATUS, ICPLUS_INTSTATUS_RXDMACOMPLETE);
		icplus_poll_rx(netdev);
	}
	if (status & ICPLUS_INTSTATUS_LINKEVENT) {
		ic->regs.write16(ICPLUS_INTSTATUS, ICPLUS_INTSTATUS_LINKEVENT);
		icplus_check_link(netdev);
	}
	// Runs even when no cause was set, so slots left empty by an earlier allocation failure get
	// another try.
	icplus_refill_rx(ic);
}

// The controller is polled; there is no interrupt to enable.
static void icplus_irq(net_device*, int) {}

static const net_device_operations icplus_operations = {
	.open = icplus_open,
	.close = icplus_close,
	.transmit = icplus_transmit,
	.poll = icplus_poll,
	.irq = icplus_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int icplus_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(icplus_nic));
	if (!netdev)
		return ICPLUS_ENOMEM;
	netdev->op = &icplus_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	icplus_nic* ic = icplus_of(netdev);
	ic->eeprom = {
		.word_len_log2 = 1,
		.size = ICPLUS_EEPROM_WORDS,
		.block_size = 1,
		.read = icplus_read_eeprom,
		.write = icplus_write_eeprom,
	};
	ic->miibit.basher.op = &icplus_basher_ops;
	init_mii_bit_basher(&ic->miibit);
	mii_init(&ic->mii, &ic->miibit.mdio, 0);
	// icplus_create_ring writes the ring addresses through these offsets, so they must be set
	// before the device can be opened.
	ic->tx.listptr = ICPLUS_TFDLISTPTR;
	ic->rx.listptr = ICPLUS_RFDLISTPTR;
	adjust_pci_device(pci);

	int rc = ICPLUS_ENODEV;
	if (!pci->membase)
		goto err_bar;
	ic->regs = io_window::mmio(pci->membase, ICPLUS_WINDOW_LEN);
	rc = icplus_reset(ic);
	// Each step runs only if the one before it succeeded, so rc keeps the first error.
	if (rc == 0)
		rc = nvs_read(&ic->eeprom, ICPLUS_EEPROM_MAC, netdev->hw_addr, ETH_ALEN);
	if (rc == 0)
		rc = mii_find_phy(&ic->mii);
	if (rc != 0)
		goto err_reset;
	if (ic->regs.read32(ICPLUS_ASICCTRL) & ICPLUS_ASICCTRL_PHYSPEED1000)
		mii_write(&ic->mii, ICPLUS_MII_GBCR, ICPLUS_MII_GBCR_1000FULL);
	rc = mii_reset(&ic->mii);
	if (rc == 0)
		rc = register_netdev(netdev);
	if (rc != 0)
		goto err_reset;
	// Polling rechecks the link only on a link event, so the initial state has to be read here.
	icplus_check_link(netdev);
	return 0;

err_reset:
	icplus_reset(ic);
// Entered directly when there is no memory BAR, since the register window is not yet set up and a
// reset would have nothing to write to.
err_bar:
	netdev_nullify(netdev);
	netdev_put(netdev);
	pci_set_drvdata(pci, nullptr);
	return rc;
}

static void icplus_remove(pci_device* pci) {
	auto* netdev = pci_priv<net_device>(pci);
	// Unregistering comes first, so the network layer has let go of the device before it is reset
	// and its reference dropped.
	unregister_netdev(netdev);
	icplus_reset(icplus_of(netdev));
	netdev_nullify(netdev);
	netdev_put(netdev);
}

static const pci_device_id icplus_nics[] = {
	{"ip1000a", 0x13f0, 0x1023, 0},
};

PCI_DRIVER(PCI_ORDER_IP1000A)
icplus_driver = {
	.ids = icplus_nics,
	.id_count = TARN_ARRAY_SIZE(icplus_nics),
	.class_code = 0,
	.class_mask = 0,
	.probe = icplus_probe,
	.remove = icplus_remove,
};

} // namespace tarn
