#include "drivers/net/w89c840.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "drivers/net/legacy.h"
#include "libc/string.h"
#include "net/if_ether.h"

namespace tarn {

// ---- registers (32-bit port I/O at the first I/O BAR) ------------------------------------

constexpr uint16_t BUS_MODE = 0x00;
constexpr uint16_t TX_POLL = 0x04;
constexpr uint16_t RX_POLL = 0x08;
constexpr uint16_t RX_LIST = 0x0c;
constexpr uint16_t TX_LIST = 0x10;
constexpr uint16_t INTR_STATUS = 0x14; // causes, cleared by writing ones
constexpr uint16_t OP_MODE = 0x18;
constexpr uint16_t SERIAL = 0x24;
constexpr uint16_t MULTICAST0 = 0x38;
constexpr uint16_t MULTICAST1 = 0x3c;
constexpr uint16_t STATION_ADDR = 0x40; // 6 × 8 bits
constexpr uint32_t W840_IO_LEN = 0x48;

constexpr uint32_t BUS_RESET = 0x00000001;
constexpr uint32_t BUS_MODE_RUN = 0x0000e010;

// The operating word: receive and transmit started, threshold bits, full duplex.
constexpr uint32_t OP_DEFAULT = 0x20022002;
constexpr uint32_t OP_FULL_DUPLEX = 1u << 9;
constexpr uint32_t OP_FILTER_MASK = 0x000000f8; // bits 3-7
constexpr uint32_t OP_FILTER = 0x00000032;
constexpr uint32_t OP_STOP_MASK = 0xffffdf05; // receive and transmit stopped

// Serial lines: the EEPROM's.
constexpr uint32_t EE_SHIFT_CLK = 0x02, EE_CS = 0x01, EE_DATA_WRITE = 0x04, EE_DATA_READ = 0x08;
constexpr uint32_t EE_ENB = 0x800 | EE_CS;
constexpr uint32_t EE_READ_CMD = 0x180; // start bit, read opcode; six address bits follow
constexpr unsigned EE_CMD_BITS = 11;
constexpr unsigned EE_WORDS = 64;
// ... and the management interface's.
constexpr uint32_t MDIO_SHIFT_CLK = 0x10000, MDIO_DATA_WRITE1 = 0x20000, MDIO_ENB = 0x40000;
constexpr uint32_t MDIO_DATA_READ = 0x80000;
constexpr uint32_t MDIO_ONE = MDIO_ENB | MDIO_DATA_WRITE1, MDIO_ZERO = MDIO_ENB;
constexpr uint32_t MII_READ_CMD = 0xd800; // preamble tail, start, read

constexpr unsigned MII_BMSR = 1, MII_ADVERTISE = 4, MII_LPA = 5;
constexpr uint16_t LPA_100FULL = 0x0100, LPA_10FULL = 0x0040, LPA_DUPLEX_MASK = 0x01c0;
constexpr unsigned MAX_PHYS = 4;

// ---- descriptors ------------------------------------------------------------------------

// Little-endian, as is every target.
struct w840_desc {
	uint32_t status;
	uint32_t control;
	uint32_t buffer1;
	uint32_t next;
};

constexpr uint32_t DESC_OWN = 1u << 31;
constexpr uint32_t RX_WHOLE_MASK = 0x38008300; // further conditions, error summary, first, last
constexpr uint32_t RX_ERROR_MASK = 0x38000300;
constexpr uint32_t RX_WHOLE = 0x00000300;  // first and last buffer
constexpr uint32_t RX_SPAN_QUIET = 0x7fff; // a spanning status reported without a message
constexpr unsigned RX_LEN_SHIFT = 16;
constexpr uint32_t RX_LEN_MASK = 0x7ff;
constexpr uint32_t BUF_LEN = 1536;
constexpr uint32_t CRC_LEN = 4;
constexpr uint32_t CTRL_END_OF_RING = 1u << 25;
constexpr uint32_t TX_FIRST_LAST = 0x60000000;
constexpr uint32_t TX_SECOND = 1u << 31;
constexpr unsigned RING = 2;

constexpr unsigned long TX_TIMEOUT = 10 * TICKS_PER_SEC;

// No error object of its own: a drop is counted by the wrapper under its own.
constexpr int W840_EINVAL = make_error(EINVAL, LEGACY_OBJECT);

struct w840_dma {
	w840_desc rx_ring[RING];
	w840_desc tx_ring[RING];
	uint8_t rxb[RING][BUF_LEN];
	uint8_t txb[BUF_LEN];
};
alignas(16) static w840_dma w840_bufs;

const void* w89c840_dma_area(size_t* len) {
	*len = sizeof(w840_bufs);
	return &w840_bufs;
}

static struct w840_state {
	io_window regs;
	uint8_t* node_addr;
	uint16_t eeprom[EE_WORDS];
	uint32_t cur_rx, cur_tx;
	w840_desc* rx_head;
	uint32_t op_word;
	bool full_duplex;
	uint8_t phys[MAX_PHYS];
	unsigned phy_count;
	uint16_t advertising;
} w840;

// Each serial-line write is followed by a read, which paces the lines.
static void serial_put(uint32_t lines) {
	w840.regs.write32(SERIAL, lines);
	w840.regs.read32(SERIAL);
}

static uint16_t eeprom_read(unsigned word) {
	serial_put(EE_ENB);
	uint32_t cmd = EE_READ_CMD | word;
	for (unsigned i = EE_CMD_BITS; i-- > 0;) {
		uint32_t d = (cmd >> i) & 1 ? EE_ENB | EE_DATA_WRITE : EE_ENB;
		serial_put(d);
		serial_put(d | EE_SHIFT_CLK);
	}
	serial_put(EE_ENB);
	uint16_t value = 0;
	for (int i = 0; i < 16; i++) {
		serial_put(EE_ENB | EE_SHIFT_CLK);
		value = uint16_t(value << 1 | ((w840.regs.read32(SERIAL) & EE_DATA_READ) ? 1 : 0));
		serial_put(EE_ENB);
	}
	serial_put(0);
	return value;
}

uint16_t w89c840_mdio_read(unsigned phy, unsigned reg) {
	for (int i = 0; i < 32; i++) {
		serial_put(MDIO_ONE);
		serial_put(MDIO_ONE | MDIO_SHIFT_CLK);
	}
	uint32_t cmd = MII_READ_CMD | (phy & 0x1f) << 5 | (reg & 0x1f);
	for (unsigned i = 16; i-- > 0;) {
		uint32_t d = (cmd >> i) & 1 ? MDIO_ONE : MDIO_ZERO;
		serial_put(d);
		serial_put(d | MDIO_SHIFT_CLK);
	}
	uint32_t got = 0;
	for (int i = 0; i < 20; i++) {
		serial_put(0);
		got = got << 1 | ((w840.regs.read32(SERIAL) & MDIO_DATA_READ) ? 1 : 0);
		serial_put(MDIO_SHIFT_CLK);
	}
	// The two turnaround reads come first; two clocks follow the last data bit.
	return uint16_t(got >> 2);
}

// Full (re)initialisation: rings, addresses, duplex from the PHY, and the engines started.
static void w89c840_init(const uint8_t* node_addr) {
	w840_dma* b = &w840_bufs;
	w840.regs.write32(BUS_MODE, BUS_RESET);
	w840.cur_rx = w840.cur_tx = 0;
	for (unsigned i = 0; i < RING; i++) {
		b->rx_ring[i] = w840_desc{
			.status = DESC_OWN,
			.control = BUF_LEN | (i == RING - 1 ? CTRL_END_OF_RING : 0),
			.buffer1 = static_cast<uint32_t>(virt_to_bus(b->rxb[i])),
			.next = static_cast<uint32_t>(virt_to_bus(&b->rx_ring[(i + 1) % RING])),
		};
		b->tx_ring[i] = w840_desc{};
	}
	w840.rx_head = &b->rx_ring[0];
	wmb();
	w840.regs.write32(RX_LIST, static_cast<uint32_t>(virt_to_bus(b->rx_ring)));
	w840.regs.write32(TX_LIST, static_cast<uint32_t>(virt_to_bus(b->tx_ring)));
	for (unsigned i = 0; i < ETH_ALEN; i++)
		w840.regs.write8(uint16_t(STATION_ADDR + i), node_addr[i]);
	w840.regs.write32(BUS_MODE, BUS_MODE_RUN);
	w840.regs.write32(RX_POLL, 0);

	w840.op_word = OP_DEFAULT;
	uint16_t lpa = w89c840_mdio_read(w840.phy_count ? w840.phys[0] : 0, MII_LPA);
	if (lpa != 0xffff) {
		uint16_t n = lpa & w840.advertising;
		w840.full_duplex = (n & LPA_100FULL) || (n & LPA_DUPLEX_MASK) == LPA_10FULL;
		if (w840.full_duplex)
			w840.op_word |= OP_FULL_DUPLEX;
	}
	w840.regs.write32(MULTICAST0, 0xffffffff);
	w840.regs.write32(MULTICAST1, 0xffffffff);
	w840.op_word = (w840.op_word & ~OP_FILTER_MASK) | OP_FILTER;
	w840.regs.write32(OP_MODE, w840.op_word);
}

static void w89c840_transmit(legacy_nic*, const uint8_t* dest, unsigned int type, unsigned int size,
			     const uint8_t* data) {
	w840_dma* b = &w840_bufs;
	// The frame must fit the one transmit buffer: never send a cut one.
	if (size > ETH_FRAME_LEN - ETH_HLEN)
		return;
	unsigned e = w840.cur_tx & 1;
	memcpy(b->txb, dest, ETH_ALEN);
	memcpy(b->txb + ETH_ALEN, w840.node_addr, ETH_ALEN);
	b->txb[12] = static_cast<uint8_t>(type >> 8);
	b->txb[13] = static_cast<uint8_t>(type);
	memcpy(b->txb + ETH_HLEN, data, size);
	uint32_t len = size + ETH_HLEN;
	if (len < ETH_ZLEN) {
		memset(b->txb + len, 0, ETH_ZLEN - len);
		len = ETH_ZLEN;
	}
	w840_desc* d = &b->tx_ring[e];
	d->buffer1 = static_cast<uint32_t>(virt_to_bus(b->txb));
	d->control = len | TX_FIRST_LAST | (e ? TX_SECOND | CTRL_END_OF_RING : 0);
	w840.cur_tx++;
	wmb();
	d->status = DESC_OWN;
	wmb();
	w840.regs.write32(TX_POLL, 0);

	unsigned long start = currticks();
	uint32_t status;
	while ((status = *static_cast<volatile uint32_t*>(&d->status)) & DESC_OWN) {
		if (currticks() - start >= TX_TIMEOUT) {
			printf("winbond-840 : transmission TIMEOUT : status %X\n", status);
			break;
		}
		cpu_pause();
	}
}

static int w89c840_poll(legacy_nic* nic, int retrieve) {
	// The interrupt status keeps each cause until a one is written to it. Acknowledged
	// before the ring is looked at, so a frame that lands after the look raises it again.
	w840.regs.ack32(INTR_STATUS);
	uint32_t s = *static_cast<volatile uint32_t*>(&w840.rx_head->status);
	if (s & DESC_OWN)
		return 0;
	if (!retrieve)
		return 1;
	rmb();
	int got = 0;
	if ((s & RX_WHOLE_MASK) == RX_WHOLE) {
		// The length counts the CRC; only a frame that fits the wrapper's buffer is copied.
		uint32_t field = (s >> RX_LEN_SHIFT) & RX_LEN_MASK;
		uint32_t len = field >= CRC_LEN ? field - CRC_LEN : 0;
		if (len < ETH_HLEN || len > ETH_FRAME_LEN) {
			nic->rx_error = W840_EINVAL;
		} else {
			memcpy(nic->packet, w840_bufs.rxb[w840.cur_rx & 1], len);
			nic->packetlen = len;
			got = 1;
		}
	} else if ((s & RX_ERROR_MASK) == RX_WHOLE) {
		// An error frame: the controller is set up afresh.
		w89c840_init(w840.node_addr);
		return 0;
	} else if ((s & 0xffff) != RX_SPAN_QUIET) {
		printf("winbond-840 : Oversized Ethernet frame spanned multiple buffers, entry %d status %X !\n",
		       int(w840.cur_rx), s);
	}
	wmb();
	w840.rx_head->status = DESC_OWN;
	w840.cur_rx++;
	w840.rx_head = &w840_bufs.rx_ring[w840.cur_rx & 1];
	return got;
}

static void w89c840_irq(legacy_nic*, int) {}

static const legacy_nic_operations w89c840_operations = {
	.connect = legacy_dummy_connect,
	.poll = w89c840_poll,
	.transmit = w89c840_transmit,
	.irq = w89c840_irq,
};

static int w89c840_probe(legacy_nic* nic, pci_device* pci) {
	if (!pci->ioaddr || pci->ioaddr > 0xffff)
		return 0;
	// Descriptors and buffers are handed to the chip by 32-bit address.
	if (virt_to_bus(&w840_bufs + 1) > 0xffffffffull)
		return 0;
	nic->ioaddr = static_cast<uint32_t>(pci->ioaddr);
	nic->irqno = 0;
	w840 = {};
	w840.regs = io_window::port(static_cast<uint16_t>(pci->ioaddr & ~uint64_t(3)), W840_IO_LEN);
	w840.node_addr = nic->node_addr;
	if (!((pci->vendor == 0x11f6 && pci->device == 0x2011) || (pci->vendor == 0x1050 && pci->device == 0x0840))) {
		printf("device ID : %X - is not a Compex RL100ATX NIC.\n", pci->device);
		return 0;
	}
	printf(" %s\n", "driver Version 0.94 - December 12, 2003");
	adjust_pci_device(pci);

	for (unsigned w = 0; w < EE_WORDS; w++)
		w840.eeprom[w] = eeprom_read(w);
	for (unsigned i = 0; i < 3; i++) {
		nic->node_addr[2 * i] = static_cast<uint8_t>(w840.eeprom[i]);
		nic->node_addr[2 * i + 1] = static_cast<uint8_t>(w840.eeprom[i] >> 8);
	}
	w840.regs.write32(BUS_MODE, BUS_RESET);

	for (unsigned phy = 1; phy < 32 && w840.phy_count < MAX_PHYS; phy++) {
		uint16_t status = w89c840_mdio_read(phy, MII_BMSR);
		if (status == 0xffff || status == 0)
			continue;
		w840.phys[w840.phy_count++] = static_cast<uint8_t>(phy);
		w840.advertising = w89c840_mdio_read(phy, MII_ADVERTISE);
	}
	if (!w840.phy_count)
		printf("winbond-840 : MII PHY not found -- this device may not operate correctly.\n");

	nic->nic_op = &w89c840_operations;
	w89c840_init(nic->node_addr);
	return 1;
}

static void w89c840_disable(legacy_nic*, pci_device*) {
	w89c840_init(w840.node_addr);
	w840.regs.write32(OP_MODE, w840.op_word & OP_STOP_MASK);
}

static void* w89c840_get_drvdata(pci_device* pci) { return pci_get_drvdata(pci); }

static constexpr const legacy_driver* w89c840_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, w89c840_get_drvdata, w89c840_probe, w89c840_disable>;

static int w89c840_pci_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, w89c840_legacy); }
static void w89c840_pci_remove(pci_device* pci) { legacy_remove(pci, w89c840_legacy); }

static const pci_device_id w89c840_nics[] = {
	{"winbond840", 0x1050, 0x0840, 0},
	{"compexrl100atx", 0x11f6, 0x2011, 0},
};

PCI_DRIVER(PCI_ORDER_W89C840)
w89c840_driver = {
	.ids = w89c840_nics,
	.id_count = TARN_ARRAY_SIZE(w89c840_nics),
	.probe = w89c840_pci_probe,
	.remove = w89c840_pci_remove,
};

} // namespace tarn
