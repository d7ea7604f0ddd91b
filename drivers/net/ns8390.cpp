// NE1000/NE2000-compatible cards built around the 8390: "ne" on the ISA bus and
// "ns8390" on PCI, one old-style driver configured per bus. Frames move between host
// memory and the card's buffer memory by the 8390's remote DMA through a data port.
#include "core/console.h"
#include "core/timer.h"
#include "drivers/bus/isa/isa.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "drivers/net/legacy.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "net/if_ether.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------

// 8390, page 0 unless noted.
constexpr unsigned NS_CR = 0x00;
constexpr unsigned NS_PSTART = 0x01; // page 1: physical address bytes 0-5 at 0x01-0x06
constexpr unsigned NS_PAR0 = 0x01;
constexpr unsigned NS_PSTOP = 0x02;
constexpr unsigned NS_BNRY = 0x03;
constexpr unsigned NS_TPSR = 0x04;
constexpr unsigned NS_TBCR0 = 0x05;
constexpr unsigned NS_TBCR1 = 0x06;
constexpr unsigned NS_ISR = 0x07; // page 1: current page
constexpr unsigned NS_CURR = 0x07;
constexpr unsigned NS_RSAR0 = 0x08; // page 1: multicast filter bytes 0-7 at 0x08-0x0f
constexpr unsigned NS_MAR0 = 0x08;
constexpr unsigned NS_RSAR1 = 0x09;
constexpr unsigned NS_RBCR0 = 0x0a;
constexpr unsigned NS_RBCR1 = 0x0b;
constexpr unsigned NS_RCR = 0x0c; // read: receive status
constexpr unsigned NS_RSR = 0x0c;
constexpr unsigned NS_TCR = 0x0d; // read: tally counter
constexpr unsigned NS_DCR = 0x0e;
constexpr unsigned NS_IMR = 0x0f;
constexpr unsigned NS_PROBE = 0x0d; // in page 1 (multicast byte 5): reads back 0 from reset
constexpr unsigned NS_MAR_COUNT = 8;
constexpr unsigned NS_WINDOW_LEN = 0x10;

// The card's ASIC behind the 8390.
constexpr unsigned ASIC_OFFSET = 0x10;
constexpr unsigned ASIC_DATA = 0x00;
constexpr unsigned ASIC_RESET = 0x0f;
constexpr unsigned ASIC_WINDOW_LEN = 0x10;

// Command values.
constexpr uint8_t CR_STOP = 0x21; // stop, abort remote DMA, page 0
constexpr uint8_t CR_START = 0x22;
constexpr uint8_t CR_REMOTE_READ = 0x0a;
constexpr uint8_t CR_REMOTE_WRITE = 0x12;
constexpr uint8_t CR_TRANSMIT = 0x26;
constexpr uint8_t CR_PAGE1_STOP = 0x61;
constexpr uint8_t CR_PAGE1 = 0x60;
constexpr uint8_t CR_SELECT_PAGE1 = 0x40;
constexpr uint8_t CR_SELECT_PAGE0 = 0x00;
constexpr uint8_t CR_PAGE0 = 0x20;
constexpr uint8_t CR_TXP = 0x04; // set while a transmission is in progress

constexpr uint8_t ISR_PRX = 0x01; // packet received
constexpr uint8_t ISR_PTX = 0x02; // packet transmitted
constexpr uint8_t ISR_RXE = 0x04; // receive error
constexpr uint8_t ISR_TXE = 0x08; // transmit aborted
constexpr uint8_t ISR_OVW = 0x10; // receive ring overwrite warning
constexpr uint8_t ISR_RDC = 0x40; // remote DMA complete
constexpr uint8_t ISR_ALL = 0xff;
// What each poll acknowledges: the ring and the last transmission are looked at there
// (an overwrite warning is the recovery's own).
constexpr uint8_t ISR_POLLED = ISR_PRX | ISR_PTX | ISR_RXE | ISR_TXE | ISR_RDC;

constexpr uint8_t RSR_PRX = 0x01; // packet received intact
constexpr uint8_t RCR_MONITOR = 0x20;
constexpr uint8_t RCR_BROADCAST = 0x04;
constexpr uint8_t RCR_BROADCAST_MULTICAST = 0x0c;
constexpr uint8_t TCR_LOOPBACK = 0x02;
constexpr uint8_t DCR_BYTE = 0x48;
constexpr uint8_t DCR_WORD = 0x49;

// Card memory, in 256-byte pages.
constexpr uint8_t NE1000_TX_START = 0x20, NE1000_RX_START = 0x26, NE1000_MEM_END = 0x40;
constexpr uint8_t NE2000_TX_START = 0x40, NE2000_RX_START = 0x46, NE2000_MEM_END = 0x80;
constexpr unsigned PAGE_SHIFT = 8;
constexpr unsigned PROM_LEN = 16;
constexpr uint16_t NE1000_TEST_ADDR = 0x2000;
constexpr uint16_t NE2000_TEST_ADDR = 0x4000;
static const char memory_test[] = "NE*000 memory"; // 14 bytes with its NUL
// Above this the card cannot be an ISA card: it is driven word-wide.
constexpr uint64_t ISA_IO_LIMIT = 0x400;
constexpr uint16_t DELAY_PORT = 0x84;

// A ring entry's header.
constexpr unsigned RX_HEADER_LEN = 4;
constexpr uint8_t RX_STATUS_INTACT = 0x01;
constexpr unsigned RX_LEN_MIN = 64;
constexpr unsigned RX_LEN_MAX = 1518;
constexpr unsigned ETH_FCS_LEN = 4;

constexpr uint8_t FLAG_PIO = 0x01;
constexpr uint8_t FLAG_16BIT = 0x02;

// A frame takes 1.2 ms on the wire; collisions and their backoff can add tens of ms.
constexpr unsigned TX_WAIT_POLLS = 500;
constexpr unsigned TX_WAIT_US = 100;
// The remote DMA completes as the last word is written.
constexpr unsigned RDC_WAIT_POLLS = 100;
constexpr unsigned RDC_WAIT_US = 10;

constexpr unsigned NE_OBJECT = error_object(driver_object::ne2k);
constexpr int NE_ENODEV = make_error(ENODEV, NE_OBJECT);
constexpr int NE_EINVAL = make_error(EINVAL, NE_OBJECT);

// ---- state -----------------------------------------------------------------------------

struct ns8390_state {
	uint8_t tx_start;
	uint8_t rx_start;
	uint8_t mem_end; // one past the last receive page
	io_window asic;
	io_window nic;
	uint8_t flags;
	bool pci;        // the PCI variant: remote-DMA write completion, overflow recovery
	bool recovering; // the PCI variant is draining the ring after an overwrite warning
	bool tx_pending; // a frame was handed to the transmitter
	const uint8_t* node_addr;
};
static ns8390_state ne_state;
static ns8390_state pci_state;

static ns8390_state* state_of(legacy_nic* nic) { return static_cast<ns8390_state*>(nic->priv_data); }

// ---- remote DMA ------------------------------------------------------------------------

static void set_remote(ns8390_state* s, uint16_t addr, uint16_t count) {
	s->nic.write8(NS_RBCR0, uint8_t(count));
	s->nic.write8(NS_RBCR1, uint8_t(count >> 8));
	s->nic.write8(NS_RSAR0, uint8_t(addr));
	s->nic.write8(NS_RSAR1, uint8_t(addr >> 8));
}

static void remote_read(ns8390_state* s, uint16_t addr, void* buf, uint16_t count) {
	s->nic.write8(NS_CR, CR_START);
	set_remote(s, addr, count);
	s->nic.write8(NS_CR, CR_REMOTE_READ);
	auto* p = static_cast<uint8_t*>(buf);
	if (s->flags & FLAG_16BIT) {
		s->asic.read16_string(ASIC_DATA, p, count / 2);
		// An odd count still costs a whole word; only its first byte is ours.
		if (count & 1)
			p[count - 1] = uint8_t(s->asic.read16(ASIC_DATA));
	} else {
		for (uint16_t i = 0; i < count; i++)
			p[i] = s->asic.read8(ASIC_DATA);
	}
	// The interrupt status keeps each cause until a one is written to it.
	s->nic.write8(NS_ISR, ISR_RDC);
}

static void remote_write(ns8390_state* s, const void* buf, uint16_t addr, uint16_t count) {
	s->nic.write8(NS_CR, CR_START);
	s->nic.write8(NS_ISR, ISR_RDC);
	set_remote(s, addr, count);
	s->nic.write8(NS_CR, CR_REMOTE_WRITE);
	auto* p = static_cast<const uint8_t*>(buf);
	if (s->flags & FLAG_16BIT) {
		s->asic.write16_string(ASIC_DATA, p, count / 2);
		// The last word of an odd count carries a filler byte, not one past the buffer.
		if (count & 1)
			s->asic.write16(ASIC_DATA, p[count - 1]);
	} else {
		for (uint16_t i = 0; i < count; i++)
			s->asic.write8(ASIC_DATA, p[i]);
	}
	if (!s->pci)
		return;
	for (unsigned i = 0; i < RDC_WAIT_POLLS && !(s->nic.read8(NS_ISR) & ISR_RDC); i++)
		udelay(RDC_WAIT_US);
	s->nic.write8(NS_ISR, ISR_RDC);
}

// ---- reset -----------------------------------------------------------------------------

static void ns8390_reset(ns8390_state* s) {
	const io_window& nic = s->nic;
	nic.write8(NS_CR, CR_STOP);
	nic.write8(NS_DCR, (s->flags & FLAG_16BIT) ? DCR_WORD : DCR_BYTE);
	nic.write8(NS_RBCR0, 0);
	nic.write8(NS_RBCR1, 0);
	nic.write8(NS_RCR, RCR_MONITOR);
	nic.write8(NS_TCR, TCR_LOOPBACK);
	nic.write8(NS_TPSR, s->tx_start);
	nic.write8(NS_PSTART, s->rx_start);
	nic.write8(NS_PSTOP, s->mem_end);
	nic.write8(NS_BNRY, uint8_t(s->mem_end - 1));
	nic.write8(NS_ISR, ISR_ALL);
	nic.write8(NS_IMR, 0);

	nic.write8(NS_CR, CR_PAGE1_STOP);
	for (unsigned i = 0; i < ETH_ALEN; i++)
		nic.write8(NS_PAR0 + i, s->node_addr[i]);
	for (unsigned i = 0; i < NS_MAR_COUNT; i++)
		nic.write8(NS_MAR0 + i, 0xff);
	nic.write8(NS_CURR, s->rx_start);

	nic.write8(NS_CR, CR_START);
	nic.write8(NS_ISR, ISR_ALL);
	nic.write8(NS_TCR, 0);
	nic.write8(NS_RCR, RCR_BROADCAST);

	nic.write8(NS_CR, CR_PAGE1);
	for (unsigned i = 0; i < NS_MAR_COUNT; i++) {
		nic.write8(NS_MAR0 + i, 0xff);
		if (nic.read8(NS_MAR0 + i) != 0xff && s->pci)
			printf("Error SMC 83C690 Multicast filter read/write mishap %d\n", i);
	}
	nic.write8(NS_CR, CR_PAGE0);
	nic.write8(NS_RCR, RCR_BROADCAST_MULTICAST);
	s->tx_pending = false;
}

// ---- transmit --------------------------------------------------------------------------

// The transmit area holds one frame: it must have left before the next is written.
static void ns8390_wait_tx(ns8390_state* s) {
	if (!s->tx_pending)
		return;
	for (unsigned i = 0; i < TX_WAIT_POLLS; i++) {
		if (!(s->nic.read8(NS_CR) & CR_TXP) || (s->nic.read8(NS_ISR) & (ISR_PTX | ISR_TXE)))
			break;
		udelay(TX_WAIT_US);
	}
	s->tx_pending = false;
}

static void ns8390_transmit(legacy_nic* nic, const uint8_t* dest, unsigned int type, unsigned int size,
			    const uint8_t* data) {
	ns8390_state* s = state_of(nic);
	// Nothing larger than a frame fits the transmit area.
	if (size > ETH_DATA_LEN)
		return;
	ns8390_wait_tx(s);
	auto base = uint16_t(s->tx_start << PAGE_SHIFT);
	const uint8_t type_be[2] = {uint8_t(type >> 8), uint8_t(type)};
	remote_write(s, dest, base, ETH_ALEN);
	remote_write(s, nic->node_addr, uint16_t(base + ETH_ALEN), ETH_ALEN);
	remote_write(s, type_be, uint16_t(base + 2 * ETH_ALEN), sizeof(type_be));
	remote_write(s, data, uint16_t(base + ETH_HLEN), uint16_t(size));
	unsigned len = size + ETH_HLEN;
	if (len < ETH_ZLEN)
		len = ETH_ZLEN;
	s->nic.write8(NS_CR, CR_START);
	s->nic.write8(NS_TPSR, s->tx_start);
	s->nic.write8(NS_TBCR0, uint8_t(len));
	s->nic.write8(NS_TBCR1, uint8_t(len >> 8));
	s->nic.write8(NS_ISR, ISR_PTX | ISR_TXE);
	s->nic.write8(NS_CR, CR_TRANSMIT);
	s->tx_pending = true;
}

// ---- receive ---------------------------------------------------------------------------

static int ns8390_poll(legacy_nic* nic, int retrieve);

// The PCI variant: the ring was overwritten. Stop, drain what is left, start again.
static void ns8390_recover(legacy_nic* nic, ns8390_state* s) {
	s->nic.write8(NS_CR, CR_STOP);
	unsigned long start = currticks();
	while (currticks() - start < 2)
		udelay(100);
	s->nic.write8(NS_RBCR0, 0);
	s->nic.write8(NS_RBCR1, 0);
	s->nic.write8(NS_TCR, TCR_LOOPBACK);
	s->nic.write8(NS_CR, CR_START);
	s->recovering = true;
	// Each poll moves past one entry; the ring holds no more entries than pages.
	for (unsigned i = 0; i <= unsigned(s->mem_end - s->rx_start) && ns8390_poll(nic, 1); i++)
		;
	nic->packetlen = 0;
	s->recovering = false;
	s->nic.write8(NS_ISR, ISR_OVW);
	s->nic.write8(NS_TCR, 0);
}

static uint8_t ring_page(const ns8390_state* s, unsigned page) {
	return uint8_t(page == s->mem_end ? s->rx_start : page);
}

static int ns8390_poll(legacy_nic* nic, int retrieve) {
	ns8390_state* s = state_of(nic);
	const io_window& regs = s->nic;
	if (s->pci && !s->recovering && (regs.read8(NS_ISR) & ISR_OVW)) {
		ns8390_recover(nic, s);
		return 0;
	}
	// Acknowledged before the ring is looked at, so a frame that lands after the look
	// raises its cause again.
	regs.ack8(NS_ISR, ISR_POLLED);
	if (!(regs.read8(NS_RSR) & RSR_PRX))
		return 0;
	uint8_t next = ring_page(s, regs.read8(NS_BNRY) + 1u);
	regs.write8(NS_CR, CR_SELECT_PAGE1);
	uint8_t current = ring_page(s, regs.read8(NS_CURR));
	regs.write8(NS_CR, CR_SELECT_PAGE0);
	if (current == next)
		return 0;
	if (!retrieve)
		return 1;

	uint8_t hdr[RX_HEADER_LEN];
	auto entry = uint16_t(next << PAGE_SHIFT);
	remote_read(s, entry, hdr, sizeof(hdr));
	unsigned len = hdr[2] | (hdr[3] << 8);
	uint8_t hdr_next = hdr[1];
	bool next_in_ring = hdr_next >= s->rx_start && hdr_next < s->mem_end && hdr_next != next;
	if (!(hdr[0] & RX_STATUS_INTACT) || len < RX_LEN_MIN || len > RX_LEN_MAX || !next_in_ring) {
		if (s->pci)
			printf("Bogus packet, ignoring\n");
		nic->rx_error = NE_EINVAL;
		// Staying on the entry would stop reception for good: step over it, or start
		// the ring afresh when it names no page of the ring.
		if (next_in_ring)
			regs.write8(NS_BNRY, uint8_t((hdr_next == s->rx_start ? s->mem_end : hdr_next) - 1));
		else
			ns8390_reset(s);
		return 0;
	}

	unsigned frame_len = len - ETH_FCS_LEN;
	unsigned from = entry + RX_HEADER_LEN;
	unsigned ring_end = unsigned(s->mem_end) << PAGE_SHIFT;
	unsigned first = frame_len;
	if (from + frame_len > ring_end)
		first = ring_end - from;
	remote_read(s, uint16_t(from), nic->packet, uint16_t(first));
	if (first < frame_len)
		remote_read(s, uint16_t(s->rx_start << PAGE_SHIFT), nic->packet + first, uint16_t(frame_len - first));
	nic->packetlen = frame_len;
	regs.write8(NS_BNRY, uint8_t((hdr_next == s->rx_start ? s->mem_end : hdr_next) - 1));
	return 1;
}

static void ns8390_irq(legacy_nic*, int) {}

static const legacy_nic_operations ns8390_operations = {
	.connect = legacy_dummy_connect,
	.poll = ns8390_poll,
	.transmit = ns8390_transmit,
	.irq = ns8390_irq,
};

// ---- probe -----------------------------------------------------------------------------

static bool memory_test_passes(ns8390_state* s, uint16_t addr) {
	char back[sizeof(memory_test)];
	remote_write(s, memory_test, addr, sizeof(memory_test));
	remote_read(s, addr, back, sizeof(back));
	return memcmp(back, memory_test, sizeof(back)) == 0;
}

static int ns8390_probe_body(legacy_nic* nic, ns8390_state* s, uint64_t ioaddr, bool pci) {
	if (!ioaddr || ioaddr > 0xffff - ASIC_OFFSET - ASIC_WINDOW_LEN)
		return 0;
	memset(s, 0, sizeof(*s));
	s->pci = pci;
	s->flags = FLAG_PIO;
	s->mem_end = NE1000_MEM_END;
	s->tx_start = NE1000_TX_START;
	s->rx_start = NE1000_RX_START;
	s->nic = io_window::port(uint16_t(ioaddr), NS_WINDOW_LEN);
	s->asic = io_window::port(uint16_t(ioaddr + ASIC_OFFSET), ASIC_WINDOW_LEN);
	s->node_addr = nic->node_addr;
	nic->ioaddr = uint32_t(ioaddr);
	nic->irqno = 0;
	nic->priv_data = s;

	// Reading the reset port and writing it back resets the card.
	s->asic.write8(ASIC_RESET, s->asic.read8(ASIC_RESET));
	io_window::port(DELAY_PORT, 1).read8(0);

	const io_window& regs = s->nic;
	regs.write8(NS_CR, CR_STOP);
	regs.write8(NS_RCR, RCR_MONITOR);
	regs.write8(NS_DCR, DCR_BYTE);
	regs.write8(NS_PSTART, NE1000_TX_START);
	regs.write8(NS_PSTOP, NE1000_MEM_END);

	// An NE1000 has its memory at 8 KiB; an NE2000 answers word-wide at 16 KiB.
	if (!memory_test_passes(s, NE1000_TEST_ADDR)) {
		s->flags = FLAG_PIO | FLAG_16BIT;
		s->mem_end = NE2000_MEM_END;
		s->tx_start = NE2000_TX_START;
		s->rx_start = NE2000_RX_START;
		regs.write8(NS_DCR, DCR_WORD);
		regs.write8(NS_PSTART, NE2000_TX_START);
		regs.write8(NS_PSTOP, NE2000_MEM_END);
		bool passed = memory_test_passes(s, NE2000_TEST_ADDR);
		if (pci && !passed)
			return 0;
	}
	if (ioaddr > ISA_IO_LIMIT)
		s->flags |= FLAG_16BIT;

	uint8_t prom[PROM_LEN];
	remote_read(s, 0, prom, sizeof(prom));
	for (unsigned i = 0; i < ETH_ALEN; i++)
		nic->node_addr[i] = (s->flags & FLAG_16BIT) ? prom[2 * i] : prom[i];

	ns8390_reset(s);
	nic->nic_op = &ns8390_operations;
	return 1;
}

static void ns8390_disable_state(legacy_nic* nic) { ns8390_reset(state_of(nic)); }

// ---- ISA -------------------------------------------------------------------------------

static int ne_probe_card(legacy_nic* nic, isa_device* isa) {
	return ns8390_probe_body(nic, &ne_state, isa->ioaddr, false);
}
static void ne_disable(legacy_nic* nic, isa_device*) { ns8390_disable_state(nic); }

static constexpr const legacy_driver* ne_legacy =
	&legacy_driver_for<isa_device, isa_set_drvdata, isa_get_drvdata, ne_probe_card, ne_disable>;

static int ne_probe(isa_device* isa) {
	// Whatever answers here is no 8390 if this register does not read back as zero;
	// leave it as it was.
	io_window regs = io_window::port(isa->ioaddr, NS_WINDOW_LEN);
	uint8_t saved_cr = regs.read8(NS_CR);
	regs.write8(NS_CR, CR_PAGE1_STOP);
	uint8_t first = regs.read8(NS_PROBE);
	if (regs.read8(NS_PROBE) != 0) {
		regs.write8(NS_CR, saved_cr);
		regs.write8(NS_PROBE, first);
		return NE_ENODEV;
	}
	return legacy_probe(isa, &isa->dev, ne_legacy);
}

static void ne_remove(isa_device* isa) { legacy_remove(isa, ne_legacy); }

static const uint16_t ne_probe_addrs[] = {0x300, 0x280, 0x320, 0x340, 0x380, 0x220};

ISA_DRIVER(ISA_ORDER_NE)
ne_driver = {
	.name = "ne",
	.probe_addrs = ne_probe_addrs,
	.addr_count = TARN_ARRAY_SIZE(ne_probe_addrs),
	.vendor_id = 0xd041,
	.prod_id = 0x0600,
	.probe = ne_probe,
	.remove = ne_remove,
};

// ---- PCI -------------------------------------------------------------------------------

static int ns8390_probe_card(legacy_nic* nic, pci_device* pci) {
	return ns8390_probe_body(nic, &pci_state, pci->ioaddr, true);
}
static void ns8390_disable(legacy_nic* nic, pci_device*) { ns8390_disable_state(nic); }

static constexpr const legacy_driver* ns8390_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, pci_get_drvdata, ns8390_probe_card, ns8390_disable>;

static int ns8390_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, ns8390_legacy); }
static void ns8390_remove(pci_device* pci) { legacy_remove(pci, ns8390_legacy); }

static const pci_device_id ns8390_nics[] = {
	{"rtl8029", 0x10ec, 0x8029, 0},      {"dlink-528", 0x1186, 0x0300, 0},    {"winbond940", 0x1050, 0x0940, 0},
	{"winbond940f", 0x1050, 0x5a5a, 0},  {"compexrl2000", 0x11f6, 0x1401, 0}, {"ktiet32p2", 0x8e2e, 0x3000, 0},
	{"nv5000sc", 0x4a14, 0x5000, 0},     {"holtek80232", 0x12c3, 0x0058, 0},  {"holtek80229", 0x12c3, 0x5598, 0},
	{"surecom-ne34", 0x10bd, 0x0e34, 0}, {"via86c926", 0x1106, 0x0926, 0},
};

PCI_DRIVER(PCI_ORDER_NE2K_PCI)
ns8390_driver = {
	.ids = ns8390_nics,
	.id_count = TARN_ARRAY_SIZE(ns8390_nics),
	.class_code = 0,
	.class_mask = 0,
	.probe = ns8390_probe,
	.remove = ns8390_remove,
};

} // namespace tarn
