// The Ethernet controller of the AMD-8111 I/O hub, an old-style driver behind the
// legacy NIC wrapper: a two-slot transmit ring and a four-slot receive ring in one
// static block, frames copied between those buffers and the wrapper's.
#include "drivers/net/amd8111e.h"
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

constexpr uint16_t REG_14 = 0x14; // 16-bit, set during the defaults
constexpr uint16_t STAT0 = 0x30;  // link status
constexpr uint16_t INT0 = 0x38;   // interrupt status, written back to acknowledge
constexpr uint16_t INTEN0 = 0x40; // interrupt enables
constexpr uint16_t CMD0 = 0x48;   // command
constexpr uint16_t CMD2 = 0x50;
constexpr uint16_t CMD3 = 0x54;
constexpr uint16_t CTRL0 = 0x64;
constexpr uint16_t CTRL1 = 0x6c;
constexpr uint16_t CTRL2 = 0x70;
constexpr uint16_t CTRL3 = 0x7c;
constexpr uint16_t PHY_CTRL = 0x88; // 16-bit
constexpr uint16_t LADRF0 = 0xa8;   // multicast filter
constexpr uint16_t LADRF1 = 0xac;
constexpr uint16_t REG_C8 = 0xc8;
constexpr uint16_t PHY_ACCESS = 0xd0;
constexpr uint16_t REG_D8 = 0xd8;
constexpr uint16_t XMT_RING_BASE0 = 0x100;
constexpr uint16_t XMT_RING_BASE1 = 0x108;
constexpr uint16_t XMT_RING_BASE2 = 0x110;
constexpr uint16_t XMT_RING_BASE3 = 0x118;
constexpr uint16_t RCV_RING_BASE0 = 0x120;
constexpr uint16_t XMT_RING_LEN0 = 0x140; // 16-bit, as are the next three
constexpr uint16_t XMT_RING_LEN1 = 0x144;
constexpr uint16_t XMT_RING_LEN2 = 0x148;
constexpr uint16_t XMT_RING_LEN3 = 0x14c;
constexpr uint16_t RCV_RING_LEN0 = 0x150; // 16-bit
constexpr uint16_t PADR = 0x160;          // six station address bytes
constexpr uint16_t REG_168 = 0x168;
constexpr uint16_t REG_16C = 0x16c;
constexpr uint16_t REG_178 = 0x178;
constexpr uint16_t REG_18C = 0x18c; // 16-bit
constexpr uint16_t REG_18E = 0x18e; // 16-bit
constexpr uint32_t AMD8111E_MMIO_LEN = 0x200;

// STAT0.
constexpr uint32_t STAT_AUTONEG_DONE = 1u << 4;
constexpr uint32_t STAT_LINK_UP = 1u << 5;
constexpr uint32_t STAT_FULL_DUPLEX = 1u << 6;
constexpr unsigned STAT_SPEED_SHIFT = 7;
constexpr uint32_t STAT_SPEED_MASK = 7;
constexpr uint32_t STAT_SPEED_100 = 3;

// Command and enable registers: a value bit takes effect set when its group's enable
// bit is written with it, cleared when not.
constexpr uint32_t EN0 = 1u << 7, EN1 = 1u << 15, EN2 = 1u << 23;
constexpr uint32_t CMD_RUN = 1u << 0;
constexpr uint32_t CMD_INTREN = 1u << 1;
constexpr uint32_t CMD_INTR = 1u << 6;
constexpr uint32_t CMD_TDMD = 1u << 8;
constexpr uint32_t CMD_RDMD = 1u << 16;
constexpr uint32_t CMD_STOP_INTR = CMD_INTREN;                 // clears interrupt enable
constexpr uint32_t CMD_STOP = CMD_RUN;                         // clears run
constexpr uint32_t CMD_CLEAR_ALL = 0xf0f7f;                    // clears every command bit
constexpr uint32_t CMD_START = EN2 | CMD_RDMD | EN0 | CMD_RUN; // 0x810081
constexpr uint32_t CMD_RX_DEMAND = EN2 | CMD_RDMD;             // 0x810000
constexpr uint32_t CMD_TX_DEMAND = EN1 | CMD_TDMD;             // 0x8100
constexpr uint32_t CMD_INTR_ENABLE = EN0 | CMD_INTREN;         // 0x82
constexpr uint32_t CMD_INTR_RAISE = EN0 | CMD_INTR;            // 0xc0
constexpr uint32_t INTEN_CLEAR_ALL = 0x1f7f7f1f;
constexpr uint32_t INTEN_ENABLE = 0x88008181;

// PHY_ACCESS.
constexpr uint32_t PHY_BUSY = 1u << 31;
constexpr uint32_t PHY_READ = 1u << 29;
constexpr uint32_t PHY_READ_ERROR = 1u << 28;
constexpr unsigned PHY_ADDR_SHIFT = 21;
constexpr uint32_t PHY_ADDR_MASK = 0x3e00000;
constexpr unsigned PHY_REG_SHIFT = 16;
constexpr uint16_t PHY_CTRL_ENABLE = 0x8100;

// Descriptor flags.
constexpr uint16_t DESC_OWN = 1u << 15;
constexpr uint16_t TX_ADD_FCS = 1u << 13;
constexpr uint16_t TX_LTINT = 1u << 12;
constexpr uint16_t TX_STP = 1u << 9;
constexpr uint16_t TX_ENP = 1u << 8;
constexpr uint16_t TX_HANDOVER = DESC_OWN | TX_ADD_FCS | TX_LTINT | TX_STP | TX_ENP; // 0xb300
constexpr uint16_t RX_ERR = 1u << 14;
constexpr uint16_t RX_STP = 1u << 9;
constexpr uint16_t RX_ENP = 1u << 8;

constexpr unsigned TX_RING = 2;
constexpr unsigned RX_RING = 4;
constexpr unsigned BUFLEN = 1536;
constexpr uint16_t RX_BUF_SIZE = 0x600;
constexpr unsigned RX_MIN_LEN = 64;   // counting the FCS
constexpr unsigned RX_MAX_LEN = 1518; // counting the FCS
constexpr unsigned FCS_LEN = 4;
static_assert(RX_MAX_LEN - FCS_LEN == LEGACY_PACKET_LEN && RX_BUF_SIZE == BUFLEN);

constexpr unsigned PHY_FIRST = 30;
constexpr uint32_t PHY_DEFAULT = 1;
constexpr unsigned PHY_POLLS = 10;        // of 30 us each, for a read's result
constexpr unsigned PHY_IDLE_POLLS = 1000; // of 1 us each, for a previous access to end
constexpr unsigned LINK_POLLS = 300;      // of 10 ms each: no cable must not hang the probe
constexpr unsigned TX_POLLS = 299;        // of 10 ms each

// The Part gives this driver no error object of its own: dropped frames are reported
// under the wrapper's.
constexpr int AMD8111E_EINVAL = make_error(EINVAL, LEGACY_OBJECT);

// ---- state -----------------------------------------------------------------------------

struct amd8111e_tx_desc {
	uint16_t count;
	uint16_t flags;
	uint16_t tag0, tag1;
	uint32_t addr;
	uint32_t reserved;
};
struct amd8111e_rx_desc {
	uint32_t reserved;
	uint16_t msg_len;
	uint16_t tag;
	uint16_t size;
	uint16_t flags;
	uint32_t addr;
};
static_assert(sizeof(amd8111e_tx_desc) == 16 && sizeof(amd8111e_rx_desc) == 16);

struct amd8111e_state {
	alignas(16) amd8111e_tx_desc tx_ring[TX_RING];
	amd8111e_rx_desc rx_ring[RX_RING];
	uint8_t tx_buf[TX_RING][BUFLEN];
	uint8_t rx_buf[RX_RING][BUFLEN];
	unsigned tx_idx, rx_idx;
	uint8_t started, probed;
	uint8_t link, speed100, full_duplex;
	uint32_t phy_addr, phy_id;
	pci_device* pci;
	legacy_nic* nic;
	io_window mmio;
};
static amd8111e_state amd8111e;

const void* amd8111e_dma_area(size_t* len) {
	*len = sizeof(amd8111e);
	return &amd8111e;
}

static uint32_t bus32(const void* p) { return static_cast<uint32_t>(virt_to_bus(p)); }

// Command writes are followed by a read-back so they have reached the chip.
static void command(uint32_t value) {
	amd8111e.mmio.write32(CMD0, value);
	amd8111e.mmio.read32(CMD0);
}

// ---- PHY -------------------------------------------------------------------------------

int amd8111e_phy_read(const io_window& mmio, unsigned phy, unsigned reg, uint32_t* value) {
	*value = 0;
	for (unsigned i = 0; i < PHY_IDLE_POLLS && (mmio.read32(PHY_ACCESS) & PHY_BUSY); i++)
		udelay(1);
	mmio.write32(PHY_ACCESS, ((phy << PHY_ADDR_SHIFT) & PHY_ADDR_MASK) | (reg << PHY_REG_SHIFT) | PHY_READ);
	uint32_t v = PHY_BUSY;
	for (unsigned i = 0; i < PHY_POLLS && (v & PHY_BUSY); i++) {
		udelay(30);
		v = mmio.read32(PHY_ACCESS);
	}
	// A result still busy after the last poll is no result either.
	if (v & (PHY_READ_ERROR | PHY_BUSY))
		return -1;
	*value = v & 0xffff;
	return 0;
}

// Reads the registers the chip's own link logic follows; their values are not kept.
static void touch_phy() {
	static const unsigned regs[] = {MII_BMCR, MII_BMSR, MII_ADVERTISE, MII_LPA};
	uint32_t v;
	for (unsigned reg : regs)
		amd8111e_phy_read(amd8111e.mmio, amd8111e.phy_addr, reg, &v);
}

static void amd8111e_check_link() {
	if (!amd8111e.link) {
		touch_phy();
		uint32_t stat = amd8111e.mmio.read32(STAT0);
		if (!(stat & STAT_LINK_UP))
			return;
		amd8111e.link = 1;
		amd8111e.speed100 = ((stat >> STAT_SPEED_SHIFT) & STAT_SPEED_MASK) == STAT_SPEED_100;
		amd8111e.full_duplex = (stat & STAT_FULL_DUPLEX) != 0;
		printf("Link is up: %s Mbps %s duplex\n", amd8111e.speed100 ? "100" : "10",
		       amd8111e.full_duplex ? "full" : "half");
	} else if (!(amd8111e.mmio.read32(STAT0) & STAT_LINK_UP)) {
		printf("Link is down\n");
		amd8111e.link = 0;
	}
}

// ---- start and stop --------------------------------------------------------------------

static void amd8111e_defaults() {
	io_window& m = amd8111e.mmio;
	command(CMD_STOP_INTR);
	m.write32(INTEN0, INTEN_CLEAR_ALL);
	m.ack32(INT0);
	command(CMD_STOP);
	static const uint16_t ring_bases[] = {RCV_RING_BASE0, XMT_RING_BASE0, XMT_RING_BASE1, XMT_RING_BASE2,
					      XMT_RING_BASE3};
	static const uint16_t ring_lens[] = {RCV_RING_LEN0, XMT_RING_LEN0, XMT_RING_LEN1, XMT_RING_LEN2, XMT_RING_LEN3};
	for (uint16_t reg : ring_bases)
		m.write32(reg, 0);
	command(CMD_CLEAR_ALL);
	m.write32(CMD2, 0x3f7f3f7f);
	m.write32(CTRL0, 0x1b);
	m.write32(LADRF0, 0);
	m.write32(LADRF1, 0);
	m.write32(REG_C8, 0);
	m.ack32(INT0);
	m.write32(REG_D8, 0);
	m.write32(INTEN0, INTEN_CLEAR_ALL);
	m.write32(REG_168, 0);
	m.write32(REG_178, 0x80010);
	for (uint16_t reg : ring_lens)
		m.write16(reg, 0);
	m.write32(CTRL3, 0);
	m.write16(REG_14, 0x1000);
	m.write32(REG_168, 0);
	m.write32(REG_16C, 0);
	m.read32(REG_178);
	m.write32(CTRL1, 0x10111);
	m.read32(CMD2);
}

static void give_rx(unsigned i) {
	amd8111e_rx_desc* d = &amd8111e.rx_ring[i];
	d->size = RX_BUF_SIZE;
	d->addr = bus32(amd8111e.rx_buf[i]);
	wmb();
	d->flags = DESC_OWN;
}

static void amd8111e_start() {
	io_window& m = amd8111e.mmio;
	printf("\nStarting nic...\n");
	amd8111e_defaults();

	amd8111e.phy_addr = PHY_DEFAULT;
	amd8111e.phy_id = 0;
	for (int phy = PHY_FIRST; phy >= 0; phy--) {
		uint32_t id1, id2;
		if (amd8111e_phy_read(m, unsigned(phy), MII_PHYSID1, &id1) == 0 &&
		    amd8111e_phy_read(m, unsigned(phy), MII_PHYSID2, &id2) == 0) {
			amd8111e.phy_addr = uint32_t(phy);
			amd8111e.phy_id = id1 << 16 | id2;
			break;
		}
	}
	if (amd8111e.phy_id)
		printf("Found MII PHY ID 0x%08x at address 0x%02x\n", amd8111e.phy_id, amd8111e.phy_addr);
	else
		printf("Couldn't detect MII PHY, assuming address 0x01\n");

	uint8_t* node_addr = amd8111e.nic->node_addr;
	for (unsigned i = 0; i < ETH_ALEN; i++)
		node_addr[i] = m.read8(PADR + i);

	command(CMD_STOP);
	m.write16(PHY_CTRL, uint16_t(amd8111e.phy_addr | PHY_CTRL_ENABLE));
	m.write32(CMD3, 0xc000);
	m.write32(CTRL2, 0xc0);
	m.write32(CTRL1, (m.read32(CTRL1) & ~0x300u) | 0x210);

	amd8111e.tx_idx = 0;
	amd8111e.started = 1;
	for (auto& d : amd8111e.tx_ring)
		d.count = d.flags = 0, d.addr = 0;
	amd8111e.rx_idx = 0;
	for (unsigned i = 0; i < RX_RING; i++)
		give_rx(i);

	m.write32(XMT_RING_BASE0, bus32(amd8111e.tx_ring));
	m.write32(RCV_RING_BASE0, bus32(amd8111e.rx_ring));
	m.write16(XMT_RING_LEN0, TX_RING);
	m.write16(RCV_RING_LEN0, RX_RING);
	m.write16(REG_18E, 0x60);
	m.write16(REG_18C, 0x3c);
	m.write32(CMD2, 0xc6);
	m.write32(CMD3, 0x200000);

	for (unsigned i = 0; i < ETH_ALEN; i++)
		m.write8(PADR + i, node_addr[i]);
	command(CMD_START);

	// Without a cable the link never comes: go on with it down after a while, and
	// let every poll look again.
	printf("Waiting link up...\n");
	amd8111e.link = 0;
	for (unsigned i = 0; i < LINK_POLLS; i++) {
		touch_phy();
		uint32_t want = STAT_AUTONEG_DONE | STAT_LINK_UP;
		if ((m.read32(STAT0) & want) == want)
			break;
		mdelay(10);
	}
	amd8111e_check_link();
}

// ---- transmit and receive --------------------------------------------------------------

static int amd8111e_poll(legacy_nic* nic, int retrieve) {
	// The status keeps each cause (and a level interrupt) until it is written back.
	// Acknowledged before the rings are looked at, so a frame that lands after the
	// look raises its cause again.
	amd8111e.mmio.ack32(INT0);
	amd8111e_check_link();
	unsigned i = amd8111e.rx_idx;
	amd8111e_rx_desc* d = &amd8111e.rx_ring[i];
	uint16_t flags = d->flags;
	if (flags & DESC_OWN)
		return 0;
	rmb();
	unsigned len = d->msg_len;
	bool good = !(flags & RX_ERR) && (flags & (RX_STP | RX_ENP)) == (RX_STP | RX_ENP) && len >= RX_MIN_LEN &&
		    len <= RX_MAX_LEN;
	if (good && !retrieve)
		return 1;
	if (good) {
		nic->packetlen = len - FCS_LEN;
		memcpy(nic->packet, amd8111e.rx_buf[i], nic->packetlen);
	} else {
		nic->rx_error = AMD8111E_EINVAL;
	}
	give_rx(i);
	command(CMD_RX_DEMAND);
	amd8111e.rx_idx = (i + 1) % RX_RING;
	return good;
}

static void amd8111e_transmit(legacy_nic* nic, const uint8_t* dest, unsigned int type, unsigned int size,
			      const uint8_t* data) {
	if (size > ETH_DATA_LEN) {
		printf("amd8111e_transmit(): too large packet, drop\n");
		return;
	}
	unsigned i = amd8111e.tx_idx;
	amd8111e_tx_desc* d = &amd8111e.tx_ring[i];
	for (unsigned n = 0; n < TX_POLLS && (d->flags & DESC_OWN); n++)
		mdelay(10);
	if (d->flags & DESC_OWN) {
		printf("Error: tx slot %d timeout, stat = 0x%x\n", int(i), unsigned(d->flags));
		amd8111e_start();
		return;
	}
	uint8_t* buf = amd8111e.tx_buf[i];
	memset(buf + ETH_HLEN, 0, ETH_FRAME_LEN - ETH_HLEN);
	memcpy(buf, dest, ETH_ALEN);
	memcpy(buf + ETH_ALEN, nic->node_addr, ETH_ALEN);
	buf[12] = static_cast<uint8_t>(type >> 8);
	buf[13] = static_cast<uint8_t>(type);
	memcpy(buf + ETH_HLEN, data, size);
	d->count = static_cast<uint16_t>(size + ETH_HLEN);
	d->addr = bus32(buf);
	wmb();
	d->flags = TX_HANDOVER;
	command(CMD_TX_DEMAND);
	amd8111e.tx_idx = (i + 1) % TX_RING;
}

static void amd8111e_irq(legacy_nic*, int action) {
	io_window& m = amd8111e.mmio;
	switch (action) {
	case LEGACY_IRQ_DISABLE:
		m.write32(CMD0, CMD_STOP_INTR);
		m.write32(INTEN0, INTEN_CLEAR_ALL);
		m.ack32(INT0);
		m.read32(INT0);
		break;
	case LEGACY_IRQ_ENABLE:
		m.write32(INTEN0, INTEN_ENABLE);
		m.write32(CMD0, CMD_INTR_ENABLE);
		break;
	case LEGACY_IRQ_FORCE:
		m.write32(CMD0, CMD_INTR_RAISE);
		break;
	default:
		return;
	}
	m.read32(CMD0);
}

static const legacy_nic_operations amd8111e_operations = {
	.connect = legacy_dummy_connect,
	.poll = amd8111e_poll,
	.transmit = amd8111e_transmit,
	.irq = amd8111e_irq,
};

// ---- probe and remove ------------------------------------------------------------------

static int amd8111e_probe_body(legacy_nic* nic, pci_device* pci) {
	// Rings and buffers are handed to the chip by 32-bit address.
	if (virt_to_bus(&amd8111e + 1) > 0xffffffffull)
		return 0;
	io_window mmio = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	// An unassigned or port BAR gives nothing to drive.
	if (!mmio.is_mmio() || mmio.len() < AMD8111E_MMIO_LEN)
		return 0;
	nic->ioaddr = static_cast<uint32_t>(pci->ioaddr);
	nic->irqno = static_cast<uint8_t>(pci->irq);
	amd8111e = {};
	amd8111e.pci = pci;
	amd8111e.nic = nic;
	amd8111e.mmio = mmio;
	amd8111e.probed = 1;
	adjust_pci_device(pci);
	nic->priv_data = &amd8111e;
	amd8111e_start();
	nic->nic_op = &amd8111e_operations;
	return 1;
}

static void amd8111e_disable(legacy_nic*, pci_device*) { amd8111e_defaults(); }

static void* amd8111e_get_drvdata(pci_device* pci) { return pci_get_drvdata(pci); }

static constexpr const legacy_driver* amd8111e_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, amd8111e_get_drvdata, amd8111e_probe_body, amd8111e_disable>;

static int amd8111e_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, amd8111e_legacy); }
static void amd8111e_remove(pci_device* pci) { legacy_remove(pci, amd8111e_legacy); }

static const pci_device_id amd8111e_nics[] = {
	{"amd8111e", 0x1022, 0x7462, 0},
};

PCI_DRIVER(PCI_ORDER_AMD8111E)
amd8111e_driver = {
	.ids = amd8111e_nics,
	.id_count = TARN_ARRAY_SIZE(amd8111e_nics),
	.probe = amd8111e_probe,
	.remove = amd8111e_remove,
};

} // namespace tarn
