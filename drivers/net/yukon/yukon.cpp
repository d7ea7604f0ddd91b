// Yukon gigabit controllers (class A and class B): one or two ports per PCI function,
// each with eight-descriptor rings each way in one 512-byte area below 4 GiB, polled.
// The MAC and PHY programming of both classes is yukon_phy.cpp.
#include "drivers/net/yukon/yukon.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "drivers/bus/pci/pci.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "drivers/net/yukon/yukon_ports.h"
#include "net/netdevice.h"

namespace tarn {

// ---- registers of this side ------------------------------------------------------------------

constexpr uint32_t YUKON_HW_STATUS_PCI_EXPRESS = 1u << 31;
constexpr uint32_t YUKON_HW_ERROR_PCI_EXPRESS = 1u << 12;
// The status word is read, ORed with these bits and written back, because the PCI status register
// clears an error bit when a one is written to it.
constexpr uint16_t YUKON_PCI_STATUS_CLEAR = 0xf100; // the error bits, written back to clear
constexpr uint32_t YUKON_PCI_OUR_REG_1 = 0x40;
constexpr uint32_t YUKON_PCI_OUR_REG_1_CLEAR = 1u << 27;
constexpr uint8_t YUKON_LED_ON = 0xa6;
constexpr uint32_t YUKON_HW_ERROR_MASK_VALUE = 0x00000c3f;
constexpr uint32_t YUKON_IRQ_HW_MOD_MASK_VALUE = 0x82;
constexpr uint32_t YUKON_IRQ_MOD_MASK_VALUE = 4;
constexpr uint32_t YUKON_IRQ_MOD_TICKS_A = 53125; // the chips' clocks in kHz
constexpr uint32_t YUKON_IRQ_MOD_TICKS_B = 78125;
constexpr uint32_t YUKON_IRQ_MOD_US = 100;
// One byte register per offset, so the twelve writes in yukon_setup run from 0x190 through 0x19b.
constexpr uint32_t YUKON_RAM_TIMEOUT_INIT = 0x190; // 0x190-0x19b
constexpr uint8_t YUKON_RAM_TIMEOUT = 0x24;
constexpr unsigned YUKON_RAM_TIMEOUTS = 12;
constexpr uint32_t YUKON_RAM_CONTROL = 0x1a0;
constexpr uint32_t YUKON_TX_ARBITER = 0x210; // + 0x80 x port
constexpr uint8_t YUKON_TX_ARBITER_ON = 0x02;
constexpr uint8_t YUKON_TX_ARBITER_OFF = 0x54;
constexpr uint32_t YUKON_TX_ARBITER_TIMER = 0x200; // + 0x80 x port
constexpr uint32_t YUKON_TX_ARBITER_LIMIT = 0x208;
constexpr uint32_t YUKON_PHY_CONTROL_B = 0xf10; // class B, + 0x80 x port
constexpr uint32_t YUKON_PACKET_ARBITER_A = 0x170;
constexpr uint32_t YUKON_PACKET_ARBITER_A_TIMEOUT = 0x01954fc4;
constexpr uint32_t YUKON_PACKET_ARBITER_A_CONTROL = 0x178;
constexpr uint32_t YUKON_MAC_TIMERS_A[4] = {0x1d0, 0x1d8, 0x1d4, 0x1dc};

// Queues: the receive queue of port p at 0x80 x p, its transmit queue at 0x280 + 0x100 x p.
constexpr uint32_t YUKON_RXQ[2] = {0x000, 0x080};
// Not a multiple of the port stride used elsewhere: the two transmit queues are 0x100 apart, so
// yukon_port_reg cannot form these offsets. The values are added to the YUKON_Q_ and YUKON_RAM_
// register bases.
constexpr uint32_t YUKON_TXQ[2] = {0x280, 0x380};
constexpr uint32_t YUKON_Q_ADDR_LO = 0x420;
constexpr uint32_t YUKON_Q_ADDR_HI = 0x424;
constexpr uint32_t YUKON_Q_COMMAND = 0x434;
constexpr uint8_t YUKON_Q_START = 0x10;
constexpr uint8_t YUKON_Q_CLEAR_IRQ = 0x02;
constexpr uint8_t YUKON_Q_STOP = 0x20;
constexpr uint32_t YUKON_Q_SET_RESET = 0x00155500;
constexpr uint32_t YUKON_Q_CLEAR_RESET = 0x002aaa00;
constexpr uint32_t YUKON_Q_WATERMARK = 0x438;
constexpr uint32_t YUKON_Q_WATERMARK_WIDE = 0x600;
constexpr uint32_t YUKON_Q_WATERMARK_NARROW = 0x300;
constexpr uint32_t YUKON_RAM_START = 0x800;
constexpr uint32_t YUKON_RAM_END = 0x804;
constexpr uint32_t YUKON_RAM_WRITE = 0x808;
constexpr uint32_t YUKON_RAM_READ = 0x80c;
constexpr uint32_t YUKON_RAM_UPPER = 0x810;
constexpr uint32_t YUKON_RAM_LOWER = 0x814;
constexpr uint32_t YUKON_RAM_Q_CONTROL = 0x828;
constexpr uint8_t YUKON_RAM_RESET_CLEAR = 0x02;
constexpr uint8_t YUKON_RAM_STORE_FORWARD = 0x20;
constexpr uint8_t YUKON_RAM_ENABLE = 0x08;
constexpr uint32_t YUKON_RAM_RESET_SET = 0x01;
constexpr uint32_t YUKON_RAM_DISABLE = 0x05;

// Packet memory sizes by the code in YUKON_RAM_CODE.
constexpr uint8_t YUKON_RAM_CODE_LARGE_A = 3;
constexpr uint32_t YUKON_RAM_LARGE_A = 0x100000;
constexpr uint32_t YUKON_RAM_LARGE_A_OFFSET = 0x80000;
constexpr uint32_t YUKON_RAM_UNIT_A = 512;
constexpr uint32_t YUKON_RAM_UNIT_B = 4096;
constexpr uint32_t YUKON_RAM_DEFAULT_B = 0x20000;

constexpr uint8_t YUKON_MEDIA_COPPER = 'T';
constexpr uint8_t YUKON_MEDIA_COPPER_1 = '1';
constexpr uint8_t YUKON_MEDIA_FIBRE = 'S';
constexpr uint8_t YUKON_PHY_TYPE_FIBRE_MIN = 4; // class B: phy types below are copper

// Class B PHY registers written at open.
constexpr unsigned YUKON_B_PHY_LED_CONTROL = 0x18;
constexpr unsigned YUKON_B_PHY_LED_OVERRIDE = 0x19;
constexpr uint16_t YUKON_B_PHY_LED_CONTROL_VALUE = 0x4105;
constexpr uint16_t YUKON_B_PHY_LED_100 = 0xc8;
constexpr uint16_t YUKON_B_PHY_LED_OTHER = 0x08;

// ---- descriptors -----------------------------------------------------------------------------

constexpr uint32_t YUKON_DESC_OWN = 1u << 31;
// Low half of the control word. It carries the buffer or frame length towards the chip, and on
// receive the count that is compared with the length in the status word.
constexpr uint32_t YUKON_DESC_COUNT = 0xffff;
constexpr size_t YUKON_RX_BUF_LEN = 1536;
// The low 16 bits are zero here and in YUKON_TX_CONTROL so that a length can be ORed in. Both
// values include YUKON_DESC_OWN, so storing either one hands the descriptor to the chip.
constexpr uint32_t YUKON_RX_CONTROL = 0xc8560000; // owned, start and end of frame, status wanted
constexpr uint32_t YUKON_TX_CONTROL = 0xe9550000;
constexpr uint16_t YUKON_RX_CSUM_START = 14;
constexpr uint32_t YUKON_RX_BAD_A = 0x00020002;
constexpr unsigned YUKON_RX_LEN_SHIFT_A = 18;
constexpr uint32_t YUKON_RX_STATUS_MASK_B = 0x11f2;
// A class B status is good only if this is the sole bit set under the mask. Status 0x00400100 is a
// good frame of 64 bytes: the low half masks to 0x0100 and the upper half is 0x40.
constexpr uint32_t YUKON_RX_STATUS_GOOD_B = 0x0100;
constexpr unsigned YUKON_RX_LEN_SHIFT_B = 16;
// The ring area must end at or below this address, since yukon_port.dma and the next field of a
// descriptor hold 32 bits. Packet buffers are not bound by it: their addresses are split over
// addr_lo and addr_hi.
constexpr uint64_t YUKON_DMA_LIMIT = uint64_t(1) << 32;

// Default advertisements (the bits of yukon_port.advertising).
constexpr uint32_t YUKON_ADV_FIBRE = 0x470;
constexpr uint32_t YUKON_ADV_COPPER_A = 0xf0;
constexpr uint32_t YUKON_ADV_COPPER_B0 = 0xef;
constexpr uint32_t YUKON_ADV_COPPER_B = 0xff;
constexpr uint32_t YUKON_FLOW_DEFAULT = 4;
constexpr uint8_t YUKON_DUPLEX_UNKNOWN = 0xff;
constexpr uint16_t YUKON_SPEED_UNKNOWN = 0xffff;

// ---- link reports ----------------------------------------------------------------------------

void yukon_link_report_up(yukon_port* yp) {
	// Error 0 is what marks the link as up for the network stack; the register write before it
	// switches the port's link control to match.
	yp->hw->regs.write8(yukon_port_reg(YUKON_LINK_CONTROL, yp->port), YUKON_LINK_UP);
	netdev_link_err(yp->netdev, 0);
}

void yukon_link_report_down(yukon_port* yp) {
	yp->hw->regs.write8(yukon_port_reg(YUKON_LINK_CONTROL, yp->port), YUKON_LINK_DOWN);
	netdev_link_down(yp->netdev);
}

// ---- rings -----------------------------------------------------------------------------------

static int yukon_ring_alloc(yukon_ring* ring, yukon_desc* desc, uint32_t bus) {
	// Links the software elements and the hardware descriptors into two parallel circles. The chip
	// follows bus addresses in desc.next while the driver follows element pointers, so both must
	// visit the slots in the same order.
	ring->start = static_cast<yukon_element*>(zalloc(YUKON_RING_SIZE * sizeof(yukon_element)));
	if (!ring->start)
		return YUKON_ENOMEM;
	for (unsigned i = 0; i < YUKON_RING_SIZE; i++) {
		yukon_element* e = &ring->start[i];
		e->desc = &desc[i];
		e->next = &ring->start[(i + 1) % YUKON_RING_SIZE];
		// With 32-byte descriptors, slot 0 points to bus + 32 and slot 6 to bus + 224; slot 7
		// wraps to bus itself.
		desc[i].next = i + 1 < YUKON_RING_SIZE ? bus + uint32_t((i + 1) * sizeof(yukon_desc)) : bus;
	}
	ring->next = ring->clean = ring->start;
	return 0;
}

static void yukon_ring_free(yukon_ring* ring) {
	free(ring->start);
	// Clearing the pointers matters because yukon_release tests rx.start to learn whether there is
	// a ring to walk.
	ring->start = ring->next = ring->clean = nullptr;
}

// Gives buffers to every free receive descriptor, starting at rx->next, the oldest slot consumed
// by yukon_poll_rx. rx->next advances only past slots armed here, so after a full pass over an
// empty ring it is back at the slot it started from.
static void yukon_refill_rx(yukon_port* yp) {
	yukon_ring* rx = &yp->rx;
	for (unsigned i = 0; i < YUKON_RING_SIZE; i++) {
		yukon_element* e = rx->next;
		yukon_desc* d = e->desc;
		// A slot that the chip owns or that still holds a frame ends the progress: rx->next stays
		// put and the remaining turns look at the same slot. This keeps the driver from skipping
		// ahead of the chip's order.
		if ((d->control & YUKON_DESC_OWN) || e->iob)
			continue;
		io_buffer* iob = alloc_iob(YUKON_RX_BUF_LEN);
		uint64_t addr = iob ? virt_to_bus(iob->data) : 0;
		d->addr_lo = uint32_t(addr);
		d->addr_hi = uint32_t(addr >> 32);
		e->iob = iob;
		d->zero = 0;
		d->csum_start[0] = YUKON_RX_CSUM_START;
		d->csum_start[1] = YUKON_RX_CSUM_START;
		// The address and checksum fields must be in memory before the control word, which carries
		// the ownership bit; otherwise the chip could fetch a descriptor with an old address.
		mb();
		// Without a buffer the descriptor goes back with no room, to be retried once
		// the chip returns it.
		d->control = YUKON_RX_CONTROL | (iob ? uint32_t(YUKON_RX_BUF_LEN) : 0);
		rx->next = e->next;
	}
}

// Takes every descriptor back and frees its buffer. It needs rx.start to be set, and the receive
// queue must not be running, since the chip could otherwise still write into the freed buffers.
static void yukon_free_rx(yukon_port* yp) {
	for (unsigned i = 0; i < YUKON_RING_SIZE; i++) {
		yukon_element* e = &yp->rx.start[i];
		e->desc->control = 0;
		free_iob(e->iob);
		e->iob = nullptr;
	}
}

// ---- open and close --------------------------------------------------------------------------

static void yukon_ram_set(yukon_hw* hw, uint32_t q, uint32_t start, uint32_t len) {
	// Gives one queue its slice of packet memory. Start and length arrive in bytes and the
	// registers count units of 8, with an inclusive end: start 0 and length 65536 give units 0 to
	// 8191.
	uint32_t s = start / 8, l = len / 8;
	hw->regs.write8(YUKON_RAM_Q_CONTROL + q, YUKON_RAM_RESET_CLEAR);
	hw->regs.write32(YUKON_RAM_START + q, s);
	// Write and read pointers both begin at the start of the slice, which makes the queue empty.
	hw->regs.write32(YUKON_RAM_WRITE + q, s);
	hw->regs.write32(YUKON_RAM_READ + q, s);
	hw->regs.write32(YUKON_RAM_END + q, s + l - 1);
	if (q == YUKON_RXQ[0] || q == YUKON_RXQ[1]) {
		// Receive queues get two thresholds, at two thirds and one third of the slice. For 65536
		// bytes from 0, l is 8192, so upper is 16384 / 3 = 5461 and lower is 65536 / 24 = 2730.
		// Transmit queues get store-and-forward instead.
		hw->regs.write32(YUKON_RAM_UPPER + q, s + 2 * l / 3);
		hw->regs.write32(YUKON_RAM_LOWER + q, s + len / 24);
	} else {
		hw->regs.write8(YUKON_RAM_Q_CONTROL + q, YUKON_RAM_STORE_FORWARD);
	}
	hw->regs.write8(YUKON_RAM_Q_CONTROL + q, YUKON_RAM_ENABLE);
}

static void yukon_queue_set(yukon_port* yp, uint32_t q, yukon_element* e) {
	yukon_hw* hw = yp->hw;
	// The bus address is derived from the descriptor's offset within the shared area, so e must
	// belong to one of this port's rings. The first transmit element lies 256 bytes in, giving dma
	// + 256.
	uint64_t bus = yp->dma + uint64_t(reinterpret_cast<uint8_t*>(e->desc) - reinterpret_cast<uint8_t*>(yp->mem));
	// Either of the two bits is enough to choose the larger watermark.
	bool wide = hw->regs.read16(YUKON_CONTROL) & YUKON_CONTROL_WIDE_BUS;
	// The queue is taken out of reset before its watermark and address are loaded; yukon_close
	// puts it back into reset.
	hw->regs.write32(YUKON_Q_COMMAND + q, YUKON_Q_CLEAR_RESET);
	hw->regs.write32(YUKON_Q_WATERMARK + q, wide ? YUKON_Q_WATERMARK_WIDE : YUKON_Q_WATERMARK_NARROW);
	hw->regs.write32(YUKON_Q_ADDR_HI + q, uint32_t(bus >> 32));
	hw->regs.write32(YUKON_Q_ADDR_LO + q, uint32_t(bus));
}

// Undoes the allocations of yukon_open from whatever point it reached, and also ends yukon_close.
// Buffers go first because yukon_free_rx writes to descriptors inside yp->mem. A null mem
// afterwards marks the port as closed.
static void yukon_release(yukon_port* yp) {
	if (yp->rx.start) {
		yukon_free_rx(yp);
		yukon_ring_free(&yp->rx);
	}
	yukon_ring_free(&yp->tx);
	free_memblock(yp->mem, YUKON_AREA_LEN);
	yp->mem = nullptr;
	yp->dma = 0;
}

// Builds all memory first and touches the chip only when nothing can fail any more, so the error
// path has no hardware to stop. The rings must be complete before the queue addresses are loaded,
// and the port's interrupt bits are enabled last.
static int yukon_open(net_device* netdev) {
	yukon_port* yp = netdev_priv<yukon_port>(netdev);
	yukon_hw* hw = yp->hw;
	unsigned port = yp->port;
	int rc;

	yp->mem = static_cast<yukon_desc*>(alloc_memblock(YUKON_AREA_LEN, 8, 0));
	if (!yp->mem)
		return YUKON_ENOMEM;
	{
		uint64_t bus = virt_to_bus(yp->mem);
		// Checks that the whole 512-byte area lies below 4 GiB, not just its start. At 0xfffffe00
		// exactly 512 bytes remain and it passes; at 0xffffff00 only 256 remain and it is refused.
		if (bus >= YUKON_DMA_LIMIT || YUKON_AREA_LEN > YUKON_DMA_LIMIT - bus) {
			rc = YUKON_EINVAL;
			goto err;
		}
		yp->dma = uint32_t(bus);
	}
	// Zeroed control words mean that no descriptor is owned by the chip, which yukon_refill_rx
	// relies on to arm all eight.
	memset(yp->mem, 0, YUKON_AREA_LEN);
	rc = yukon_ring_alloc(&yp->rx, yp->mem, yp->dma);
	if (rc != 0)
		goto err;
	yukon_refill_rx(yp);
	// The transmit ring takes the second half of the area: eight descriptors of 32 bytes fill the
	// first 256 bytes.
	rc = yukon_ring_alloc(&yp->tx, yp->mem + YUKON_RING_SIZE, yp->dma + YUKON_AREA_LEN / 2);
	if (rc != 0)
		goto err;

	if (yukon_is_class_a(hw))
		yukon_a_start(yp);
	else
		yukon_b_start(yp);

	{
		// Packet memory is shared out equally, one receive and one transmit slice per port. With
		// 0x20000 bytes, no offset and two ports, each chunk is 32768; port 1 receives from 65536
		// and transmits from 98304. The split depends on hw->ports, not on how many ports are
		// open.
		uint32_t chunk = (hw->ram_size - hw->ram_offset) / (hw->ports * 2);
		uint32_t rx_start = port * 2 * chunk + hw->ram_offset;
		yukon_ram_set(hw, YUKON_RXQ[port], rx_start, chunk);
		// The chip starts at the first element, and the refill above has wrapped rx.next round to
		// that same element, so both sides begin in step.
		yukon_queue_set(yp, YUKON_RXQ[port], yp->rx.start);
		yukon_ram_set(hw, YUKON_TXQ[port], rx_start + chunk, chunk);
		yukon_queue_set(yp, YUKON_TXQ[port], yp->tx.start);
	}
	mb();
	// Only the receive queue is started here. The transmit queue has nothing to fetch until
	// yukon_transmit starts it.
	hw->regs.write8(YUKON_Q_COMMAND + YUKON_RXQ[port], YUKON_Q_START | YUKON_Q_CLEAR_IRQ);

	if (yukon_is_class_a(hw)) {
		hw->regs.write8(yukon_port_reg(YUKON_LINK_CONTROL, port), 2);
		hw->regs.write8(yukon_port_reg(YUKON_LINK_CONTROL, port), 8);
		hw->regs.write8(yukon_port_reg(YUKON_LINK_TIMER_A_CONTROL, port), 4);
		hw->regs.write8(yukon_port_reg(YUKON_TX_TIMER_A_CONTROL, port), 4);
	} else {
		yukon_b_phy_write(hw, port, YUKON_B_PHY_LED_CONTROL, YUKON_B_PHY_LED_CONTROL_VALUE);
		yukon_b_phy_write(hw, port, YUKON_B_PHY_LED_OVERRIDE,
				  yp->speed == 100 ? YUKON_B_PHY_LED_100 : YUKON_B_PHY_LED_OTHER);
	}
	// The mask is kept in hw because both ports share one register; each port adds and removes
	// just its own bits.
	hw->intr_mask |= YUKON_INTR_PORT[port];
	hw->regs.write32(YUKON_INTR_MASK, hw->intr_mask);
	return 0;

err:
	yukon_release(yp);
	return rc;
}

static void yukon_close(net_device* netdev) {
	yukon_port* yp = netdev_priv<yukon_port>(netdev);
	yukon_hw* hw = yp->hw;
	unsigned port = yp->port;
	// A null mem means the port is not open, so closing it again does nothing.
	if (!yp->mem)
		return;

	if (yukon_is_class_a(hw) && hw->phy_type == YUKON_PHY_INTERNAL)
		yp->use_link_timer = 0;
	netdev_link_down(netdev);
	// The port's interrupt bits go off before the MAC and queues are taken down.
	hw->intr_mask &= ~YUKON_INTR_PORT[port];
	hw->regs.write32(YUKON_INTR_MASK, hw->intr_mask);
	hw->regs.write8(yukon_port_reg(YUKON_LINK_CONTROL, port), YUKON_LINK_DOWN);

	if (yukon_is_class_a(hw))
		yukon_a_stop(yp);
	else
		yukon_b_stop(yp);

	uint32_t txq = YUKON_TXQ[port], rxq = YUKON_RXQ[port];
	// Each queue is stopped, then its packet memory disabled, then both put into reset. This has
	// to come before yukon_release, since a running queue would still use the descriptors and
	// buffers freed there.
	hw->regs.write8(YUKON_Q_COMMAND + txq, YUKON_Q_STOP);
	hw->regs.write32(YUKON_RAM_Q_CONTROL + txq, YUKON_RAM_DISABLE);
	hw->regs.write8(yukon_port_reg(YUKON_TX_ARBITER, port), YUKON_TX_ARBITER_OFF);
	hw->regs.write32(yukon_port_reg(YUKON_TX_ARBITER_TIMER, port), 0);
	hw->regs.write32(yukon_port_reg(YUKON_TX_ARBITER_LIMIT, port), 0);
	hw->regs.write32(YUKON_Q_COMMAND + txq, YUKON_Q_SET_RESET);
	hw->regs.write32(YUKON_RAM_Q_CONTROL + txq, YUKON_RAM_RESET_SET);
	hw->regs.write8(YUKON_RAM_Q_CONTROL + txq, YUKON_RAM_RESET_SET);

	hw->regs.write8(YUKON_Q_COMMAND + rxq, YUKON_Q_STOP);
	hw->regs.write32(YUKON_RAM_Q_CONTROL + rxq, YUKON_RAM_DISABLE);
	hw->regs.write32(YUKON_Q_COMMAND + rxq, YUKON_Q_SET_RESET);

	if (yukon_is_class_a(hw)) {
		hw->regs.write8(yukon_port_reg(YUKON_TX_FIFO_A, port), 1);
		hw->regs.write8(yukon_port_reg(YUKON_RX_FIFO_A, port), 1);
	} else {
		hw->regs.write8(yukon_port_reg(YUKON_RX_FIFO_B, port), 1);
		hw->regs.write8(yukon_port_reg(YUKON_TX_FIFO_B, port), 1);
	}
	yukon_link_shutdown(yp);

	// Frames still queued are the network stack's to flush; their descriptors go idle.
	for (yukon_element* e = yp->tx.clean; e != yp->tx.next; e = e->next) {
		// The buffer pointer is only dropped, not freed, because the frame is still on the stack's
		// own transmit list.
		e->desc->control = 0;
		e->iob = nullptr;
	}
	yp->tx.clean = yp->tx.next;
	yukon_release(yp);
}

// ---- transmit and poll -----------------------------------------------------------------------

static int yukon_transmit(net_device* netdev, io_buffer* iob) {
	yukon_port* yp = netdev_priv<yukon_port>(netdev);
	yukon_ring* tx = &yp->tx;
	mb();
	long next = tx->next - tx->start, clean = tx->clean - tx->start;
	// One slot is always left empty, because next equal to clean means an empty ring. With next 5
	// and clean 2 this gives 2 - 5 - 1 + 8 = 4 free; with next 1 and clean 6 it gives 6 - 1 - 1 =
	// 4. An empty ring has 7.
	long free_slots = clean - next - 1 + (clean <= next ? long(YUKON_RING_SIZE) : 0);
	if (free_slots <= 0)
		return YUKON_EBUSY;

	yukon_element* e = tx->next;
	uint64_t addr = virt_to_bus(iob->data);
	e->iob = iob;
	e->desc->addr_lo = uint32_t(addr);
	e->desc->addr_hi = uint32_t(addr >> 32);
	// The address must be visible before the ownership bit in the control word, and the control
	// word before the start command below, or the chip could read a half-written descriptor.
	mb();
	// The mask keeps the length out of the control bits in the upper half.
	e->desc->control = YUKON_TX_CONTROL | (uint32_t(iob_len(iob)) & YUKON_DESC_COUNT);
	mb();
	yp->hw->regs.write8(YUKON_Q_COMMAND + YUKON_TXQ[yp->port], YUKON_Q_START);
	tx->next = e->next;
	mb();
	mb();
	return 0;
}

// Completes sent frames in order from the oldest, stopping at the first descriptor the chip still
// owns or when clean catches up with next.
static void yukon_poll_tx(yukon_port* yp) {
	yukon_ring* tx = &yp->tx;
	yp->hw->regs.write8(YUKON_Q_COMMAND + YUKON_TXQ[yp->port], YUKON_Q_CLEAR_IRQ);
	while (tx->clean != tx->next && !(tx->clean->desc->control & YUKON_DESC_OWN)) {
		yukon_element* e = tx->clean;
		io_buffer* iob = e->iob;
		// The slot is emptied and clean moved on before the frame is handed back, so the ring
		// holds no pointer to a buffer the driver has given up.
		e->iob = nullptr;
		tx->clean = e->next;
		netdev_tx_complete_err(yp->netdev, iob, 0);
	}
	mb();
}

// Passes up received frames in ring order until it meets a descriptor the chip owns, at most eight
// per call. Each buffer leaves the ring with its frame, and yukon_refill_rx must run afterwards to
// replace it.
static void yukon_poll_rx(yukon_port* yp) {
	yukon_hw* hw = yp->hw;
	yp->hw->regs.write8(YUKON_Q_COMMAND + YUKON_RXQ[yp->port], YUKON_Q_CLEAR_IRQ);
	// A local cursor: rx.next is left at the first consumed slot on purpose, because that is where
	// the refill starts.
	yukon_element* e = yp->rx.next;
	for (unsigned i = 0; i < YUKON_RING_SIZE; i++) {
		mb();
		// Ownership is read before the status, as the status and length count only once the chip
		// has returned the descriptor.
		uint32_t control = e->desc->control;
		if (control & YUKON_DESC_OWN)
			break;
		// This slot was armed without a buffer. The cursor does not move past it, so the frames
		// behind it wait for the next poll, after the refill has given the slot a buffer.
		if (!e->iob)
			continue;
		uint32_t status = e->desc->status;
		bool bad;
		uint32_t len;
		if (yukon_is_class_a(hw)) {
			// Class A keeps the length in the top 14 bits, so a 64-byte frame reads as 64 << 18 =
			// 0x01000000 with both error bits clear.
			bad = status & YUKON_RX_BAD_A;
			len = status >> YUKON_RX_LEN_SHIFT_A;
		} else {
			bad = (status & YUKON_RX_STATUS_MASK_B) != YUKON_RX_STATUS_GOOD_B;
			len = status >> YUKON_RX_LEN_SHIFT_B;
		}
		// The chip reports the length twice, in the control word and in the status word; a frame
		// where they differ is treated as damaged.
		bad = bad || (control & YUKON_DESC_COUNT) != len;
		io_buffer* iob = e->iob;
		e->iob = nullptr;
		e = e->next;
		if (bad) {
			netdev_rx_err(yp->netdev, iob, YUKON_EIO);
		} else if (len > YUKON_RX_BUF_LEN) {
			// The length field reaches past the buffer the chip was given.
			netdev_rx_err(yp->netdev, iob, YUKON_EINVAL_RX);
		} else {
			// The buffer's data length is extended only after len has passed the size check, so it
			// cannot grow past the 1536 bytes allocated.
			iob_put(iob, len);
			netdev_rx(yp->netdev, iob);
		}
	}
}

// Runs the port's whole data path: link events, then finished transmits, then received frames,
// then new receive buffers. The refill must follow the receive pass, since it fills the slots that
// pass emptied.
static void yukon_poll(net_device* netdev) {
	yukon_port* yp = netdev_priv<yukon_port>(netdev);
	yukon_hw* hw = yp->hw;

	if (hw->regs.read32(YUKON_STATUS) & YUKON_STATUS_PHY) {
		// One PHY summary serves both ports, whichever is polled.
		for (unsigned p = 0; p < hw->ports; p++) {
			// A slot is empty when that port's net device could not be allocated.
			if (!hw->dev[p])
				continue;
			yukon_port* other = netdev_priv<yukon_port>(hw->dev[p]);
			if (yukon_is_class_a(hw))
				yukon_a_phy_event(other);
			else
				yukon_b_phy_event(other);
		}
		hw->intr_mask |= YUKON_INTR_PHY;
		hw->regs.write32(YUKON_INTR_MASK, hw->intr_mask);
		if (yp->use_link_timer)
			yukon_a_link_timer(yp);
	}
	yukon_poll_tx(yp);
	yukon_poll_rx(yp);
	yukon_refill_rx(yp);
	mb();
	// The receive queue is started again after the refill, so that it picks up the descriptors
	// just returned to it if it had run out.
	hw->regs.write8(YUKON_Q_COMMAND + YUKON_RXQ[yp->port], YUKON_Q_START);
	// The value is dropped; reading any register of the device forces the posted writes before it
	// out to the chip.
	hw->regs.read32(YUKON_INTR_MASK);
}

static void yukon_irq(net_device* netdev, int enable) {
	yukon_port* yp = netdev_priv<yukon_port>(netdev);
	yukon_hw* hw = yp->hw;
	// The bit sets of the two ports do not overlap each other or the shared base and PHY bits, so
	// switching one port leaves the rest of the mask as it was.
	if (enable)
		hw->intr_mask |= YUKON_INTR_PORT[yp->port];
	else
		hw->intr_mask &= ~YUKON_INTR_PORT[yp->port];
	hw->regs.write32(YUKON_INTR_MASK, hw->intr_mask);
}

static const net_device_operations yukon_operations = {
	.open = yukon_open,
	.close = yukon_close,
	.transmit = yukon_transmit,
	.poll = yukon_poll,
	.irq = yukon_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static void yukon_chip_reset(yukon_hw* hw) {
	// The control register is read before the reset so that the bits in YUKON_CONTROL_KEEP can be
	// put back at the end; the others are not restored.
	uint16_t saved = hw->regs.read16(YUKON_CONTROL);
	hw->regs.write8(YUKON_CONTROL, YUKON_CONTROL_RESET_SET);
	hw->regs.write8(YUKON_CONTROL, YUKON_CONTROL_RESET_CLEAR);
	// Configuration space is opened for writing just for the status clear and closed again
	// straight after.
	hw->regs.write8(YUKON_CONFIG_WRITE, YUKON_CONFIG_WRITE_ON);
	hw->regs.write8(YUKON_CONFIG_WRITE + 1, 0);
	uint16_t status;
	pci_read_config_word(hw->pdev, PCI_STATUS, &status);
	pci_write_config_word(hw->pdev, PCI_STATUS, status | YUKON_PCI_STATUS_CLEAR);
	hw->regs.write8(YUKON_CONFIG_WRITE, YUKON_CONFIG_WRITE_OFF);
	hw->regs.write8(YUKON_CONTROL, YUKON_CONTROL_MASTER_RESET_CLEAR);
	hw->regs.write16(YUKON_CONTROL, saved & YUKON_CONTROL_KEEP);
}

// Reads what the chip is into hw and refuses unknown ones. Everything later depends on it: chip_id
// picks the class A or class B routines, ports the number of devices, and the memory size the
// split in yukon_open.
static int yukon_identify(yukon_hw* hw) {
	hw->chip_id = hw->regs.read8(YUKON_CHIP_ID);
	hw->phy_type = hw->regs.read8(YUKON_PHY_TYPE) & 0x0f;
	uint8_t media = hw->regs.read8(YUKON_MEDIA);
	hw->copper = media == YUKON_MEDIA_COPPER || media == YUKON_MEDIA_COPPER_1;
	switch (hw->chip_id) {
	case YUKON_CHIP_A:
		if (hw->phy_type == YUKON_PHY_INTERNAL)
			hw->phy_addr = 0;
		else if (hw->phy_type == YUKON_PHY_EXTERNAL)
			hw->phy_addr = YUKON_PHY_ADDR_EXTERNAL;
		else
			return YUKON_EOPNOTSUPP;
		break;
	case YUKON_CHIP_B0:
	case YUKON_CHIP_B1:
	case YUKON_CHIP_B2:
		// Class B can be copper even when the media code is not one of the two copper letters: a
		// low PHY type is enough, unless the media code says fibre.
		if (hw->phy_type < YUKON_PHY_TYPE_FIBRE_MIN && media != YUKON_MEDIA_FIBRE)
			hw->copper = 1;
		hw->phy_addr = 0;
		break;
	default:
		return YUKON_EOPNOTSUPP;
	}
	uint8_t config = hw->regs.read8(YUKON_CONFIG);
	// One byte holds both facts: 0x31 means revision 3 with a single port.
	hw->chip_rev = config >> 4;
	hw->ports = (config & YUKON_CONFIG_SINGLE_PORT) ? 1 : 2;

	uint8_t code = hw->regs.read8(YUKON_RAM_CODE);
	hw->ram_offset = 0;
	if (yukon_is_class_a(hw)) {
		if (code == YUKON_RAM_CODE_LARGE_A) {
			hw->ram_size = YUKON_RAM_LARGE_A;
			hw->ram_offset = YUKON_RAM_LARGE_A_OFFSET;
		} else {
			hw->ram_size = code * YUKON_RAM_UNIT_A;
		}
	} else {
		// Code 0 stands for the default of 0x20000 bytes, the same size that code 32 gives at 4096
		// bytes a unit.
		hw->ram_size = code ? code * YUKON_RAM_UNIT_B : YUKON_RAM_DEFAULT_B;
	}
	return 0;
}

// Programs the parts of the chip that both ports share, then resets each port's MAC. It needs the
// results of yukon_identify and leaves every per-port interrupt bit off until yukon_open.
static void yukon_setup(yukon_hw* hw) {
	io_window& r = hw->regs;
	bool class_a = yukon_is_class_a(hw);
	// Class A with the internal PHY starts without the PHY interrupt bit, as its link is polled.
	hw->intr_mask =
		class_a && hw->phy_type == YUKON_PHY_INTERNAL ? YUKON_INTR_BASE : YUKON_INTR_BASE | YUKON_INTR_PHY;
	if (class_a) {
		r.write32(YUKON_PACKET_ARBITER_A, YUKON_PACKET_ARBITER_A_TIMEOUT);
		r.write8(YUKON_PACKET_ARBITER_A_CONTROL, 2);
		yukon_a_leds(hw);
		r.write16(YUKON_LED_A_CONTROL, 2);
		for (uint32_t reg : YUKON_MAC_TIMERS_A)
			r.write16(reg, 0xffff);
	} else {
		r.write8(YUKON_LED, YUKON_LED_ON);
		// On a PCI Express chip that already reports a bus error, the base interrupt bit is
		// withheld from the mask.
		if ((r.read32(YUKON_HW_STATUS) & YUKON_HW_STATUS_PCI_EXPRESS) &&
		    (r.read32(YUKON_HW_ERROR) & YUKON_HW_ERROR_PCI_EXPRESS))
			hw->intr_mask &= ~YUKON_INTR_BASE;
		r.write8(YUKON_CONFIG_WRITE, YUKON_CONFIG_WRITE_ON);
		uint32_t our;
		pci_read_config_dword(hw->pdev, YUKON_PCI_OUR_REG_1, &our);
		pci_write_config_dword(hw->pdev, YUKON_PCI_OUR_REG_1, our & ~YUKON_PCI_OUR_REG_1_CLEAR);
		r.write8(YUKON_CONFIG_WRITE, YUKON_CONFIG_WRITE_OFF);
		for (unsigned p = 0; p < hw->ports; p++) {
			r.write16(yukon_port_reg(YUKON_PHY_CONTROL_B, p), 1);
			r.write16(yukon_port_reg(YUKON_PHY_CONTROL_B, p), 2);
		}
	}
	r.write8(YUKON_IRQ_MOD_CONTROL, 2);
	r.write8(YUKON_IRQ_MOD_CONTROL, 1);
	r.write8(YUKON_POWER, YUKON_POWER_ON);
	for (unsigned p = 0; p < hw->ports; p++)
		r.write8(yukon_port_reg(YUKON_TX_ARBITER, p), YUKON_TX_ARBITER_ON);
	r.write16(YUKON_RAM_CONTROL, 2);
	for (unsigned i = 0; i < YUKON_RAM_TIMEOUTS; i++)
		r.write8(YUKON_RAM_TIMEOUT_INIT + i, YUKON_RAM_TIMEOUT);
	r.write32(YUKON_HW_ERROR_MASK, YUKON_HW_ERROR_MASK_VALUE);
	r.write32(YUKON_IRQ_HW_MOD_MASK, YUKON_IRQ_HW_MOD_MASK_VALUE);
	// Converts 100 microseconds to clock ticks: kHz times microseconds is a thousand times too
	// large, hence the division. Class A gets 5312 and class B 7812, both rounded down;
	// multiplying first keeps the precision and still fits 32 bits.
	r.write32(YUKON_IRQ_MOD_COUNT,
		  (class_a ? YUKON_IRQ_MOD_TICKS_A : YUKON_IRQ_MOD_TICKS_B) * YUKON_IRQ_MOD_US / 1000);
	r.write32(YUKON_IRQ_MOD_MASK, YUKON_IRQ_MOD_MASK_VALUE);
	r.write32(YUKON_INTR_MASK, hw->intr_mask);
	for (unsigned p = 0; p < hw->ports; p++) {
		if (class_a)
			yukon_a_reset(hw, p);
		else
			yukon_b_reset(hw, p);
	}
}

// Creates the net device of one port with its link defaults and publishes it in hw->dev, without
// registering it. The caller registers it next.
static net_device* yukon_alloc_port(yukon_hw* hw, unsigned port) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(yukon_port));
	if (!netdev)
		return nullptr;
	netdev->dev = &hw->pdev->dev;
	yukon_port* yp = netdev_priv<yukon_port>(netdev);
	yp->hw = hw;
	yp->netdev = netdev;
	yp->port = port;
	yp->flow_control = YUKON_FLOW_DEFAULT;
	yp->autoneg = 1;
	// Placeholders until a link is negotiated; with this speed yukon_open picks the LED value for
	// anything other than 100.
	yp->duplex = YUKON_DUPLEX_UNKNOWN;
	yp->speed = YUKON_SPEED_UNKNOWN;
	if (!hw->copper)
		yp->advertising = YUKON_ADV_FIBRE;
	else if (yukon_is_class_a(hw))
		yp->advertising = YUKON_ADV_COPPER_A;
	else if (hw->chip_id == YUKON_CHIP_B0)
		yp->advertising = YUKON_ADV_COPPER_B0;
	else
		yp->advertising = YUKON_ADV_COPPER_B;
	netdev->op = &yukon_operations;
	hw->dev[port] = netdev;
	for (unsigned i = 0; i < ETH_ALEN; i++)
		netdev->hw_addr[i] = hw->regs.read8(YUKON_MAC_ADDR + 8 * port + i);
	return netdev;
}

// Brings the chip from reset to registered ports. The order is fixed: identification needs the
// chip out of reset, setup needs the class and port count, and the ports need both.
static int yukon_probe(pci_device* pci) {
	adjust_pci_device(pci);
	yukon_hw* hw = static_cast<yukon_hw*>(zalloc(sizeof(yukon_hw)));
	if (!hw)
		return YUKON_ENOMEM;
	hw->pdev = pci;
	// The wildcard id also meets other makers' cards whose BAR 0 is ports: nothing is
	// written until BAR 0 is known to be memory.
	hw->regs = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	int rc = YUKON_ENOMEM;
	if (!hw->regs.is_mmio())
		goto err_free;
	yukon_chip_reset(hw);
	rc = yukon_identify(hw);
	// From here on the chip has been written to, so failures leave through err_power; the BAR
	// check above skips that step.
	if (rc != 0)
		goto err_power;
	yukon_setup(hw);

	rc = YUKON_ENOMEM;
	if (!yukon_alloc_port(hw, 0))
		goto err_power;
	rc = yukon_register_port(hw, 0);
	if (rc != 0)
		goto err_power;
	// A second port that cannot be had leaves the first one working.
	if (hw->ports == 2 && yukon_alloc_port(hw, 1))
		yukon_register_port(hw, 1);
	pci_set_drvdata(pci, hw);
	return 0;

err_power:
	hw->regs.write16(YUKON_POWER, YUKON_POWER_OFF);
err_free:
	free(hw);
	pci_set_drvdata(pci, nullptr);
	return rc;
}

// Takes the ports off the network stack first, while the chip still works, then silences and
// resets the chip. The ports are dropped in a second walk, and hw is freed last because both walks
// and all register access go through it.
static void yukon_remove(pci_device* pci) {
	yukon_hw* hw = pci_priv<yukon_hw>(pci);
	if (!hw)
		return;
	yukon_each_port_down(hw, unregister_netdev);
	hw->intr_mask = 0;
	hw->regs.write32(YUKON_INTR_MASK, 0);
	// Reading back makes sure that the cleared mask has reached the chip before its power is
	// switched off.
	hw->regs.read32(YUKON_INTR_MASK);
	hw->regs.write16(YUKON_POWER, YUKON_POWER_OFF);
	hw->regs.write8(YUKON_CONTROL, YUKON_CONTROL_RESET_SET);
	yukon_each_port_down(hw, yukon_drop_port);
	free(hw);
	pci_set_drvdata(pci, nullptr);
}

// The entries carry no driver data, because the class is read from the chip itself in
// yukon_identify. The last one matches any device of its vendor, so a match is no proof of a
// supported chip.
static const pci_device_id yukon_nics[] = {
	{.name = "3C940", .vendor = 0x10b7, .device = 0x1700, .driver_data = 0},
	{.name = "3C940B", .vendor = 0x10b7, .device = 0x80eb, .driver_data = 0},
	{.name = "GE", .vendor = 0x1148, .device = 0x4300, .driver_data = 0},
	{.name = "YU", .vendor = 0x1148, .device = 0x4320, .driver_data = 0},
	{.name = "DGE510T", .vendor = 0x1186, .device = 0x4c00, .driver_data = 0},
	{.name = "DGE530T", .vendor = 0x1186, .device = 0x4b01, .driver_data = 0},
	{.name = "id4320", .vendor = 0x11ab, .device = 0x4320, .driver_data = 0},
	{.name = "id5005", .vendor = 0x11ab, .device = 0x5005, .driver_data = 0},
	{.name = "Gigacard", .vendor = 0x1371, .device = 0x434e, .driver_data = 0},
	{.name = "EG1064", .vendor = 0x1737, .device = 0x1064, .driver_data = 0},
	{.name = "id_any", .vendor = 0x1737, .device = PCI_ANY_ID, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_YUKON)
yukon_driver = {
	.ids = yukon_nics,
	.id_count = TARN_ARRAY_SIZE(yukon_nics),
	.probe = yukon_probe,
	.remove = yukon_remove,
};

} // namespace tarn
