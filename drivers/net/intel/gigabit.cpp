// Intel gigabit driver: legacy descriptors, one 16-entry ring each way, polled.
#include "drivers/net/intel/gigabit.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"
#include "support/utility.h"

namespace tarn {

// Waits: reset settles in 20 ms; EEPROM and ring disable are polled 100 times 1 ms apart.
constexpr unsigned INTEL_RESET_DELAY_MS = 20;
// Bounds each wait at about 100 ms, so a controller that does not respond cannot hang the driver.
constexpr unsigned INTEL_POLL_MAX = 100;
constexpr unsigned INTEL_POLL_DELAY_MS = 1;
// Limit for word addresses, checked in intel_read_eeprom before the address is shifted into the
// register.
constexpr unsigned INTEL_EEPROM_WORDS = 64;

// ---- descriptors -----------------------------------------------------------------------------

void intel_describe_tx(intel_descriptor* desc, uint64_t addr, size_t len) {
	desc->address = addr;
	desc->length = static_cast<uint16_t>(len);
	desc->b10 = 0;
	// Each frame takes one descriptor, so it is marked as end of packet. IFCS has the controller
	// append the CRC, and RS asks for the done status that intel_poll_tx waits for.
	desc->b11 = INTEL_DESC_CMD_EOP | INTEL_DESC_CMD_IFCS | INTEL_DESC_CMD_RS;
	// Must be cleared when a slot is reused: a done bit left from the previous trip round the ring
	// would complete the new frame at once.
	desc->status = 0;
	desc->b13 = 0;
	desc->special = 0;
}

void intel_describe_tx_adv(intel_descriptor* desc, uint64_t addr, size_t len) {
	desc->address = addr;
	desc->length = static_cast<uint16_t>(len);
	// The 16-bit command is split over two byte fields, low half first.
	desc->b10 = static_cast<uint8_t>(INTEL_DESC_ADV_CMD & 0xff);
	desc->b11 = static_cast<uint8_t>(INTEL_DESC_ADV_CMD >> 8);
	uint32_t paylen = static_cast<uint32_t>(len) << INTEL_DESC_ADV_PAYLEN_SHIFT;
	// The shifted payload length is a 32-bit value that starts at the status byte and runs over
	// the fields behind it; memcpy writes it across them in one go.
	memcpy(&desc->status, &paylen, sizeof(paylen));
}

// The length argument is ignored, because this descriptor format has no field for the size of a
// receive buffer. Clearing the status removes the done bit from the slot's last use.
void intel_describe_rx(intel_descriptor* desc, uint64_t addr, size_t) {
	desc->address = addr;
	desc->length = 0;
	desc->status = 0;
	desc->b13 = 0;
	desc->special = 0;
}

// ---- rings -----------------------------------------------------------------------------------

void intel_reset_ring(intel_nic* intel, uint32_t reg) {
	// The ring is turned off and given up to about 100 ms to stop before its base and length are
	// cleared. After a timeout the clearing goes ahead anyway, so callers get no error.
	intel->regs.write32(reg + INTEL_xDCTL, 0);
	for (unsigned i = 0; i < INTEL_POLL_MAX; i++) {
		if (!(intel->regs.read32(reg + INTEL_xDCTL) & INTEL_xDCTL_ENABLE))
			break;
		mdelay(INTEL_POLL_DELAY_MS);
	}
	intel->regs.write32(reg + INTEL_xDLEN, 0);
	intel->regs.write32(reg + INTEL_xDBAH, 0);
	intel->regs.write32(reg + INTEL_xDBAL, 0);
	intel->regs.write32(reg + INTEL_xDH, 0);
	intel->regs.write32(reg + INTEL_xDT, 0);
}

int intel_create_ring(intel_nic* intel, intel_ring* ring) {
	// ring->len serves as both the size and the alignment of the block.
	ring->desc = static_cast<intel_descriptor*>(alloc_memblock(ring->len, ring->len, 0));
	if (!ring->desc)
		return INTEL_ENOMEM;
	// Zeroed descriptors carry no done bit, so the poll functions find nothing finished in a new
	// ring.
	memset(ring->desc, 0, ring->len);
	ring->prod = ring->cons = 0;
	uint64_t base = virt_to_bus(ring->desc);
	intel->regs.write32(ring->reg + INTEL_xDBAL, static_cast<uint32_t>(base));
	intel->regs.write32(ring->reg + INTEL_xDBAH, static_cast<uint32_t>(base >> 32));
	intel->regs.write32(ring->reg + INTEL_xDLEN, static_cast<uint32_t>(ring->len));
	// Head and tail both at 0 mean an empty ring: the controller owns no descriptor until the tail
	// is moved.
	intel->regs.write32(ring->reg + INTEL_xDH, 0);
	intel->regs.write32(ring->reg + INTEL_xDT, 0);
	// Enabled last, once base, length and indices are in place; the read-modify-write keeps the
	// other control bits.
	intel->regs.write32(ring->reg + INTEL_xDCTL, intel->regs.read32(ring->reg + INTEL_xDCTL) | INTEL_xDCTL_ENABLE);
	return 0;
}

void intel_destroy_ring(intel_nic* intel, intel_ring* ring) {
	// The controller is made to let go of the ring before its memory is freed. With no descriptors
	// allocated the registers are still reset, and clearing the pointer keeps a second call from
	// freeing twice.
	intel_reset_ring(intel, ring->reg);
	if (ring->desc)
		free_memblock(ring->desc, ring->len);
	ring->desc = nullptr;
	ring->prod = ring->cons = 0;
}

// Transmit first: a receive ring that cannot be made takes the transmit ring with it.
int intel_create_rings(intel_nic* intel) {
	int rc = intel_create_ring(intel, &intel->tx);
	if (rc != 0)
		return rc;
	rc = intel_create_ring(intel, &intel->rx);
	if (rc != 0) {
		intel_destroy_ring(intel, &intel->tx);
		return rc;
	}
	// A close in the middle of a split frame may have left this set, which would drop the first
	// good frame after the next open.
	intel->rx_discard = false;
	return 0;
}

void intel_destroy_rings(intel_nic* intel) {
	// The receive ring is stopped before its buffers are freed, since the controller writes into
	// them for as long as the ring runs.
	intel_destroy_ring(intel, &intel->rx);
	intel_empty_rx(intel);
	intel_destroy_ring(intel, &intel->tx);
}

// A receive-address pair: the low register holds bytes 0-3, the high one bytes 4-5.
void intel_read_ra(intel_nic* intel, uint32_t ral, uint8_t* mac) {
	// For 52:54:00:12:34:56 the low register reads 0x12005452 and the low half of the high one
	// 0x5634. Byte i comes from bit 8 * (i % 4) of its register.
	uint32_t lo = intel->regs.read32(ral);
	uint32_t hi = intel->regs.read32(ral + INTEL_RAH_OFFSET);
	for (unsigned i = 0; i < ETH_ALEN; i++)
		mac[i] = static_cast<uint8_t>((i < 4 ? lo : hi) >> (8 * (i % 4)));
}

void intel_write_ra(intel_nic* intel, uint32_t ral, const uint8_t* mac) {
	intel->regs.write32(ral,
			    uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 | uint32_t(mac[3]) << 24);
	// The valid bit shares the high register with bytes 4 and 5, so it is written after the low
	// half is already in place.
	intel->regs.write32(ral + INTEL_RAH_OFFSET, uint32_t(mac[4]) | uint32_t(mac[5]) << 8 | INTEL_RAH0_AV);
}

// Ring counters run freely and are reduced only here: with 16 entries, counter 35 is slot 3. The
// wrap at 2^32 does no harm because 16 divides it evenly.
static unsigned intel_index(uint32_t counter) { return counter % INTEL_NUM_DESC; }

void intel_refill_rx(intel_nic* intel) {
	intel_ring* rx = &intel->rx;
	bool posted = false;
	// prod - cons is the number of buffers posted and not yet taken back; unsigned arithmetic
	// keeps it right after prod has wrapped.
	while (rx->prod - rx->cons < INTEL_RX_FILL) {
		io_buffer* iobuf = alloc_iob(INTEL_RX_MAX_LEN);
		// Running out of memory is no error here: what was posted so far is announced, and a later
		// refill tops up the rest.
		if (!iobuf)
			break;
		unsigned index = intel_index(rx->prod);
		rx->describe(&rx->desc[index], virt_to_bus(iobuf->data), 0);
		// The descriptor holds only the bus address, so the buffer is remembered here until
		// intel_poll_rx or intel_empty_rx takes it out.
		intel->rx_iobuf[index] = iobuf;
		rx->prod++;
		posted = true;
	}
	if (posted) {
		// The descriptors must be visible in memory before the tail move lets the controller read
		// them.
		wmb();
		// The tail names the slot after the last one posted. One write covers the whole batch, and
		// none is made if nothing was added.
		intel->regs.write32(rx->reg + INTEL_xDT, intel_index(rx->prod));
	}
}

void intel_empty_rx(intel_nic* intel) {
	for (auto& iobuf : intel->rx_iobuf) {
		free_iob(iobuf);
		// Cleared so that a freed buffer cannot be freed again or handed up by a later poll.
		iobuf = nullptr;
	}
}

int intel_transmit(net_device* netdev, io_buffer* iobuf) {
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	intel_ring* tx = &intel->tx;
	// Checked before anything is written, so a refused frame leaves the ring as it was.
	if (tx->prod - tx->cons >= INTEL_TX_FILL)
		return INTEL_ENOBUFS;
	// Nothing is copied: the controller reads straight from the buffer, which must stay in place
	// until intel_poll_tx completes it.
	tx->describe(&tx->desc[intel_index(tx->prod)], virt_to_bus(iobuf->data), iob_len(iobuf));
	tx->prod++;
	wmb();
	intel->regs.write32(tx->reg + INTEL_xDT, intel_index(tx->prod));
	return 0;
}

void intel_poll_tx(net_device* netdev) {
	intel_ring* tx = &netdev_priv<intel_nic>(netdev)->tx;
	// Completes frames in the order they were queued and stops at the first one without a done
	// bit, even if a later one should have it.
	while (tx->cons != tx->prod) {
		const volatile intel_descriptor* desc = &tx->desc[intel_index(tx->cons)];
		if (!(desc->status & INTEL_DESC_STATUS_DD))
			break;
		netdev_tx_complete_next(netdev);
		tx->cons++;
	}
}

void intel_poll_rx(net_device* netdev) {
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	intel_ring* rx = &intel->rx;
	while (rx->cons != rx->prod) {
		unsigned index = intel_index(rx->cons);
		const volatile intel_descriptor* desc = &rx->desc[index];
		if (!(desc->status & INTEL_DESC_STATUS_DD))
			break;
		// The length and error fields count only once the done bit has been seen; the barrier
		// keeps them from being read earlier.
		rmb();
		io_buffer* iobuf = intel->rx_iobuf[index];
		// The buffer leaves the ring here, so intel_empty_rx cannot free it after it has been
		// passed on.
		intel->rx_iobuf[index] = nullptr;
		rx->cons++;
		size_t len = desc->length;
		// Only a whole frame within the posted buffer goes up; a frame the controller
		// spread over several buffers is dropped up to and including its last part.
		bool last = desc->status & INTEL_DESC_STATUS_EOP;
		bool discard = intel->rx_discard;
		// For a frame in three parts, the first sets the flag and is dropped, the second is
		// dropped as not last, and the third is dropped because the flag was still set, then
		// clears it. The next frame is accepted again.
		intel->rx_discard = !last;
		// The length comes from the controller, so it is held against the room in the buffer
		// before iob_put extends it.
		if (!last || discard || len > iob_tailroom(iobuf)) {
			netdev_rx_err(netdev, iobuf, INTEL_EINVAL_RX);
			continue;
		}
		iob_put(iobuf, len);
		if (desc->b13 & INTEL_DESC_ERR_CE)
			netdev_rx_err(netdev, iobuf, INTEL_EIO);
		else
			netdev_rx(netdev, iobuf);
	}
}

// ---- reset and link --------------------------------------------------------------------------

static void intel_reset(intel_nic* intel) {
	uint32_t ctrl = intel->regs.read32(INTEL_CTRL);
	// The link state is sampled before the reset disturbs it; the choice about the PHY reset below
	// depends on this older value.
	uint32_t status = intel->regs.read32(INTEL_STATUS);
	// Controllers with this flag get their packet buffer split written ahead of the reset.
	if (intel->flags & INTEL_PBS_ERRATA) {
		intel->regs.write32(INTEL_PBA, INTEL_PBA_SPLIT);
		intel->regs.write32(INTEL_PBS, INTEL_PBS_SPLIT);
	}
	intel->regs.write32(INTEL_CTRL, ctrl | INTEL_CTRL_RST);
	// A fixed wait: no completion bit is polled. A full reset takes about 40 ms, or 80 ms when the
	// PHY is reset too.
	mdelay(INTEL_RESET_DELAY_MS);

	// Built on the control value read before the reset: automatic speed detection is switched on
	// unless the flag forbids it, and forced speed, forced duplex and link reset are taken out.
	if (!(intel->flags & INTEL_NO_ASDE))
		ctrl |= INTEL_CTRL_ASDE;
	ctrl &= ~(INTEL_CTRL_LRST | INTEL_CTRL_FRCSPD | INTEL_CTRL_FRCDPLX);
	intel->regs.write32(INTEL_CTRL, ctrl | INTEL_CTRL_SLU);
	mdelay(INTEL_RESET_DELAY_MS);

	// A PHY reset drops a working link; only one without link gets it.
	if (!(intel->flags & INTEL_NO_PHY_RST) && !(status & INTEL_STATUS_LU)) {
		// The reset bits exist only in this one write; ctrl itself does not gain them, so the next
		// write releases the PHY again and leaves the link set up.
		intel->regs.write32(INTEL_CTRL, ctrl | INTEL_CTRL_PHY_RST | INTEL_CTRL_RST | INTEL_CTRL_SLU);
		mdelay(INTEL_RESET_DELAY_MS);
		intel->regs.write32(INTEL_CTRL, ctrl | INTEL_CTRL_SLU);
		mdelay(INTEL_RESET_DELAY_MS);
	}
}

static void intel_check_link(net_device* netdev) {
	// Reports the current state on each call without comparing it with the previous one.
	if (netdev_priv<intel_nic>(netdev)->regs.read32(INTEL_STATUS) & INTEL_STATUS_LU)
		netdev_link_up(netdev);
	else
		netdev_link_down(netdev);
}

// ---- EEPROM ----------------------------------------------------------------------------------

// Finds which of the two read-register layouts the controller has: a read of word 0
// reports done in bit 4 (8-bit addresses) or bit 1 (14-bit addresses).
static int intel_probe_eeprom(intel_nic* intel) {
	// Reads word 0 because address 0 looks the same in both layouts, so the request is valid
	// before the layout is known.
	intel->regs.write32(INTEL_EERD, INTEL_EERD_START);
	for (unsigned i = 0; i < INTEL_POLL_MAX; i++) {
		uint32_t eerd = intel->regs.read32(INTEL_EERD);
		if (eerd & INTEL_EERD_DONE_LARGE) {
			// The done bit and the address shift belong together; intel_read_eeprom uses both and
			// works only after this probe has set them.
			intel->eerd_done = INTEL_EERD_DONE_LARGE;
			intel->eerd_addr_shift = INTEL_EERD_ADDR_SHIFT_LARGE;
			return 0;
		}
		if (eerd & INTEL_EERD_DONE_SMALL) {
			intel->eerd_done = INTEL_EERD_DONE_SMALL;
			intel->eerd_addr_shift = INTEL_EERD_ADDR_SHIFT_SMALL;
			return 0;
		}
		mdelay(INTEL_POLL_DELAY_MS);
	}
	return INTEL_ENOENT;
}

// One word per call: the device is blocked by single words.
static int intel_read_eeprom(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	intel_nic* intel = container_of(nvs, intel_nic, eeprom);
	// The address field is narrow: a larger address would spill into the data bits.
	if (len > sizeof(uint16_t) || address >= nvs->size)
		return INTEL_EINVAL_EEPROM;
	// One write both places the address and starts the read; the register is then polled until the
	// done bit for this layout appears.
	intel->regs.write32(INTEL_EERD, (address << intel->eerd_addr_shift) | INTEL_EERD_START);
	for (unsigned i = 0; i < INTEL_POLL_MAX; i++) {
		uint32_t eerd = intel->regs.read32(INTEL_EERD);
		if (eerd & intel->eerd_done) {
			uint16_t word = static_cast<uint16_t>(eerd >> INTEL_EERD_DATA_SHIFT);
			// The low byte comes first whatever the byte order of the host: word 0x5452 yields 52,
			// then 54.
			uint8_t bytes[2] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
			// Copies only what was asked for, which may be less than the whole word.
			memcpy(data, bytes, len);
			return 0;
		}
		mdelay(INTEL_POLL_DELAY_MS);
	}
	return INTEL_ETIMEDOUT;
}

// The EEPROM is read-only to this driver; a write is refused without touching the controller.
static int intel_write_eeprom(nvs_device*, unsigned int, const void*, size_t) { return INTEL_ENOTSUP; }

// The address in the receive-address registers (set by firmware or by the
// controller's own EEPROM load), else the EEPROM's, whose last byte counts the port.
static int intel_fetch_mac(intel_nic* intel, uint8_t* hw_addr) {
	uint8_t mac[ETH_ALEN];
	// Runs after intel_reset, so the registers hold whatever address the controller came up with.
	// The EEPROM is touched only if that address is not a valid one.
	intel_read_ra(intel, INTEL_RAL0, mac);
	if (is_valid_ether_addr(mac)) {
		memcpy(hw_addr, mac, ETH_ALEN);
		return 0;
	}
	if (intel_probe_eeprom(intel) != 0)
		return INTEL_ENOENT;
	// Six bytes are the EEPROM's words 0 to 2.
	if (nvs_read(&intel->eeprom, 0, mac, ETH_ALEN) != 0)
		return INTEL_ENOENT;
	// The exclusive-or gives the ports of one controller different addresses from one stored
	// value: with 56 in the last byte, function 0 keeps 56 and function 1 gets 57.
	mac[ETH_ALEN - 1] = static_cast<uint8_t>(mac[ETH_ALEN - 1] ^ intel->port);
	memcpy(hw_addr, mac, ETH_ALEN);
	return 0;
}

// ---- open and close --------------------------------------------------------------------------

static int intel_open(net_device* netdev) {
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	if (intel->flags & INTEL_SET_5BBC)
		intel->regs.write32(INTEL_REG_5BBC, intel->regs.read32(INTEL_REG_5BBC) | INTEL_REG_5BBC_BIT);
	// The rings come before the transmitter and receiver are enabled. If they cannot be made,
	// intel_create_rings leaves none behind and there is nothing to undo.
	int rc = intel_create_rings(intel);
	if (rc != 0)
		return rc;
	// Uses the address the device is currently set to, which may differ from the hardware address
	// read at probe.
	intel_write_ra(intel, INTEL_RAL0, netdev->ll_addr);
	// Bits covered by the mask keep their current setting, and the driver's own values are added;
	// the receive control below is handled the same way.
	intel->regs.write32(INTEL_TCTL, (intel->regs.read32(INTEL_TCTL) & INTEL_TCTL_MASK) | INTEL_TCTL_VALUE);
	intel->regs.write32(INTEL_RCTL, (intel->regs.read32(INTEL_RCTL) & INTEL_RCTL_MASK) | INTEL_RCTL_VALUE);

	// Until this call the receive ring is empty, so the controller has no buffer to write into
	// although the receiver is already on.
	intel_refill_rx(intel);
	intel_check_link(netdev);
	if (intel->flags & INTEL_ICR_UNRELIABLE)
		intel->force_icr = INTEL_IRQ_RXT0;
	return 0;
}

static void intel_close(net_device* netdev) {
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	// Both directions are switched off before the rings they use are torn down. The reset at the
	// end leaves the controller idle until the next open.
	intel->regs.write32(INTEL_RCTL, 0);
	intel->regs.write32(INTEL_TCTL, 0);
	intel_destroy_rings(intel);
	intel_reset(intel);
}

// ---- poll and interrupts ---------------------------------------------------------------------

static void intel_poll(net_device* netdev) {
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	// Reading the cause register acknowledges it.
	uint32_t icr = intel->regs.read32(INTEL_ICR) | intel->force_icr;
	// Nothing is pending and no cause is forced, so the rings are left alone.
	if (!icr)
		return;
	if (icr & INTEL_IRQ_TXDW)
		intel_poll_tx(netdev);
	if (icr & (INTEL_IRQ_RXO | INTEL_IRQ_RXT0))
		intel_poll_rx(netdev);
	// An overrun means frames were lost for want of buffers. The ring is drained first, then the
	// loss is reported with no buffer, as there is no frame to attach it to.
	if (icr & INTEL_IRQ_RXO)
		netdev_rx_err(netdev, nullptr, INTEL_ENOBUFS);
	if (icr & INTEL_IRQ_LSC)
		intel_check_link(netdev);
	if (icr & INTEL_IRQ_UNEXPECTED)
		netdev_tx_err(netdev, nullptr, INTEL_ENOTSUP);
	// Runs for whichever cause was pending, not just receive, so buffers missing since a failed
	// allocation get another chance.
	intel_refill_rx(intel);
}

static void intel_irq(net_device* netdev, int enable) {
	// Enabling and disabling have separate registers that act only on the bits written as one, so
	// the same mask serves both and no read is needed.
	netdev_priv<intel_nic>(netdev)->regs.write32(enable ? INTEL_IMS : INTEL_IMC, INTEL_IRQ_ENABLED);
}

static const net_device_operations intel_operations = {
	.open = intel_open,
	.close = intel_close,
	.transmit = intel_transmit,
	.poll = intel_poll,
	.irq = intel_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int intel_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(intel_nic));
	if (!netdev)
		return INTEL_ENOMEM;
	netdev->op = &intel_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	intel_nic* intel = netdev_priv<intel_nic>(netdev);
	// The PCI function number tells the ports of one controller apart; intel_fetch_mac mixes it
	// into the address.
	intel->port = PCI_FUNC(pci->busdevfn);
	// The flags come from the matching row of intel_nics. They must be set before the first
	// intel_reset, which already depends on them.
	intel->flags = pci->id->driver_data;
	intel->eeprom = {
		.word_len_log2 = 1,
		.size = INTEL_EEPROM_WORDS,
		.block_size = 1,
		.read = intel_read_eeprom,
		.write = intel_write_eeprom,
	};
	// Both rings are set up for legacy descriptors; the ring code calls through describe and does
	// not need to know the format.
	intel_init_ring(&intel->tx, INTEL_TD, intel_describe_tx);
	intel_init_ring(&intel->rx, INTEL_RD, intel_describe_rx);

	adjust_pci_device(pci);
	int rc = INTEL_ENODEV;
	// Without a memory BAR there are no registers to reset, so this exit skips the reset that the
	// later failures go through.
	if (!pci->membase)
		goto err_bar;
	intel->regs = io_window::mmio(pci->membase, INTEL_REGS_LEN);
	// Puts the controller in a known state before the address is read, whatever ran on it earlier.
	intel_reset(intel);

	rc = intel_fetch_mac(intel, netdev->hw_addr);
	if (rc != 0)
		goto err_reset;
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_reset;
	intel_check_link(netdev);
	return 0;

err_reset:
	// A failed probe leaves the controller reset, as intel_remove does.
	intel_reset(intel);
err_bar:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void intel_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	unregister_netdev(netdev);
	// The private data belongs to the netdev, so the reset that reads it has to come before the
	// release.
	intel_reset(netdev_priv<intel_nic>(netdev));
	netdev_release(netdev, pci, pci_set_drvdata);
}

// The last column goes into intel->flags, and flags may be combined. Matching is by the numbers,
// not the name: several names appear more than once with different device ids.
static const pci_device_id intel_nics[] = {
	{"dh8900cc", 0x8086, 0x0438, 0},
	{"dh8900cc-f", 0x8086, 0x043a, 0},
	{"dh8900cc-b", 0x8086, 0x043c, 0},
	{"dh8900cc-s", 0x8086, 0x0440, 0},
	{"82542-f", 0x8086, 0x1000, 0},
	{"82543gc-f", 0x8086, 0x1001, 0},
	{"82543gc", 0x8086, 0x1004, 0},
	{"82544ei", 0x8086, 0x1008, 0},
	{"82544ei-f", 0x8086, 0x1009, 0},
	{"82544gc", 0x8086, 0x100c, 0},
	{"82544gc-l", 0x8086, 0x100d, 0},
	{"82540em", 0x8086, 0x100e, 0},
	{"82545em", 0x8086, 0x100f, INTEL_ICR_UNRELIABLE},
	{"82546eb", 0x8086, 0x1010, 0},
	{"82545em-f", 0x8086, 0x1011, 0},
	{"82546eb-f", 0x8086, 0x1012, 0},
	{"82541ei", 0x8086, 0x1013, 0},
	{"82541er", 0x8086, 0x1014, 0},
	{"82540em-l", 0x8086, 0x1015, 0},
	{"82540ep-m", 0x8086, 0x1016, 0},
	{"82540ep", 0x8086, 0x1017, 0},
	{"82541ei", 0x8086, 0x1018, 0},
	{"82547ei", 0x8086, 0x1019, 0},
	{"82547ei-m", 0x8086, 0x101a, 0},
	{"82546eb", 0x8086, 0x101d, 0},
	{"82540ep-m", 0x8086, 0x101e, 0},
	{"82545gm", 0x8086, 0x1026, 0},
	{"82545gm-1", 0x8086, 0x1027, 0},
	{"82545gm-2", 0x8086, 0x1028, 0},
	{"82566mm", 0x8086, 0x1049, INTEL_PBS_ERRATA},
	{"82566dm", 0x8086, 0x104a, INTEL_PBS_ERRATA},
	{"82566dc", 0x8086, 0x104b, INTEL_PBS_ERRATA},
	{"82562v", 0x8086, 0x104c, INTEL_PBS_ERRATA},
	{"82566mc", 0x8086, 0x104d, INTEL_PBS_ERRATA},
	{"82571eb", 0x8086, 0x105e, 0},
	{"82571eb-1", 0x8086, 0x105f, 0},
	{"82571eb-2", 0x8086, 0x1060, 0},
	{"82547gi", 0x8086, 0x1075, 0},
	{"82541gi", 0x8086, 0x1076, 0},
	{"82541gi-1", 0x8086, 0x1077, 0},
	{"82541er", 0x8086, 0x1078, 0},
	{"82546gb", 0x8086, 0x1079, 0},
	{"82546gb-1", 0x8086, 0x107a, 0},
	{"82546gb-2", 0x8086, 0x107b, 0},
	{"82541pi", 0x8086, 0x107c, 0},
	{"82572ei", 0x8086, 0x107d, 0},
	{"82572ei-f", 0x8086, 0x107e, 0},
	{"82572ei", 0x8086, 0x107f, 0},
	{"82546gb-3", 0x8086, 0x108a, 0},
	{"82573v", 0x8086, 0x108b, 0},
	{"82573e", 0x8086, 0x108c, 0},
	{"80003es2lan", 0x8086, 0x1096, 0},
	{"80003es2lan-s", 0x8086, 0x1098, 0},
	{"82546gb-4", 0x8086, 0x1099, 0},
	{"82573l", 0x8086, 0x109a, 0},
	{"82571eb", 0x8086, 0x10a4, 0},
	{"82571eb", 0x8086, 0x10a5, 0},
	{"82575eb", 0x8086, 0x10a7, 0},
	{"82575eb", 0x8086, 0x10a9, 0},
	{"82546gb", 0x8086, 0x10b5, 0},
	{"82572ei", 0x8086, 0x10b9, 0},
	{"80003es2lan", 0x8086, 0x10ba, 0},
	{"80003es2lan", 0x8086, 0x10bb, 0},
	{"82571eb", 0x8086, 0x10bc, 0},
	{"82566dm-2", 0x8086, 0x10bd, 0},
	{"82567lf", 0x8086, 0x10bf, 0},
	{"82562v-2", 0x8086, 0x10c0, 0},
	{"82562g-2", 0x8086, 0x10c2, 0},
	{"82562gt-2", 0x8086, 0x10c3, 0},
	{"82562gt", 0x8086, 0x10c4, INTEL_PBS_ERRATA},
	{"82562g", 0x8086, 0x10c5, INTEL_PBS_ERRATA},
	{"82576", 0x8086, 0x10c9, 0},
	{"82567v", 0x8086, 0x10cb, 0},
	{"82567lm-2", 0x8086, 0x10cc, 0},
	{"82567lf-2", 0x8086, 0x10cd, 0},
	{"82567v-2", 0x8086, 0x10ce, 0},
	{"82574l", 0x8086, 0x10d3, 0},
	{"82571pt", 0x8086, 0x10d5, 0},
	{"82575gb", 0x8086, 0x10d6, 0},
	{"82571eb-d", 0x8086, 0x10d9, 0},
	{"82571eb-q", 0x8086, 0x10da, 0},
	{"82567lm-3", 0x8086, 0x10de, 0},
	{"82567lf-3", 0x8086, 0x10df, 0},
	{"82567lm-4", 0x8086, 0x10e5, 0},
	{"82576", 0x8086, 0x10e6, 0},
	{"82576-2", 0x8086, 0x10e7, 0},
	{"82576-3", 0x8086, 0x10e8, 0},
	{"82577lm", 0x8086, 0x10ea, 0},
	{"82577lc", 0x8086, 0x10eb, 0},
	{"82578dm", 0x8086, 0x10ef, 0},
	{"82578dc", 0x8086, 0x10f0, 0},
	{"82567lm", 0x8086, 0x10f5, 0},
	{"82574l", 0x8086, 0x10f6, 0},
	{"82567v-3", 0x8086, 0x1501, INTEL_PBS_ERRATA},
	{"82579lm", 0x8086, 0x1502, INTEL_NO_PHY_RST},
	{"82579v", 0x8086, 0x1503, 0},
	{"82576ns", 0x8086, 0x150a, 0},
	{"82583v", 0x8086, 0x150c, 0},
	{"82576-4", 0x8086, 0x150d, 0},
	{"82580", 0x8086, 0x150e, 0},
	{"82580-f", 0x8086, 0x150f, 0},
	{"82580-b", 0x8086, 0x1510, 0},
	{"82580-s", 0x8086, 0x1511, 0},
	{"82580-2", 0x8086, 0x1516, 0},
	{"82576ns", 0x8086, 0x1518, 0},
	{"i350", 0x8086, 0x1521, 0},
	{"i350-f", 0x8086, 0x1522, 0},
	{"i350-b", 0x8086, 0x1523, INTEL_NO_ASDE},
	{"i350-2", 0x8086, 0x1524, 0},
	{"82567v-4", 0x8086, 0x1525, 0},
	{"82576-5", 0x8086, 0x1526, 0},
	{"82580-f2", 0x8086, 0x1527, 0},
	{"i210", 0x8086, 0x1533, 0},
	{"i211", 0x8086, 0x1539, 0},
	{"i217lm", 0x8086, 0x153a, INTEL_NO_PHY_RST},
	{"i217v", 0x8086, 0x153b, 0},
	{"i218v", 0x8086, 0x1559, INTEL_NO_PHY_RST},
	{"i218lm", 0x8086, 0x155a, INTEL_NO_PHY_RST},
	{"i219lm", 0x8086, 0x156f, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219v", 0x8086, 0x1570, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i210-2", 0x8086, 0x157b, 0},
	{"i218lm-2", 0x8086, 0x15a0, INTEL_NO_PHY_RST},
	{"i218v-2", 0x8086, 0x15a1, 0},
	{"i218lm-3", 0x8086, 0x15a2, INTEL_NO_PHY_RST},
	{"i218v-3", 0x8086, 0x15a3, INTEL_NO_PHY_RST},
	{"i219lm-2", 0x8086, 0x15b7, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219v-2", 0x8086, 0x15b8, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219lm-3", 0x8086, 0x15b9, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219lm-7", 0x8086, 0x15bb, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219v-7", 0x8086, 0x15bc, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219lm-6", 0x8086, 0x15bd, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219v-6", 0x8086, 0x15be, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219v-5", 0x8086, 0x15d6, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219lm-4", 0x8086, 0x15d7, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219v-4", 0x8086, 0x15d8, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219lm-8", 0x8086, 0x15df, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219v-8", 0x8086, 0x15e0, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219lm-9", 0x8086, 0x15e1, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219v-9", 0x8086, 0x15e2, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i219lm-5", 0x8086, 0x15e3, INTEL_NO_PHY_RST | INTEL_SET_5BBC},
	{"i354", 0x8086, 0x1f41, INTEL_NO_ASDE},
	{"82566dc-2", 0x8086, 0x294c, 0},
	{"cemedia", 0x8086, 0x2e6e, 0},
};

PCI_DRIVER(PCI_ORDER_INTEL_GIGABIT)
intel_driver = {
	.ids = intel_nics,
	.id_count = TARN_ARRAY_SIZE(intel_nics),
	.probe = intel_probe,
	.remove = intel_remove,
};

} // namespace tarn
