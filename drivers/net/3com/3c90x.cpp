// 3Com 3c90x and 3c90xB/C PCI Fast Ethernet ("3c556" and kin): bus-master download
// (transmit) and upload (receive) descriptor lists, and the serial EEPROM as an NVS
// device holding the station address.
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"
#include "support/utility.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------

constexpr unsigned REGS_LEN = 0x40;
constexpr unsigned COMMAND = 0x0e; // write: command << 11 | argument; read: status
constexpr unsigned STATUS = 0x0e;
constexpr unsigned TX_STATUS = 0x1b;      // 8-bit; a write pops it
constexpr unsigned DN_LIST_PTR = 0x24;    // 32-bit
constexpr unsigned TX_FREE_THRESH = 0x2f; // 8-bit
constexpr unsigned UP_LIST_PTR = 0x38;    // 32-bit

constexpr uint16_t STATUS_CAUSES = 0x0fff;
constexpr uint16_t STATUS_TX_COMPLETE = 0x0004;
constexpr uint16_t STATUS_CMD_IN_PROGRESS = 0x1000;

// Window 0.
constexpr unsigned W0_EEPROM_CMD = 0x0a;
constexpr unsigned W0_EEPROM_DATA = 0x0c;
constexpr uint16_t EEPROM_BUSY = 0x8000;
constexpr uint16_t EEPROM_READ = 0x0080;
constexpr uint16_t EEPROM_READ_3C556 = 0x0230;
// Window 2.
constexpr unsigned W2_STATION = 0x00;
constexpr unsigned W2_STATION_MASK = 0x06;
constexpr unsigned W2_RESET_OPTIONS = 0x0c; // 3c556 only
constexpr uint16_t RESET_OPTIONS_3C556 = 0x4000;
// Window 3.
constexpr unsigned W3_INTERNAL_CONFIG = 0x00;
constexpr unsigned W3_MAX_PACKET = 0x04;
constexpr unsigned W3_MEDIA_OPTIONS = 0x08;
// Clears bits 20 to 23, the four bits the transceiver number is shifted into: number 8 becomes
// 0x00800000.
constexpr uint32_t CONFIG_XCVR_CLEAR = 0xff0fffff;
constexpr unsigned CONFIG_XCVR_SHIFT = 20;
constexpr uint16_t MEDIA_NON_B_MASK = 0x7f;
constexpr uint32_t MAX_PACKET = 0x600;

// Commands (number, shifted into place by issue_command).
constexpr unsigned CMD_GLOBAL_RESET = 0, CMD_SELECT_WINDOW = 1, CMD_START_COAX = 2, CMD_RX_DISABLE = 3,
		   CMD_RX_ENABLE = 4, CMD_STALL = 6, CMD_TX_ENABLE = 9, CMD_TX_DISABLE = 10, CMD_TX_RESET = 11,
		   CMD_ACK = 13, CMD_INTR_ENABLE = 14, CMD_INDICATION_ENABLE = 15, CMD_RX_FILTER = 16;
constexpr unsigned COMMAND_SHIFT = 11;
constexpr uint16_t RESET_ARG = 4;
constexpr uint16_t UP_STALL = 0, UP_UNSTALL = 1, DN_STALL = 2, DN_UNSTALL = 3;
constexpr uint16_t INTR_CAUSES = 0x404;
constexpr uint16_t ACK_CAUSES = 0x661;
constexpr uint16_t FILTER_STATION_MULTICAST_BROADCAST = 7;

// Transceivers of the internal configuration.
constexpr unsigned XCVR_10BASE2 = 3, XCVR_MII = 6, XCVR_AUI = 1, XCVR_100BASEFX = 5, XCVR_AUTO = 8;
constexpr unsigned EEPROM_XCVR_WORD = 0x16;
constexpr uint16_t EEPROM_XCVR_TAG = 0x5a;

// Descriptors: next, status or frame-start header, buffer address, buffer length.
struct nic3c90x_descriptor {
	uint32_t next;
	// For transmit this is the frame header. For receive, 0 means armed for the controller, and
	// RX_COMPLETE without a buffer in rx_iob means the slot is empty and may be refilled.
	uint32_t status;
	uint32_t addr;
	uint32_t len;
};
// The controller reads descriptors straight from memory, so there must be no padding between or
// after the four words.
static_assert(sizeof(nic3c90x_descriptor) == 16);
constexpr unsigned RING_SIZE = 8;
constexpr size_t RING_BYTES = RING_SIZE * sizeof(nic3c90x_descriptor);
constexpr size_t RING_ALIGN = 16;
constexpr uint64_t DMA_LIMIT = 1ull << 32;
constexpr uint32_t LAST_FRAGMENT = 0x80000000;
constexpr uint32_t TX_HEADER_B = 0x10008000;
constexpr uint32_t TX_HEADER_INDICATE = 0x8000;
constexpr uint32_t RX_COMPLETE = 0x8000;
constexpr uint32_t RX_ERROR = 0x4000;
constexpr uint32_t RX_LENGTH = 0x1fff;
// 1536 is 0x600, the same figure as MAX_PACKET, which open writes to the controller; change the
// two together.
constexpr size_t RX_BUF_LEN = 1536;

constexpr unsigned EEPROM_WORDS = 32;
constexpr unsigned EEPROM_WORDS_NON_B = 23;
constexpr unsigned EEPROM_STATION = 10;
constexpr unsigned COMMAND_POLLS = 100000;
constexpr unsigned EEPROM_POLLS = 1000000;

constexpr unsigned NIC3C90X_OBJECT = error_object(driver_object::el3_90x);
constexpr int NIC3C90X_EINVAL = make_error(EINVAL, NIC3C90X_OBJECT);
constexpr int NIC3C90X_ENOMEM = make_error(ENOMEM, NIC3C90X_OBJECT);
constexpr int NIC3C90X_ENOBUFS = make_error(ENOBUFS, NIC3C90X_OBJECT);
constexpr int NIC3C90X_ENOTSUP = make_error(ENOTSUP, NIC3C90X_OBJECT);
// Pins the encoded error values, so a change to the object number or the encoding breaks the build
// instead of silently altering the codes.
static_assert(NIC3C90X_EINVAL == -0x1c324082 && NIC3C90X_ENOMEM == -0x31324089 && NIC3C90X_ENOBUFS == -0x2a324089 &&
	      NIC3C90X_ENOTSUP == -0x3c324083);

struct nic3c90x_private {
	bool is_3c556;
	uint8_t is_brev;
	uint8_t window; // the window last selected; 0xff: none yet
	io_window regs;
	uint16_t eeprom[EEPROM_WORDS];
	// Ring positions run from 0 to 7, and tx_cur equals (tx_tail + tx_cnt) % 8: with tail 6 and
	// three frames in flight, the next free slot is 1. rx_cur is the next receive slot to examine.
	uint32_t tx_cur, tx_cnt, tx_tail, rx_cur;
	nic3c90x_descriptor* tx_ring;
	nic3c90x_descriptor* rx_ring;
	// Each entry belongs to the descriptor with the same index. A transmit buffer is held here
	// until poll completes it; a null receive entry means the slot has no buffer.
	io_buffer* tx_iob[RING_SIZE];
	io_buffer* rx_iob[RING_SIZE];
	nvs_device nvs;
};

// The outcome is not reported: a controller that never finishes is found out later.
static void nic3c90x_issue_command(const io_window& regs, unsigned command, uint16_t arg) {
	// The command number sits above an 11-bit argument: selecting window 3 writes 1 << 11 | 3, or
	// 0x0803. The loop then waits for the in-progress bit to drop, giving up after a fixed number
	// of reads.
	regs.write16(COMMAND, uint16_t(command << COMMAND_SHIFT | arg));
	for (unsigned i = 0; i < COMMAND_POLLS; i++)
		if (!(regs.read16(STATUS) & STATUS_CMD_IN_PROGRESS))
			break;
}

// Skips the command when the window is already selected. The cached number holds only while every
// window change goes through here, or resets the cache as nic3c90x_reset does.
static void nic3c90x_set_window(nic3c90x_private* p, uint8_t window) {
	if (p->window == window)
		return;
	nic3c90x_issue_command(p->regs, CMD_SELECT_WINDOW, window);
	p->window = window;
}

// ---- EEPROM ----------------------------------------------------------------------------

static void nic3c90x_eeprom_wait(const io_window& regs) {
	// Up to a million polls one microsecond apart, so about a second at worst. It returns silently
	// either way, and the caller reads whatever the data register holds.
	for (unsigned i = 0; i < EEPROM_POLLS; i++) {
		if (!(regs.read16(W0_EEPROM_CMD) & EEPROM_BUSY))
			return;
		udelay(1);
	}
}

// One word per call: the device is blocked by single words.
static int nic3c90x_nvs_read(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	nic3c90x_private* p = container_of(nvs, nic3c90x_private, nvs);
	// address counts words, not bytes, so it is checked against the word count in nvs->size. A
	// length of 0, 1 or 2 bytes is accepted.
	if (len > sizeof(uint16_t) || address >= nvs->size)
		return NIC3C90X_EINVAL;
	nic3c90x_set_window(p, 0);
	nic3c90x_eeprom_wait(p->regs);
	p->regs.write16(W0_EEPROM_CMD, uint16_t((p->is_3c556 ? EEPROM_READ_3C556 : EEPROM_READ) + address));
	nic3c90x_eeprom_wait(p->regs);
	uint16_t word = p->regs.read16(W0_EEPROM_DATA);
	// The low byte goes first whatever the host's byte order, and a one-byte read gets just that
	// low byte.
	uint8_t bytes[2] = {uint8_t(word), uint8_t(word >> 8)};
	memcpy(data, bytes, len);
	return 0;
}

static int nic3c90x_nvs_write(nvs_device*, unsigned int, const void*, size_t) { return NIC3C90X_ENOTSUP; }

// ---- reset -----------------------------------------------------------------------------

static void nic3c90x_reset(nic3c90x_private* p) {
	nic3c90x_issue_command(p->regs, CMD_GLOBAL_RESET, RESET_ARG);
	// The reset selects window 0 again.
	p->window = 0xff;
	nic3c90x_set_window(p, 2);
	for (unsigned i = 0; i < 3; i++)
		p->regs.write16(W2_STATION_MASK + 2 * i, 0);
	// The reset ends with transmit and receive enabled. Callers that want a quiet board, close and
	// remove, must therefore disable both afterwards.
	nic3c90x_issue_command(p->regs, CMD_TX_ENABLE, 0);
	nic3c90x_issue_command(p->regs, CMD_RX_ENABLE, 0);
	nic3c90x_issue_command(p->regs, CMD_INDICATION_ENABLE, INTR_CAUSES);
	nic3c90x_issue_command(p->regs, CMD_ACK, ACK_CAUSES);
}

// ---- rings -----------------------------------------------------------------------------

// Descriptor fields are 32 bits wide: a buffer above 4 GiB cannot be handed over.
static bool nic3c90x_reachable(const void* data, size_t len) { return virt_to_bus(data) + len <= DMA_LIMIT; }

// Gives a fresh buffer to each slot that is marked complete and has none. If allocation fails, or
// the buffer lies out of the controller's reach, the remaining slots stay empty and the next call
// tries them again.
static void nic3c90x_refill_rx(nic3c90x_private* p) {
	for (unsigned i = 0; i < RING_SIZE; i++) {
		nic3c90x_descriptor* d = &p->rx_ring[i];
		if (!(d->status & RX_COMPLETE) || p->rx_iob[i])
			continue;
		io_buffer* iobuf = alloc_iob(RX_BUF_LEN);
		if (!iobuf)
			return;
		if (!nic3c90x_reachable(iobuf->data, RX_BUF_LEN)) {
			free_iob(iobuf);
			return;
		}
		p->rx_iob[i] = iobuf;
		// Upload is stalled while the descriptor changes, so the controller does not fetch it half
		// written.
		nic3c90x_issue_command(p->regs, CMD_STALL, UP_STALL);
		d->addr = uint32_t(virt_to_bus(iobuf->data));
		d->len = LAST_FRAGMENT | RX_BUF_LEN;
		wmb();
		// Clearing the status hands the slot to the controller, so it comes last. The barrier
		// before it makes sure the address and length are already visible.
		d->status = 0;
		wmb();
		nic3c90x_issue_command(p->regs, CMD_STALL, UP_UNSTALL);
	}
}

// Also serves an open that failed with only one ring allocated, hence the separate null checks.
// Clearing the pointers keeps a later call from freeing the same memory twice. Close stops the
// controller before coming here, since it could otherwise still write into freed buffers.
static void nic3c90x_free_rings(nic3c90x_private* p) {
	for (io_buffer*& iobuf : p->rx_iob) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
	if (p->rx_ring)
		free_memblock(p->rx_ring, RING_BYTES);
	if (p->tx_ring)
		free_memblock(p->tx_ring, RING_BYTES);
	p->rx_ring = p->tx_ring = nullptr;
}

// ---- open and close --------------------------------------------------------------------

static unsigned nic3c90x_transceiver(nic3c90x_private* p, uint16_t media) {
	// On B-type boards a tagged EEPROM word overrides the media register: 0x5a06 carries the tag
	// 0x5a and selects transceiver 6, MII.
	if (p->is_brev && (p->eeprom[EEPROM_XCVR_WORD] >> 8) == EEPROM_XCVR_TAG)
		return p->eeprom[EEPROM_XCVR_WORD] & 0xf;
	// The order of these tests sets the priority when several bits are present: media 0x50 has
	// both 0x40 and 0x10, and gives MII rather than 10BASE2. With no known bit set, automatic
	// selection is used.
	if (media & 0x0a)
		return XCVR_AUTO;
	if (media & 0x40)
		return XCVR_MII;
	if (media & 0x20)
		return XCVR_AUI;
	if (media & 0x10)
		return XCVR_10BASE2;
	if (media & 0x04)
		return XCVR_100BASEFX;
	if (media & 0x01)
		return XCVR_MII;
	return XCVR_AUTO;
}

// Programs the address and transceiver, resets the transmitter, builds both rings and enables
// traffic last. If a ring cannot be allocated, whatever was obtained is freed and the controller
// is reset.
static int nic3c90x_open(net_device* netdev) {
	nic3c90x_private* p = netdev_priv<nic3c90x_private>(netdev);
	const io_window& regs = p->regs;
	if (p->is_3c556) {
		nic3c90x_set_window(p, 2);
		regs.write16(W2_RESET_OPTIONS, uint16_t(regs.read16(W2_RESET_OPTIONS) | RESET_OPTIONS_3C556));
	}
	nic3c90x_set_window(p, 2);
	for (unsigned i = 0; i < ETH_ALEN; i++)
		regs.write8(W2_STATION + i, netdev->ll_addr[i]);
	for (unsigned i = 0; i < ETH_ALEN; i++)
		regs.write8(W2_STATION_MASK + i, 0);

	nic3c90x_set_window(p, 3);
	uint16_t media = regs.read16(W3_MEDIA_OPTIONS);
	if (!p->is_brev)
		media &= MEDIA_NON_B_MASK;
	unsigned xcvr = nic3c90x_transceiver(p, media);
	if (xcvr == XCVR_10BASE2)
		nic3c90x_issue_command(regs, CMD_START_COAX, 0);
	nic3c90x_set_window(p, 3);
	regs.write32(W3_INTERNAL_CONFIG,
		     (regs.read32(W3_INTERNAL_CONFIG) & CONFIG_XCVR_CLEAR) | (xcvr << CONFIG_XCVR_SHIFT));

	nic3c90x_issue_command(regs, CMD_TX_RESET, 0);
	if (!p->is_brev)
		regs.write8(TX_FREE_THRESH, 1);
	nic3c90x_issue_command(regs, CMD_RX_FILTER, FILTER_STATION_MULTICAST_BROADCAST);
	nic3c90x_issue_command(regs, CMD_INTR_ENABLE, INTR_CAUSES);
	nic3c90x_issue_command(regs, CMD_INDICATION_ENABLE, INTR_CAUSES);
	nic3c90x_issue_command(regs, CMD_ACK, ACK_CAUSES);

	// The limit keeps both rings below 4 GiB, because the links and list pointers that refer to
	// descriptors are only 32 bits wide.
	p->tx_ring = static_cast<nic3c90x_descriptor*>(dma_alloc(RING_BYTES, RING_ALIGN, DMA_LIMIT));
	p->rx_ring = static_cast<nic3c90x_descriptor*>(dma_alloc(RING_BYTES, RING_ALIGN, DMA_LIMIT));
	if (!p->tx_ring || !p->rx_ring) {
		nic3c90x_free_rings(p);
		nic3c90x_reset(p);
		return NIC3C90X_ENOMEM;
	}
	memset(p->tx_ring, 0, RING_BYTES);
	memset(p->rx_ring, 0, RING_BYTES);
	p->tx_cur = p->tx_cnt = p->tx_tail = p->rx_cur = 0;
	// Links the descriptors into a circle, slot 7 pointing back to slot 0, and marks each one
	// empty so that the refill below will arm it.
	for (unsigned i = 0; i < RING_SIZE; i++) {
		p->rx_ring[i].next = uint32_t(virt_to_bus(&p->rx_ring[(i + 1) % RING_SIZE]));
		p->rx_ring[i].status = RX_COMPLETE;
	}

	// Slots are armed before the controller learns where the list is. It starts at slot 0,
	// matching rx_cur, so both sides walk the ring in step.
	nic3c90x_refill_rx(p);
	nic3c90x_issue_command(regs, CMD_STALL, UP_STALL);
	regs.write32(UP_LIST_PTR, uint32_t(virt_to_bus(p->rx_ring)));
	nic3c90x_issue_command(regs, CMD_STALL, UP_UNSTALL);

	nic3c90x_set_window(p, 3);
	regs.write32(W3_MAX_PACKET, MAX_PACKET);
	nic3c90x_issue_command(regs, CMD_TX_ENABLE, 0);
	nic3c90x_issue_command(regs, CMD_RX_ENABLE, 0);
	return 0;
}

static void nic3c90x_close(net_device* netdev) {
	nic3c90x_private* p = netdev_priv<nic3c90x_private>(netdev);
	nic3c90x_reset(p);
	nic3c90x_issue_command(p->regs, CMD_RX_DISABLE, 0);
	nic3c90x_issue_command(p->regs, CMD_TX_DISABLE, 0);
	nic3c90x_free_rings(p);
}

// ---- transmit --------------------------------------------------------------------------

static int nic3c90x_transmit(net_device* netdev, io_buffer* iobuf) {
	nic3c90x_private* p = netdev_priv<nic3c90x_private>(netdev);
	// Both refusals come before any state changes, so on an error the driver has kept no reference
	// to the buffer.
	if (p->tx_cnt == RING_SIZE)
		return NIC3C90X_ENOBUFS;
	size_t len = iob_len(iobuf);
	if (!nic3c90x_reachable(iobuf->data, len))
		return NIC3C90X_EINVAL;
	p->tx_iob[p->tx_cur] = iobuf;
	nic3c90x_descriptor* d = &p->tx_ring[p->tx_cur];
	// The new descriptor ends the list until a later transmit links another behind it.
	d->next = 0;
	// Only boards before the B type carry the length in the header: a 60-byte frame gives 0x803c.
	// The length word below is 0x8000003c on both kinds.
	d->status = p->is_brev ? TX_HEADER_B : (uint32_t(len) | TX_HEADER_INDICATE);
	d->addr = uint32_t(virt_to_bus(iobuf->data));
	d->len = uint32_t(len) | LAST_FRAGMENT;
	wmb();

	// Download is stalled so that the controller cannot move past the previous descriptor between
	// the link update and the check of its list pointer.
	nic3c90x_issue_command(p->regs, CMD_STALL, DN_STALL);
	uint32_t bus = uint32_t(virt_to_bus(d));
	// The slot before 0 is 7, from (0 + 8 - 1) % 8. On the first frame this link goes into an
	// unused slot, which is harmless, as next is cleared again when that slot is filled.
	p->tx_ring[(p->tx_cur + RING_SIZE - 1) % RING_SIZE].next = bus;
	wmb();
	// Zero means the controller has run off the end of its list and must be pointed at the new
	// frame. Otherwise it is still working and will reach the frame through the link.
	if (p->regs.read32(DN_LIST_PTR) == 0)
		p->regs.write32(DN_LIST_PTR, bus);
	nic3c90x_issue_command(p->regs, CMD_STALL, DN_UNSTALL);

	p->tx_cur = (p->tx_cur + 1) % RING_SIZE;
	p->tx_cnt++;
	return 0;
}

// ---- poll ------------------------------------------------------------------------------

static void nic3c90x_poll(net_device* netdev) {
	nic3c90x_private* p = netdev_priv<nic3c90x_private>(netdev);
	uint16_t status = p->regs.read16(STATUS) & STATUS_CAUSES;
	if (!status)
		return;
	// Acknowledged before the rings are walked, so a cause raised meanwhile shows at the next
	// poll. The mask lets through bit 11, which overlaps the command number, but 13 is odd and
	// already sets that bit.
	nic3c90x_issue_command(p->regs, CMD_ACK, status);
	if (status & STATUS_TX_COMPLETE)
		p->regs.write8(TX_STATUS, 0);

	// The count, not the positions: with all eight in flight the positions meet.
	while (p->tx_cnt > 0 && p->regs.read32(DN_LIST_PTR) != uint32_t(virt_to_bus(&p->tx_ring[p->tx_tail]))) {
		// Frames finish in ring order, up to the descriptor the controller points at: with tail 2,
		// three in flight and the pointer on slot 4, slots 2 and 3 complete. A pointer of 0
		// matches no slot, so all of them complete.
		netdev_tx_complete_err(netdev, p->tx_iob[p->tx_tail], 0);
		p->tx_iob[p->tx_tail] = nullptr;
		p->tx_cnt--;
		p->tx_tail = (p->tx_tail + 1) % RING_SIZE;
	}

	// One pass over the ring at most, stopping at the first slot that is still armed or has no
	// buffer. A status of 0x803c is a complete frame of 60 bytes.
	for (unsigned n = 0; n < RING_SIZE; n++) {
		nic3c90x_descriptor* d = &p->rx_ring[p->rx_cur];
		io_buffer* iobuf = p->rx_iob[p->rx_cur];
		uint32_t rx_status = d->status;
		if (!(rx_status & (RX_ERROR | RX_COMPLETE)) || !iobuf)
			break;
		rmb();
		size_t len = rx_status & RX_LENGTH;
		if (rx_status & RX_ERROR) {
			netdev_rx_err(netdev, iobuf, NIC3C90X_EINVAL);
		} else if (len < ETH_HLEN || len > RX_BUF_LEN) {
			// The length comes from the controller: it must fit the buffer it was given.
			netdev_rx_err(netdev, iobuf, NIC3C90X_EINVAL);
		} else {
			iob_put(iobuf, len);
			netdev_rx(netdev, iobuf);
		}
		// Marked empty, as refill knows it, whichever bits the controller wrote.
		d->status = RX_COMPLETE;
		// The buffer went to the network layer on each path above, so the slot must forget it
		// before the refill looks for empty slots.
		p->rx_iob[p->rx_cur] = nullptr;
		p->rx_cur = (p->rx_cur + 1) % RING_SIZE;
	}
	nic3c90x_refill_rx(p);
}

// Enabling also acknowledges causes left from earlier, so old events are not carried over.
// Disabling clears the mask, while poll still sees causes through the status register.
static void nic3c90x_irq(net_device* netdev, int enable) {
	nic3c90x_private* p = netdev_priv<nic3c90x_private>(netdev);
	if (enable) {
		nic3c90x_issue_command(p->regs, CMD_INTR_ENABLE, INTR_CAUSES);
		nic3c90x_issue_command(p->regs, CMD_ACK, ACK_CAUSES);
	} else {
		nic3c90x_issue_command(p->regs, CMD_INTR_ENABLE, 0);
	}
}

static const net_device_operations nic3c90x_operations = {
	.open = nic3c90x_open,
	.close = nic3c90x_close,
	.transmit = nic3c90x_transmit,
	.poll = nic3c90x_poll,
	.irq = nic3c90x_irq,
};

// ---- probe and remove ------------------------------------------------------------------

static bool nic3c90x_is_brev(uint16_t device) {
	// Four device ids are the older type; every other id, the 3c556 (0x6055) included, is treated
	// as B type. The answer decides the transmit header, the EEPROM size and the transceiver
	// choice.
	return !(device == 0x9000 || device == 0x9001 || device == 0x9050 || device == 0x9051);
}

static int nic3c90x_probe(pci_device* pci) {
	if (!pci->ioaddr)
		return NIC3C90X_EINVAL;
	net_device* netdev = alloc_ethernet_netdev(sizeof(nic3c90x_private));
	if (!netdev)
		return NIC3C90X_ENOMEM;
	netdev->op = &nic3c90x_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	adjust_pci_device(pci);

	nic3c90x_private* p = netdev_priv<nic3c90x_private>(netdev);
	p->is_3c556 = pci->device == 0x6055;
	p->window = 0xff;
	p->regs = io_window::port(pci->ioaddr, REGS_LEN);
	p->is_brev = nic3c90x_is_brev(pci->device);
	p->nvs = {
		.word_len_log2 = 1,
		.size = p->is_brev ? EEPROM_WORDS : EEPROM_WORDS_NON_B,
		.block_size = 1,
		.read = nic3c90x_nvs_read,
		.write = nic3c90x_nvs_write,
	};
	// Needs regs to be set and the window cache marked unknown, and must precede the EEPROM read
	// so that it starts from a reset controller.
	nic3c90x_reset(p);

	// The image is best effort: words that did not read stay 0.
	nvs_read(&p->nvs, 0, p->eeprom, p->nvs.size * sizeof(uint16_t));
	// Words 10 to 12 hold the station address, high byte first: 0x1234 becomes 0x12, 0x34.
	for (unsigned i = 0; i < ETH_ALEN / 2; i++) {
		uint16_t word = p->eeprom[EEPROM_STATION + i];
		netdev->hw_addr[2 * i] = uint8_t(word >> 8);
		netdev->hw_addr[2 * i + 1] = uint8_t(word);
	}

	int rc = register_netdev(netdev);
	if (rc != 0) {
		netdev_release(netdev, pci, pci_set_drvdata);
		return rc;
	}
	// The link is reported up as soon as registration succeeds; poll does not follow the link
	// state.
	netdev_link_up(netdev);
	return 0;
}

// The controller is silenced before the device is unregistered. The private data lives inside
// netdev, so p must not be used after the release.
static void nic3c90x_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	nic3c90x_private* p = netdev_priv<nic3c90x_private>(netdev);
	nic3c90x_reset(p);
	nic3c90x_issue_command(p->regs, CMD_RX_DISABLE, 0);
	nic3c90x_issue_command(p->regs, CMD_TX_DISABLE, 0);
	unregister_netdev(netdev);
	netdev_release(netdev, pci, pci_set_drvdata);
}

// Some ids, such as 0x9000 and 0x9004, also appear in the 3c595 driver's table, so either driver
// can match those boards. A new id is taken as B type unless nic3c90x_is_brev lists it.
static const pci_device_id nic3c90x_nics[] = {
	{"3c556", 0x10b7, 0x6055, 0},          {"3c905-tpo", 0x10b7, 0x9000, 0},
	{"3c905-t4", 0x10b7, 0x9001, 0},       {"3c905-tpo100", 0x10b7, 0x9050, 0},
	{"3c905-combo", 0x10b7, 0x9051, 0},    {"3c905b-tpo", 0x10b7, 0x9004, 0},
	{"3c905b-combo", 0x10b7, 0x9005, 0},   {"3c905b-tpb2", 0x10b7, 0x9006, 0},
	{"3c905b-fl", 0x10b7, 0x900a, 0},      {"3c905b-tpo100", 0x10b7, 0x9055, 0},
	{"3c905b-t4", 0x10b7, 0x9056, 0},      {"3c905b-9058", 0x10b7, 0x9058, 0},
	{"3c905b-fx", 0x10b7, 0x905a, 0},      {"3c905c-tpo", 0x10b7, 0x9200, 0},
	{"3c920b-emb-ati", 0x10b7, 0x9202, 0}, {"3c920b-emb-wnm", 0x10b7, 0x9210, 0},
	{"3c980", 0x10b7, 0x9800, 0},          {"3c9805", 0x10b7, 0x9805, 0},
	{"3csoho100-tx", 0x10b7, 0x7646, 0},   {"3c450", 0x10b7, 0x4500, 0},
	{"3c982a", 0x10b7, 0x1201, 0},         {"3c982b", 0x10b7, 0x1202, 0},
};

PCI_DRIVER(PCI_ORDER_3C90X)
nic3c90x_driver = {
	.ids = nic3c90x_nics,
	.id_count = TARN_ARRAY_SIZE(nic3c90x_nics),
	.class_code = 0,
	.class_mask = 0,
	.probe = nic3c90x_probe,
	.remove = nic3c90x_remove,
};

} // namespace tarn
