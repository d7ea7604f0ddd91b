// Myson MTD800/MTD803/MTD891: four-entry circular descriptor rings each way, polled,
// 32-bit bus addresses only. The driver never reads a PHY: the link is up from probe.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t MTD80X_REGS_LEN = 0x44;
constexpr uint32_t MTD80X_PAR0 = 0x00; // station address bytes 0-3
constexpr uint32_t MTD80X_PAR1 = 0x04; // station address bytes 4-5
constexpr uint32_t MTD80X_TCRRCR = 0x18;
constexpr uint32_t MTD80X_TCRRCR_OPEN = 0x400ed;
constexpr uint32_t MTD80X_TCRRCR_RX_RUNNING = 1u << 15;
constexpr uint32_t MTD80X_TCRRCR_TX_RUNNING = 1u << 31;
constexpr uint32_t MTD80X_BCR = 0x1c;
constexpr uint32_t MTD80X_BCR_SWR = 1u << 0;
// Applied after the reset as (old & ~0x38) | 0x1f0: bit 3 ends clear, bits 4 to 8 end set, and the
// other bits keep what the reset left.
constexpr uint32_t MTD80X_BCR_CLEAR = 0x38;
constexpr uint32_t MTD80X_BCR_SET = 0x1f0;
constexpr uint32_t MTD80X_TXPDR = 0x20;
constexpr uint32_t MTD80X_RXPDR = 0x24;
constexpr uint32_t MTD80X_TXLBA = 0x2c;
constexpr uint32_t MTD80X_RXLBA = 0x30;
constexpr uint32_t MTD80X_ISR = 0x34;
constexpr uint32_t MTD80X_ISR_RI = 1u << 2;
constexpr uint32_t MTD80X_ISR_TI = 1u << 3;
constexpr uint32_t MTD80X_IMR = 0x38;
constexpr uint32_t MTD80X_IMR_ENABLED = MTD80X_ISR_RI | MTD80X_ISR_TI;
constexpr uint32_t MTD80X_REG_40 = 0x40;
constexpr uint32_t MTD80X_REG_40_RESET = 1u << 20;
static_assert(MTD80X_IMR_ENABLED == 0xc);

// The POST diagnostic port: four writes to it make the short delay the chip wants
// before its interrupt status is read.
constexpr uint16_t MTD80X_DELAY_PORT = 0x80;
constexpr unsigned MTD80X_DELAY_WRITES = 4;

constexpr unsigned MTD80X_POLL_MAX = 100;
constexpr unsigned MTD80X_POLL_DELAY_MS = 1;

// ---- descriptors -----------------------------------------------------------------------------

constexpr unsigned MTD80X_NUM_DESC = 4;
constexpr size_t MTD80X_RX_BUF_LEN = 1522;
constexpr size_t MTD80X_CRC_LEN = 4;
constexpr uint64_t MTD80X_DMA_LIMIT = uint64_t(1) << 32;

// Ownership bit of the status word, used in both directions: while it is set the descriptor
// belongs to the chip, and once it is clear the driver may read the result and reuse the slot.
constexpr uint32_t MTD80X_DESC_OWN = 1u << 31;
constexpr uint32_t MTD80X_TX_CONTROL = 0xbe000000;
constexpr unsigned MTD80X_TX_PKT_SHIFT = 11;
constexpr uint32_t MTD80X_TX_STATUS_ERR = 3u << 12;
constexpr unsigned MTD80X_RX_LEN_SHIFT = 16;
constexpr uint32_t MTD80X_RX_LEN_MASK = 0xfff;
constexpr uint32_t MTD80X_RX_STATUS_ES = 1u << 7;

// Shared with the chip in memory, so the fields are volatile and the 16-byte layout is fixed. next
// holds the bus address of the following descriptor.
struct mtd80x_desc {
	volatile uint32_t status;
	volatile uint32_t control;
	volatile uint32_t buffer;
	volatile uint32_t next;
};
static_assert(sizeof(mtd80x_desc) == 16);

// prod counts descriptors handed to the chip and cons those taken back, so prod - cons are
// outstanding, from 0 to count. With prod 5 and cons 3 two are in use and the next slot is 5 % 4 =
// 1. Subtraction and modulo stay right when the counters wrap, because 4 divides 2^32.
struct mtd80x_ring {
	mtd80x_desc* desc;
	uint32_t prod; // free-running
	uint32_t cons;
	unsigned count;
	uint32_t reg; // list address register
};

// rx_iobuf runs parallel to the receive descriptors: a slot is non-null while its buffer is
// posted. Transmit keeps no such list, since its completions are reported in queue order without
// naming a buffer.
struct mtd80x_nic {
	io_window regs;
	mtd80x_ring tx;
	mtd80x_ring rx;
	io_buffer* rx_iobuf[MTD80X_NUM_DESC];
};

constexpr size_t MTD80X_RING_LEN = MTD80X_NUM_DESC * sizeof(mtd80x_desc);

constexpr unsigned MTD80X_OBJECT = error_object(driver_object::mtd80x);
constexpr int MTD80X_ENOMEM = make_error(ENOMEM, MTD80X_OBJECT);
constexpr int MTD80X_ENODEV = make_error(ENODEV, MTD80X_OBJECT);
constexpr int MTD80X_ETIMEDOUT = make_error(ETIMEDOUT, MTD80X_OBJECT);
constexpr int MTD80X_ENOTSUP = make_error(ENOTSUP, MTD80X_OBJECT);
constexpr int MTD80X_ENOBUFS = make_error(ENOBUFS, MTD80X_OBJECT);
constexpr int MTD80X_EIO = make_error(EIO, MTD80X_OBJECT);
constexpr int MTD80X_EINVAL_RX = make_error(EINVAL, MTD80X_OBJECT, 1); // bad received length

static unsigned mtd80x_index(uint32_t counter) { return counter % MTD80X_NUM_DESC; }

// Whether `len` bytes at `addr` lie wholly within the chip's 32-bit reach.
static bool mtd80x_reachable(const void* addr, size_t len) {
	// Subtracting from the limit avoids an overflowing sum: a block at 0xfffffff0 passes with 16
	// bytes and fails with 17.
	uint64_t bus = virt_to_bus(addr);
	return bus < MTD80X_DMA_LIMIT && len <= MTD80X_DMA_LIMIT - bus;
}

// ---- reset -----------------------------------------------------------------------------------

static int mtd80x_wait_clear(mtd80x_nic* nic, uint32_t reg, uint32_t bits) {
	for (unsigned i = 0; i < MTD80X_POLL_MAX; i++) {
		if (!(nic->regs.read32(reg) & bits))
			return 0;
		mdelay(MTD80X_POLL_DELAY_MS);
	}
	return MTD80X_ETIMEDOUT;
}

// Masks interrupts, then waits for two self-clearing reset bits in turn, each with its own timeout
// of about 100 ms. Probe needs it to succeed before it reads the address; close, a failed
// registration and remove use it to quiet the chip and ignore the result.
static int mtd80x_reset(mtd80x_nic* nic) {
	nic->regs.write32(MTD80X_IMR, 0);
	nic->regs.write32(MTD80X_BCR, nic->regs.read32(MTD80X_BCR) | MTD80X_BCR_SWR);
	int rc = mtd80x_wait_clear(nic, MTD80X_BCR, MTD80X_BCR_SWR);
	if (rc != 0)
		return rc;
	nic->regs.write32(MTD80X_BCR, (nic->regs.read32(MTD80X_BCR) & ~MTD80X_BCR_CLEAR) | MTD80X_BCR_SET);
	nic->regs.write32(MTD80X_REG_40, MTD80X_REG_40_RESET);
	return mtd80x_wait_clear(nic, MTD80X_REG_40, MTD80X_REG_40_RESET);
}

// ---- rings -----------------------------------------------------------------------------------

static void mtd80x_init_ring(mtd80x_ring* ring, uint32_t reg) {
	ring->count = MTD80X_NUM_DESC;
	ring->reg = reg;
}

static int mtd80x_create_ring(mtd80x_nic* nic, mtd80x_ring* ring) {
	ring->desc = static_cast<mtd80x_desc*>(alloc_memblock(MTD80X_RING_LEN, 4, 0));
	if (!ring->desc)
		return MTD80X_ENOMEM;
	if (!mtd80x_reachable(ring->desc, MTD80X_RING_LEN)) {
		free_memblock(ring->desc, MTD80X_RING_LEN);
		ring->desc = nullptr;
		return MTD80X_ENOTSUP;
	}
	memset(ring->desc, 0, MTD80X_RING_LEN);
	ring->prod = ring->cons = 0;
	// Each next points at the following descriptor and the last one, (3 + 1) % 4 = 0, at the
	// first, which closes the circle.
	for (unsigned i = 0; i < ring->count; i++)
		ring->desc[i].next = static_cast<uint32_t>(virt_to_bus(&ring->desc[(i + 1) % ring->count]));
	nic->regs.write32(ring->reg, static_cast<uint32_t>(virt_to_bus(ring->desc)));
	return 0;
}

// The chip loses the list address before the memory goes. Count and register offset stay, so the
// next open can create the ring again.
static void mtd80x_destroy_ring(mtd80x_nic* nic, mtd80x_ring* ring) {
	nic->regs.write32(ring->reg, 0);
	if (ring->desc)
		free_memblock(ring->desc, MTD80X_RING_LEN);
	ring->desc = nullptr;
	ring->prod = ring->cons = 0;
}

// Posts buffers until all four descriptors are outstanding or a buffer cannot be had. Running
// short is no error: whatever is missing is tried again at the end of a poll that found an
// interrupt status.
static void mtd80x_refill_rx(net_device* netdev) {
	mtd80x_nic* nic = netdev_priv<mtd80x_nic>(netdev);
	mtd80x_ring* rx = &nic->rx;
	while (rx->prod - rx->cons < rx->count) {
		io_buffer* iobuf = alloc_iob(MTD80X_RX_BUF_LEN);
		if (!iobuf)
			break;
		if (!mtd80x_reachable(iobuf->data, MTD80X_RX_BUF_LEN)) {
			netdev_rx_err(netdev, iobuf, MTD80X_ENOTSUP);
			break;
		}
		unsigned index = mtd80x_index(rx->prod);
		mtd80x_desc* desc = &rx->desc[index];
		desc->buffer = static_cast<uint32_t>(virt_to_bus(iobuf->data));
		desc->control = MTD80X_RX_BUF_LEN;
		// Address and size must be in memory before the ownership bit, or the chip could fetch a
		// half-written descriptor. The second barrier puts that bit out before RXPDR is written.
		wmb();
		desc->status = MTD80X_DESC_OWN;
		wmb();
		nic->rx_iobuf[index] = iobuf;
		rx->prod++;
		nic->regs.write32(MTD80X_RXPDR, 0);
	}
}

static void mtd80x_empty_rx(mtd80x_nic* nic) {
	for (auto& iobuf : nic->rx_iobuf) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
}

// ---- open and close --------------------------------------------------------------------------

static int mtd80x_open(net_device* netdev) {
	mtd80x_nic* nic = netdev_priv<mtd80x_nic>(netdev);
	const uint8_t* mac = netdev->ll_addr;
	// Bytes go in lowest first: 00:11:22:33:44:55 becomes PAR0 0x33221100 and PAR1 0x5544. The
	// address comes from ll_addr, the one in use, while probe fills hw_addr from the same
	// registers.
	nic->regs.write32(MTD80X_PAR0,
			  uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 | uint32_t(mac[3]) << 24);
	nic->regs.write32(MTD80X_PAR1, uint32_t(mac[4]) | uint32_t(mac[5]) << 8);
	int rc = mtd80x_create_ring(nic, &nic->tx);
	if (rc != 0)
		return rc;
	rc = mtd80x_create_ring(nic, &nic->rx);
	if (rc != 0) {
		mtd80x_destroy_ring(nic, &nic->tx);
		return rc;
	}
	// Written only once both list addresses are set, since the engines work from them.
	nic->regs.write32(MTD80X_TCRRCR, MTD80X_TCRRCR_OPEN);
	mtd80x_refill_rx(netdev);
	return 0;
}

static void mtd80x_close(net_device* netdev) {
	mtd80x_nic* nic = netdev_priv<mtd80x_nic>(netdev);
	nic->regs.write32(MTD80X_TCRRCR, 0);
	// An engine that will not stop could still write into the rings about to be freed:
	// a reset stops it for certain.
	if (mtd80x_wait_clear(nic, MTD80X_TCRRCR, MTD80X_TCRRCR_RX_RUNNING | MTD80X_TCRRCR_TX_RUNNING) != 0)
		mtd80x_reset(nic);
	mtd80x_destroy_ring(nic, &nic->rx);
	mtd80x_empty_rx(nic);
	mtd80x_destroy_ring(nic, &nic->tx);
}

// ---- transmit and poll -----------------------------------------------------------------------

static int mtd80x_transmit(net_device* netdev, io_buffer* iobuf) {
	mtd80x_nic* nic = netdev_priv<mtd80x_nic>(netdev);
	mtd80x_ring* tx = &nic->tx;
	size_t len = iob_len(iobuf);
	if (!mtd80x_reachable(iobuf->data, len))
		return MTD80X_ENOTSUP;
	if (tx->prod - tx->cons >= tx->count)
		return MTD80X_ENOBUFS;
	mtd80x_desc* desc = &tx->desc[mtd80x_index(tx->prod)];
	desc->buffer = static_cast<uint32_t>(virt_to_bus(iobuf->data));
	// The length goes in twice, at bit 11 and at bit 0: 1514 is 0x5ea, giving 0xbe000000 |
	// 0x2f5000 | 0x5ea = 0xbe2f55ea.
	desc->control =
		MTD80X_TX_CONTROL | static_cast<uint32_t>(len) << MTD80X_TX_PKT_SHIFT | static_cast<uint32_t>(len);
	tx->prod++;
	wmb();
	desc->status = MTD80X_DESC_OWN;
	wmb();
	nic->regs.write32(MTD80X_TXPDR, 0);
	return 0;
}

// Retires descriptors in the order transmit filled them and stops at the first one the chip still
// owns. Status is read once, so the ownership test and the error test see the same value.
static void mtd80x_poll_tx(net_device* netdev) {
	mtd80x_ring* tx = &netdev_priv<mtd80x_nic>(netdev)->tx;
	while (tx->cons != tx->prod) {
		uint32_t status = tx->desc[mtd80x_index(tx->cons)].status;
		if (status & MTD80X_DESC_OWN)
			break;
		tx->cons++;
		netdev_tx_complete_next_err(netdev, (status & MTD80X_TX_STATUS_ERR) ? MTD80X_EIO : 0);
	}
}

static void mtd80x_poll_rx(net_device* netdev) {
	mtd80x_nic* nic = netdev_priv<mtd80x_nic>(netdev);
	mtd80x_ring* rx = &nic->rx;
	while (rx->cons != rx->prod) {
		unsigned index = mtd80x_index(rx->cons);
		uint32_t status = rx->desc[index].status;
		if (status & MTD80X_DESC_OWN)
			break;
		// Nothing else about the frame may be read before the cleared ownership bit has been seen.
		rmb();
		io_buffer* iobuf = nic->rx_iobuf[index];
		// The buffer leaves the slot before it is passed up, so emptying the slots at close cannot
		// free it a second time.
		nic->rx_iobuf[index] = nullptr;
		rx->cons++;
		// The length field counts the CRC; one that leaves no Ethernet header or runs
		// past the posted buffer is the chip's fault, not a frame.
		size_t field = (status >> MTD80X_RX_LEN_SHIFT) & MTD80X_RX_LEN_MASK;
		if (field < ETH_HLEN + MTD80X_CRC_LEN || field > MTD80X_RX_BUF_LEN) {
			netdev_rx_err(netdev, iobuf, MTD80X_EINVAL_RX);
			continue;
		}
		// The four CRC bytes are left off: a field of 64 delivers 60 bytes. A frame with the error
		// bit gets its length too before it is reported as an error.
		iob_put(iobuf, field - MTD80X_CRC_LEN);
		if (status & MTD80X_RX_STATUS_ES)
			netdev_rx_err(netdev, iobuf, MTD80X_EIO);
		else
			netdev_rx(netdev, iobuf);
	}
}

static void mtd80x_poll(net_device* netdev) {
	mtd80x_nic* nic = netdev_priv<mtd80x_nic>(netdev);
	io_window delay = io_window::port(MTD80X_DELAY_PORT, 1);
	for (unsigned i = 0; i < MTD80X_DELAY_WRITES; i++)
		delay.write8(0, 0);
	uint32_t isr = nic->regs.read32(MTD80X_ISR);
	if (!isr)
		return;
	// The status is acknowledged before the rings are walked, so an event that arrives during the
	// walk is left for the next poll instead of being wiped unseen.
	nic->regs.write32(MTD80X_ISR, isr);
	if (isr & MTD80X_ISR_TI)
		mtd80x_poll_tx(netdev);
	if (isr & MTD80X_ISR_RI)
		mtd80x_poll_rx(netdev);
	mtd80x_refill_rx(netdev);
}

static void mtd80x_irq(net_device* netdev, int enable) {
	netdev_priv<mtd80x_nic>(netdev)->regs.write32(MTD80X_IMR, enable ? MTD80X_IMR_ENABLED : 0);
}

static const net_device_operations mtd80x_operations = {
	.open = mtd80x_open,
	.close = mtd80x_close,
	.transmit = mtd80x_transmit,
	.poll = mtd80x_poll,
	.irq = mtd80x_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int mtd80x_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(mtd80x_nic));
	if (!netdev)
		return MTD80X_ENOMEM;
	netdev->op = &mtd80x_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	mtd80x_nic* nic = netdev_priv<mtd80x_nic>(netdev);
	// Set once here: open and close replace only the descriptors and counters.
	mtd80x_init_ring(&nic->tx, MTD80X_TXLBA);
	mtd80x_init_ring(&nic->rx, MTD80X_RXLBA);

	adjust_pci_device(pci);
	int rc = MTD80X_ENODEV;
	if (!pci->membase)
		goto err_bar;
	nic->regs = io_window::mmio(pci->membase, MTD80X_REGS_LEN);
	rc = mtd80x_reset(nic);
	if (rc != 0)
		goto err_bar;
	{
		// The braces keep these initialised variables out of the scope the earlier gotos jump
		// into, which C++ would reject.
		uint32_t par0 = nic->regs.read32(MTD80X_PAR0);
		uint16_t par1 = static_cast<uint16_t>(nic->regs.read32(MTD80X_PAR1));
		uint8_t* mac = netdev->hw_addr;
		for (unsigned i = 0; i < 4; i++)
			mac[i] = static_cast<uint8_t>(par0 >> (8 * i));
		mac[4] = static_cast<uint8_t>(par1);
		mac[5] = static_cast<uint8_t>(par1 >> 8);
	}
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_reset;
	netdev_link_up(netdev);
	return 0;

// Only a failed registration needs the reset here. Earlier failures enter at err_bar, either with
// no registers mapped or with the reset itself having failed.
err_reset:
	mtd80x_reset(nic);
err_bar:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void mtd80x_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	// The device is unregistered before the chip is reset, and released last, because the reset
	// still needs the register window in its private data.
	unregister_netdev(netdev);
	mtd80x_reset(netdev_priv<mtd80x_nic>(netdev));
	netdev_release(netdev, pci, pci_set_drvdata);
}

static const pci_device_id mtd80x_nics[] = {
	{.name = "mtd800", .vendor = 0x1516, .device = 0x0800, .driver_data = 0},
	{.name = "mtd803", .vendor = 0x1516, .device = 0x0803, .driver_data = 0},
	{.name = "mtd891", .vendor = 0x1516, .device = 0x0891, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_MTD80X)
mtd80x_driver = {
	.ids = mtd80x_nics,
	.id_count = TARN_ARRAY_SIZE(mtd80x_nics),
	.probe = mtd80x_probe,
	.remove = mtd80x_remove,
};

} // namespace tarn
