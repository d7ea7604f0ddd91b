// SMC EPIC/100 Fast Ethernet controllers behind the legacy wrapper: two receive and
// two transmit descriptors in a static block pointing at static buffers; frames are
// copied, the station address comes from the address registers.
#include "drivers/net/epic100.h"
#include "core/console.h"
#include "core/timer.h"
#include "drivers/bus/mii.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/io.h"
#include "drivers/net/legacy.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "net/if_ether.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------

// All 32-bit I/O ports.
constexpr uint16_t COMMAND = 0x00;
constexpr uint16_t INTSTAT = 0x04;
constexpr uint16_t INTMASK = 0x08;
constexpr uint16_t GENCTL = 0x0c;
constexpr uint16_t REG_1C = 0x1c;
constexpr uint16_t MIICTRL = 0x30;
constexpr uint16_t MIIDATA = 0x34;
constexpr uint16_t LAN0 = 0x40; // three station address words, 4 bytes apart
constexpr uint16_t MC0 = 0x50;  // four multicast hash words, 4 bytes apart
constexpr uint16_t RXCON = 0x60;
constexpr uint16_t TXCON = 0x70;
constexpr uint16_t PRCDAR = 0x84; // receive ring base
constexpr uint16_t PTCDAR = 0xc4; // transmit ring base
constexpr uint16_t REG_DC = 0xdc;
constexpr uint32_t EPIC_IO_LEN = 0x100;

// COMMAND.
constexpr uint32_t CMD_START_RX = 0x02;
constexpr uint32_t CMD_TX_QUEUED = 0x04;
constexpr uint32_t CMD_RX_QUEUED = 0x08;
constexpr uint32_t CMD_RX_GO = CMD_RX_QUEUED | CMD_START_RX; // 0x0a

// GENCTL.
constexpr uint32_t GENCTL_SOFT_RESET = 0x001;
constexpr uint32_t GENCTL_START = 0x510;

constexpr uint32_t MII_READOP = 1u << 0; // also busy while the read runs
constexpr unsigned MII_PHY_SHIFT = 9;
constexpr unsigned MII_REG_SHIFT = 4;
constexpr unsigned MII_POLLS = 4000;
constexpr uint16_t LPA_FULL_100 = 1u << 8;

constexpr uint32_t RXCON_VALUE = 0x0c;
constexpr uint32_t TXCON_HALF = 0x79;
constexpr uint32_t TXCON_FULL = 0x7f;
constexpr uint32_t REG_DC_VALUE = 0x80;

// Descriptor status.
constexpr uint32_t DESC_OWN = 1u << 15;
constexpr uint32_t RX_GIANT = 1u << 13;
constexpr uint32_t RX_ERRORS = 0x6; // bits 1-2
constexpr unsigned LEN_SHIFT = 16;
constexpr uint32_t TX_LEN_MASK = 0xfff;
constexpr uint32_t TX_BUFLEN_FLAG = 0x100000;

constexpr unsigned RING = 2;
constexpr unsigned BUFLEN = 1536;
constexpr uint32_t RX_BUFLEN = 0x600;
constexpr unsigned FCS_LEN = 4;
constexpr unsigned MAX_PHYS = 4;
constexpr uint8_t PHY_DEFAULT = 3;
constexpr unsigned long TX_TIMEOUT = 10000; // ticks

// The Part gives this driver no error object of its own: dropped frames are reported
// under the wrapper's.
constexpr int EPIC_EINVAL = make_error(EINVAL, LEGACY_OBJECT);

// ---- state -----------------------------------------------------------------------------

// Four 32-bit words: the layout the controller reads.
struct epic_desc {
	uint32_t status;
	uint32_t buffer;
	uint32_t buflength;
	uint32_t next;
};
static_assert(sizeof(epic_desc) == 16);

struct epic_dma {
	alignas(16) epic_desc rx_ring[RING];
	epic_desc tx_ring[RING];
	alignas(16) uint8_t rxb[RING][BUFLEN];
	uint8_t txb[RING][BUFLEN];
};
static epic_dma epic_bufs;

const void* epic100_dma_area(size_t* len) {
	*len = sizeof(epic_bufs);
	return &epic_bufs;
}

struct epic100_state {
	io_window regs;
	unsigned cur_rx, cur_tx;
	uint8_t phys[MAX_PHYS];
	uint8_t* node_addr;
};
static epic100_state epic;

static uint32_t bus32(const void* p) { return static_cast<uint32_t>(virt_to_bus(p)); }

// ---- MII -------------------------------------------------------------------------------

static uint16_t epic100_mii_read(unsigned phy, unsigned reg) {
	epic.regs.write32(MIICTRL, (phy << MII_PHY_SHIFT) | (reg << MII_REG_SHIFT) | MII_READOP);
	for (unsigned i = 0; i < MII_POLLS && (epic.regs.read32(MIICTRL) & MII_READOP); i++)
		;
	return static_cast<uint16_t>(epic.regs.read32(MIIDATA));
}

// ---- start -----------------------------------------------------------------------------

static void epic100_reset() {
	epic_dma* b = &epic_bufs;
	epic.cur_rx = epic.cur_tx = 0;
	for (unsigned i = 0; i < RING; i++) {
		b->rx_ring[i] = {.status = DESC_OWN,
				 .buffer = bus32(b->rxb[i]),
				 .buflength = RX_BUFLEN,
				 .next = bus32(&b->rx_ring[(i + 1) % RING])};
		b->tx_ring[i] = {.status = 0,
				 .buffer = bus32(b->txb[i]),
				 .buflength = TX_BUFLEN_FLAG,
				 .next = bus32(&b->tx_ring[(i + 1) % RING])};
	}
	wmb();
	epic.regs.write32(GENCTL, GENCTL_START);
	epic.regs.write32(REG_DC, REG_DC_VALUE);

	uint16_t lpa = epic100_mii_read(epic.phys[0], MII_LPA);
	uint32_t txcon = TXCON_HALF;
	if (lpa != 0xffff && (lpa & LPA_FULL_100)) {
		printf(" full-duplex mode");
		txcon = TXCON_FULL;
	}
	epic.regs.write32(TXCON, txcon);

	epic.regs.write32(PRCDAR, bus32(b->rx_ring));
	epic.regs.write32(PTCDAR, bus32(b->tx_ring));
	epic.regs.write32(RXCON, RXCON_VALUE);
	for (unsigned i = 0; i < 4; i++)
		epic.regs.write32(MC0 + 4 * i, 0xffff);
	epic.regs.write32(COMMAND, CMD_RX_GO);
	printf("\n");
}

// ---- transmit and receive --------------------------------------------------------------

static int epic_poll(legacy_nic* nic, int retrieve) {
	// The interrupt status holds each cause until a one is written to it (a descriptor's
	// status means nothing there). Acknowledged before the ring is looked at, so a frame
	// that lands after the look raises its cause again.
	epic.regs.ack32(INTSTAT);
	unsigned i = epic.cur_rx % RING;
	epic_desc* d = &epic_bufs.rx_ring[i];
	uint32_t status = d->status;
	if (status & DESC_OWN)
		return 0;
	if (!retrieve)
		return 1;
	rmb();
	epic.cur_rx++;
	int got = 0;
	unsigned len = status >> LEN_SHIFT;
	if (status & RX_GIANT) {
		printf("epic_poll: Giant packet\n");
		nic->rx_error = EPIC_EINVAL;
	} else if (status & RX_ERRORS) {
		printf("epic_poll: Frame received with errors\n");
		nic->rx_error = EPIC_EINVAL;
	} else if (len < ETH_HLEN + FCS_LEN || len > ETH_FRAME_LEN + FCS_LEN) {
		// The length counts the CRC; what is left must be an Ethernet frame that fits
		// the wrapper's buffer.
		nic->rx_error = EPIC_EINVAL;
	} else {
		nic->packetlen = len - FCS_LEN;
		memcpy(nic->packet, epic_bufs.rxb[i], nic->packetlen);
		got = 1;
	}
	wmb();
	d->status = DESC_OWN;
	epic.regs.write32(COMMAND, CMD_RX_GO);
	return got;
}

static void eth_transmit(legacy_nic*, const uint8_t* dest, unsigned int type, unsigned int size, const uint8_t* data) {
	unsigned i = epic.cur_tx % RING;
	epic_desc* d = &epic_bufs.tx_ring[i];
	if (d->status & DESC_OWN) {
		printf("eth_transmit: Unable to transmit. status=%4.4lx. Resetting...\n", (unsigned long)d->status);
		epic100_reset();
		return;
	}
	// The frame must fit the slot's buffer: never send a cut one.
	if (size > ETH_DATA_LEN)
		return;
	uint8_t* buf = epic_bufs.txb[i];
	memcpy(buf, dest, ETH_ALEN);
	memcpy(buf + ETH_ALEN, epic.node_addr, ETH_ALEN);
	buf[12] = static_cast<uint8_t>(type >> 8);
	buf[13] = static_cast<uint8_t>(type);
	memcpy(buf + ETH_HLEN, data, size);
	uint32_t len = (size + ETH_HLEN) & TX_LEN_MASK;
	uint32_t padded = len;
	if (padded < ETH_ZLEN) {
		memset(buf + len, 0, ETH_ZLEN - len);
		padded = ETH_ZLEN;
	}
	d->buflength = TX_BUFLEN_FLAG | padded;
	wmb();
	d->status = (len << LEN_SHIFT) | DESC_OWN;
	epic.cur_tx++;
	epic.regs.write32(COMMAND, CMD_TX_QUEUED);

	unsigned long start = currticks();
	while ((d->status & DESC_OWN) && currticks() - start < TX_TIMEOUT)
		cpu_pause();
	if (d->status & DESC_OWN)
		printf("Oops, transmitter timeout, status=%4.4lX\n", (unsigned long)d->status);
}

static void epic100_irq(legacy_nic*, int) {}

static const legacy_nic_operations epic100_operations = {
	.connect = legacy_dummy_connect,
	.poll = epic_poll,
	.transmit = eth_transmit,
	.irq = epic100_irq,
};

// ---- probe and remove ------------------------------------------------------------------

static int epic100_probe_body(legacy_nic* nic, pci_device* pci) {
	if (!pci->ioaddr || pci->ioaddr > 0xffff)
		return 0;
	// Descriptors and buffers are handed to the chip by 32-bit address.
	if (virt_to_bus(&epic_bufs + 1) > 0xffffffffull)
		return 0;
	epic = {};
	epic.regs = io_window::port(static_cast<uint16_t>(pci->ioaddr & ~uint64_t(3)), EPIC_IO_LEN);
	epic.node_addr = nic->node_addr;
	nic->ioaddr = static_cast<uint32_t>(epic.regs.base());
	nic->irqno = 0;

	epic.regs.write32(GENCTL, GENCTL_SOFT_RESET);
	epic.regs.write32(INTMASK, 0);
	for (unsigned i = 0; i < 16; i++)
		epic.regs.write32(REG_1C, 8);

	for (unsigned i = 0; i < 3; i++) {
		uint32_t w = epic.regs.read32(LAN0 + 4 * i);
		nic->node_addr[2 * i] = static_cast<uint8_t>(w);
		nic->node_addr[2 * i + 1] = static_cast<uint8_t>(w >> 8);
	}

	unsigned found = 0;
	for (unsigned phy = 0; phy <= MII_MAX_PHY && found < MAX_PHYS; phy++) {
		uint16_t v = epic100_mii_read(phy, MII_BMCR);
		if (v != 0xffff && v != 0)
			epic.phys[found++] = static_cast<uint8_t>(phy);
	}
	if (!found)
		epic.phys[0] = PHY_DEFAULT;

	epic100_reset();
	nic->nic_op = &epic100_operations;
	return 1;
}

static void epic100_disable(legacy_nic*, pci_device*) { epic.regs.write32(GENCTL, GENCTL_SOFT_RESET); }

static void* epic100_get_drvdata(pci_device* pci) { return pci_get_drvdata(pci); }

static constexpr const legacy_driver* epic100_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, epic100_get_drvdata, epic100_probe_body, epic100_disable>;

static int epic100_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, epic100_legacy); }
static void epic100_remove(pci_device* pci) { legacy_remove(pci, epic100_legacy); }

static const pci_device_id epic100_nics[] = {
	{"epic100", 0x10b8, 0x0005, 0},
	{"smc-83c175", 0x10b8, 0x0006, 0},
};

PCI_DRIVER(PCI_ORDER_EPIC100)
epic100_driver = {
	.ids = epic100_nics,
	.id_count = TARN_ARRAY_SIZE(epic100_nics),
	.probe = epic100_probe,
	.remove = epic100_remove,
};

} // namespace tarn
