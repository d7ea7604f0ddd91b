/*
 * Runs a 21x4x-style Ethernet chip by polling, with one static state block and one static DMA
 * area, so it serves one board at a time. The probe reads the station address from the serial ROM
 * and resets the chip; the reset builds both rings, settles the link mode, loads the address
 * filter and starts the engines. After that the wrapper calls transmit and poll, and descriptors
 * pass between driver and chip through their owner bit. Transmit waits for the chip to finish,
 * because both transmit descriptors share one buffer.
 */
#include "drivers/net/davicom/dm9102.h"
#include "core/errno.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "drivers/net/legacy.h"
#include "libc/string.h"
#include "net/if_ether.h"

namespace tarn {

// ---- registers: CSRn at 8 * n, 32-bit I/O ports ------------------------------------------

constexpr uint16_t CSR0 = 0x00; // bus mode
constexpr uint16_t CSR1 = 0x08; // transmit poll demand
constexpr uint16_t CSR2 = 0x10; // receive poll demand
constexpr uint16_t CSR3 = 0x18; // receive list base
constexpr uint16_t CSR4 = 0x20; // transmit list base
constexpr uint16_t CSR5 = 0x28; // status: causes in bits 0-16, cleared by writing ones
constexpr uint16_t CSR6 = 0x30; // operation mode
constexpr uint16_t CSR7 = 0x38; // interrupt mask
constexpr uint16_t CSR8 = 0x40; // missed frames
constexpr uint16_t CSR9 = 0x48; // serial ROM and MII management
constexpr uint32_t DAVICOM_IO_LEN = 0x50;

constexpr uint32_t CSR0_RESET = 0x00000001;
constexpr uint32_t CSR0_DEFAULT = 0x00c00000;
constexpr uint32_t CSR5_CAUSES = 0x1ffff;

constexpr uint32_t CSR6_SR = 1u << 1;       // receive started
constexpr uint32_t CSR6_FD = 1u << 9;       // full duplex
constexpr uint32_t CSR6_ST = 1u << 13;      // transmit started
constexpr uint32_t CSR6_HOMEPNA = 1u << 18; // no link: the alternate PHY
constexpr uint32_t CSR6_ALWAYS = 1u << 21;
constexpr uint32_t CSR6_RUN = CSR6_SR | CSR6_ST;

// CSR9: the serial ROM's lines ...
constexpr uint32_t SROM_CS = 0x1, SROM_CLK = 0x2, SROM_DATA_IN_SHIFT = 2, SROM_DATA_OUT = 0x8;
constexpr uint32_t SROM_SELECT = 0x4800;
constexpr uint32_t SROM_READ_CMD = 0x180; // start bit, read opcode; six address bits follow
// Two leading zeros, the three command bits, then the address: word 10 gives 0x18a, sent as 00 110
// 001010.
constexpr unsigned SROM_CMD_BITS = 11;
constexpr unsigned SROM_WORDS = 16;
constexpr unsigned SROM_MAC_BYTE = 20;
// ... and the management interface's.
constexpr uint32_t MII_CLK = 1u << 16, MII_DATA_OUT_SHIFT = 17, MII_READ = 1u << 18, MII_DATA_IN = 1u << 19;
constexpr unsigned PHY_ADDR = 1;

constexpr unsigned MII_BMCR = 0, MII_BMSR = 1, MII_PHYSID2 = 3, PHY_REG_10 = 0x10, PHY_DSCSR = 0x11, PHY_REG_18 = 0x18,
		   PHY_REG_19 = 0x19, PHY_REG_1F = 0x1f;
// Both bits must be set; link_mode compares against the whole mask.
constexpr uint16_t BMSR_LINK_ANEG = 0x0024; // link up, autonegotiation complete
// Either bit alone counts as full duplex.
constexpr uint16_t DSCSR_FULL = 0xa000;     // 100 or 10 Mb/s full duplex
constexpr uint16_t HOMEPNA_ID = 0xb900, HOMEPNA_ID_MASK = 0xfff0, HOMEPNA_B1 = 0xb901;

// ---- descriptors: four 32-bit words, as the 21x4x lays them out -----------------------------

// Little-endian, as is every target.
struct davicom_desc {
	uint32_t status;
	uint32_t control;
	uint32_t buffer1;
	uint32_t next;
};

constexpr uint32_t DESC_OWN = 1u << 31;
constexpr uint32_t RX_ERROR_SUMMARY = 1u << 15;
constexpr unsigned RX_LEN_SHIFT = 16;
constexpr uint32_t RX_LEN_MASK = 0x3fff;
constexpr uint32_t CTRL_LEN_MASK = 0x7ff;
constexpr uint32_t CTRL_CHAINED = 1u << 24;
constexpr uint32_t TX_SETUP = 1u << 27, TX_FIRST = 1u << 29, TX_LAST = 1u << 30;
constexpr uint32_t TX_CTRL = TX_LAST | TX_FIRST | CTRL_CHAINED;
constexpr uint32_t TX_CTRL_SETUP = TX_SETUP | CTRL_CHAINED;
// Bits 16 to 21 survive when a control word is rebuilt. The flags above them and the length below
// are set afresh, so a descriptor that carried the setup frame can carry data next.
constexpr uint32_t CTRL_KEEP = 0x003f0000;
constexpr uint32_t BUF_LEN = 1536;
constexpr uint32_t RX_CTRL = CTRL_CHAINED | BUF_LEN;
// Sixteen filter entries of 12 bytes each.
constexpr uint32_t SETUP_LEN = 192;
constexpr uint32_t CRC_LEN = 4;
constexpr unsigned RX_RING = 4, TX_RING = 2;

constexpr unsigned long RESET_WAIT = TICKS_PER_SEC;
constexpr unsigned long LINK_WAIT = 2 * TICKS_PER_SEC;
constexpr unsigned long TX_WAIT = 2 * TICKS_PER_SEC;

// No error object of its own: a drop is counted by the wrapper under its own.
constexpr int DAVICOM_EINVAL = make_error(EINVAL, LEGACY_OBJECT);

// The single transmit buffer also carries the setup frame, so nothing may be built in it while the
// chip still owns a transmit descriptor.
struct davicom_dma {
	davicom_desc tx_ring[TX_RING];
	davicom_desc rx_ring[RX_RING];
	uint8_t txb[BUF_LEN];
	uint8_t rxb[RX_RING][BUF_LEN];
};
alignas(16) static davicom_dma davicom_bufs;

const void* davicom_dma_area(size_t* len) {
	*len = sizeof(davicom_bufs);
	return &davicom_bufs;
}

static struct davicom_state {
	io_window regs;
	uint16_t vendor, device;
	// Points into the wrapper's NIC, not a copy. The probe must fill it before davicom_reset
	// builds the setup frame from it.
	uint8_t* node_addr;
	// The next descriptor to use in each ring. They must match the chip's own position, so they
	// return to zero whenever the ring bases are rewritten.
	unsigned tx_idx, rx_idx;
	uint16_t srom[SROM_WORDS];
} dm;

// Read-modify-write, fit for CSR6 but not for CSR5, where writing back the ones just read would
// clear those causes.
static void csr_clear(uint16_t csr, uint32_t bits) { dm.regs.write32(csr, dm.regs.read32(csr) & ~bits); }
static void csr_set(uint16_t csr, uint32_t bits) { dm.regs.write32(csr, dm.regs.read32(csr) | bits); }

static void wait_ticks(unsigned long ticks) {
	unsigned long start = currticks();
	// The unsigned difference stays right even when the tick counter wraps between the two
	// readings.
	while (currticks() - start < ticks)
		cpu_pause();
}

// True when `desc`'s owner bit cleared within `ticks`.
static bool wait_released(davicom_desc* desc, unsigned long ticks) {
	unsigned long start = currticks();
	// The chip clears this bit by DMA, so the volatile read makes the loop fetch the word from
	// memory on each pass.
	while (*static_cast<volatile uint32_t*>(&desc->status) & DESC_OWN) {
		if (currticks() - start >= ticks)
			return false;
		cpu_pause();
	}
	return true;
}

// ---- serial ROM and PHY on CSR9 -----------------------------------------------------------

// Each write is followed by a read, which paces the lines.
static void csr9_put(uint32_t lines) {
	dm.regs.write32(CSR9, lines);
	dm.regs.read32(CSR9);
}

// Clocks the read command out, highest bit first, then clocks 16 data bits in. Chip select stays
// high for the whole exchange and drops at the end, which closes the command.
static uint16_t srom_read(unsigned word) {
	csr9_put(SROM_SELECT);
	csr9_put(SROM_SELECT | SROM_CS);
	uint32_t cmd = SROM_READ_CMD | word;
	for (unsigned i = SROM_CMD_BITS; i-- > 0;) {
		// The data line is set while the clock is low and held through the rising edge, where the
		// ROM samples it.
		uint32_t d = SROM_SELECT | SROM_CS | ((cmd >> i) & 1) << SROM_DATA_IN_SHIFT;
		csr9_put(d);
		csr9_put(d | SROM_CLK);
	}
	csr9_put(SROM_SELECT | SROM_CS);
	uint16_t value = 0;
	for (int i = 0; i < 16; i++) {
		csr9_put(SROM_SELECT | SROM_CS | SROM_CLK);
		value = uint16_t(value << 1 | ((dm.regs.read32(CSR9) & SROM_DATA_OUT) ? 1 : 0));
		csr9_put(SROM_SELECT | SROM_CS);
	}
	csr9_put(SROM_SELECT);
	return value;
}

// Leaves MII_READ clear so the host drives the data line, and raises the clock only once the bit
// is in place.
static void mii_bit(unsigned bit) {
	uint32_t d = (bit & 1) << MII_DATA_OUT_SHIFT;
	csr9_put(d);
	csr9_put(d | MII_CLK);
	csr9_put(d);
}

// Highest bit first; mii_bit keeps only the lowest bit of what it gets, so the shifted value needs
// no mask. The value 0x2 with count 2 sends 1, then 0.
static void mii_bits(uint32_t value, unsigned count) {
	for (unsigned i = count; i-- > 0;)
		mii_bit(value >> i);
}

static void mii_header(unsigned opcode, unsigned reg) {
	// The preamble that lets the PHY find the start of a command; the MII standard asks for at
	// least 32 ones.
	for (int i = 0; i < 34; i++)
		mii_bit(1);
	mii_bits(0x1, 2); // start
	mii_bits(opcode, 2);
	mii_bits(PHY_ADDR, 5);
	mii_bits(reg, 5);
}

static uint16_t davicom_phy_read(unsigned reg) {
	mii_header(0x2, reg);
	// The turnaround clock, then one clock per data bit, read while the clock is high.
	csr9_put(MII_READ | MII_CLK);
	dm.regs.read32(CSR9);
	csr9_put(MII_READ);
	uint16_t value = 0;
	for (int i = 0; i < 16; i++) {
		csr9_put(MII_READ | MII_CLK);
		value = uint16_t(value << 1 | ((dm.regs.read32(CSR9) & MII_DATA_IN) ? 1 : 0));
		csr9_put(MII_READ);
	}
	return value;
}

static void davicom_phy_write(unsigned reg, uint16_t value) {
	mii_header(0x1, reg);
	mii_bits(0x2, 2); // turnaround
	mii_bits(value, 16);
}

// ---- reset ----------------------------------------------------------------------------------

static uint32_t link_mode() {
	if (dm.vendor == 0x1282 && dm.device == 0x9009) {
		davicom_phy_write(MII_BMCR, 0);
		return CSR6_ALWAYS;
	}
	unsigned long start = currticks();
	while ((davicom_phy_read(MII_BMSR) & BMSR_LINK_ANEG) != BMSR_LINK_ANEG) {
		if (currticks() - start >= LINK_WAIT)
			return CSR6_ALWAYS | CSR6_HOMEPNA;
		cpu_pause();
	}
	return (davicom_phy_read(PHY_DSCSR) & DSCSR_FULL) ? CSR6_ALWAYS | CSR6_FD : CSR6_ALWAYS;
}

// Runs after CSR6 has selected the alternate PHY, so that these management cycles reach it.
static void homepna_setup() {
	uint16_t id = davicom_phy_read(MII_PHYSID2);
	if ((id & HOMEPNA_ID_MASK) == HOMEPNA_ID) {
		if (davicom_phy_read(PHY_REG_1F) == 0x4404) {
			davicom_phy_write(PHY_REG_10, id == HOMEPNA_B1 ? 0x0005 : 0x1005);
			// The mask drops any carry out of the low byte: 0xfe read from the register gives
			// 0x101, then 0x01, and 0xf001 is written.
			davicom_phy_write(PHY_REG_19, uint16_t(((davicom_phy_read(PHY_REG_18) + 3) & 0xff) | 0xf000));
		}
	} else {
		davicom_phy_write(PHY_REG_10, 0x0005);
		// Keeps the high byte and sets the low one to 2, so 0x1234 becomes 0x1202.
		davicom_phy_write(PHY_REG_19, uint16_t((davicom_phy_read(PHY_REG_19) & 0xff00) + 2));
	}
}

// Brings the chip from any state to running. The order matters: stop, reset, rings, link mode,
// filter, and the receiver last. It may take several seconds, as the reset pause, the link wait
// and the setup frame wait add up.
static void davicom_reset() {
	davicom_dma* b = &davicom_bufs;
	csr_clear(CSR6, CSR6_RUN);
	dm.regs.write32(CSR0, CSR0_RESET);
	wait_ticks(RESET_WAIT);
	dm.regs.write32(CSR0, CSR0_DEFAULT);

	// Status zero leaves both descriptors with the driver. The last one links back to the first.
	for (unsigned i = 0; i < TX_RING; i++)
		b->tx_ring[i] = davicom_desc{
			.status = 0,
			.control = TX_CTRL,
			.buffer1 = static_cast<uint32_t>(virt_to_bus(b->txb)),
			.next = static_cast<uint32_t>(virt_to_bus(&b->tx_ring[(i + 1) % TX_RING])),
		};
	// The setup frame: every filter entry all ones (broadcast) but the first, ours.
	memset(b->txb, 0xff, SETUP_LEN);
	// Each filter entry holds two address bytes in the low half of each of three 32-bit words, so
	// ours go to offsets 0, 1, 4, 5, 8 and 9.
	for (unsigned i = 0; i < 3; i++) {
		b->txb[4 * i] = dm.node_addr[2 * i];
		b->txb[4 * i + 1] = dm.node_addr[2 * i + 1];
	}
	dm.tx_idx = dm.rx_idx = 0;
	for (unsigned i = 0; i < RX_RING; i++)
		b->rx_ring[i] = davicom_desc{
			.status = DESC_OWN,
			.control = RX_CTRL,
			.buffer1 = static_cast<uint32_t>(virt_to_bus(b->rxb[i])),
			.next = static_cast<uint32_t>(virt_to_bus(&b->rx_ring[(i + 1) % RX_RING])),
		};
	// The descriptors must be in memory before the chip learns where they are.
	wmb();
	dm.regs.write32(CSR3, static_cast<uint32_t>(virt_to_bus(b->rx_ring)));
	dm.regs.write32(CSR4, static_cast<uint32_t>(virt_to_bus(b->tx_ring)));

	uint32_t mode = link_mode();
	dm.regs.write32(CSR6, mode);
	if (mode & CSR6_HOMEPNA)
		homepna_setup();

	davicom_desc* d = &b->tx_ring[dm.tx_idx];
	// The control word becomes 0x090000c0: setup and chained flags with length 192, and no first
	// or last flag.
	d->control = ((d->control & CTRL_KEEP) | TX_CTRL_SETUP) | SETUP_LEN;
	wmb();
	d->status = DESC_OWN;
	csr_set(CSR6, CSR6_ST);
	dm.regs.write32(CSR1, 0);
	// The filter has to be taken up before the receiver starts and before a frame overwrites the
	// shared buffer.
	wait_released(d, TX_WAIT);
	dm.tx_idx = (dm.tx_idx + 1) % TX_RING;

	csr_set(CSR6, CSR6_SR);
	dm.regs.write32(CSR2, 0);
}

// ---- transmit and receive ---------------------------------------------------------------------

static void davicom_transmit(legacy_nic*, const uint8_t* dest, unsigned int type, unsigned int size,
			     const uint8_t* data) {
	davicom_dma* b = &davicom_bufs;
	// The frame must fit the one transmit buffer: never send a cut one.
	if (size > ETH_FRAME_LEN - ETH_HLEN)
		return;
	memcpy(b->txb, dest, ETH_ALEN);
	memcpy(b->txb + ETH_ALEN, dm.node_addr, ETH_ALEN);
	b->txb[12] = static_cast<uint8_t>(type >> 8);
	b->txb[13] = static_cast<uint8_t>(type);
	memcpy(b->txb + ETH_HLEN, data, size);
	davicom_desc* d = &b->tx_ring[dm.tx_idx];
	// Length in the low 11 bits: 46 data bytes make 60 with the header, and the control word ends
	// up as 0x6100003c.
	uint32_t low = (d->control & 0xffff & ~CTRL_LEN_MASK) | ((size + ETH_HLEN) & CTRL_LEN_MASK);
	d->control = (d->control & CTRL_KEEP) | TX_CTRL | low;
	// Buffer and control word must be visible before the owner bit, since the chip may read them
	// as soon as it sees that bit.
	wmb();
	d->status = DESC_OWN;
	dm.regs.write32(CSR1, 0);
	// The next frame is built in this same buffer, so the chip gets up to two seconds to release
	// it.
	wait_released(d, TX_WAIT);
	dm.tx_idx = (dm.tx_idx + 1) % TX_RING;
}

// Returns 1 when a frame is there. With `retrieve` zero it only looks, leaving the descriptor in
// place for the next call.
static int davicom_poll(legacy_nic* nic, int retrieve) {
	// Acknowledged before the ring is looked at, so a frame that lands after the look
	// raises its cause again.
	dm.regs.ack32(CSR5, CSR5_CAUSES);
	davicom_desc* d = &davicom_bufs.rx_ring[dm.rx_idx];
	// One read serves the owner, error and length tests, so all three judge the same value.
	uint32_t status = *static_cast<volatile uint32_t*>(&d->status);
	if (status & DESC_OWN)
		return 0;
	if (!retrieve)
		return 1;
	rmb();
	int got = 0;
	if (!(status & RX_ERROR_SUMMARY)) {
		// The length counts the CRC; only a frame that fits the wrapper's buffer is copied.
		uint32_t field = (status >> RX_LEN_SHIFT) & RX_LEN_MASK;
		// Guards the subtraction: a field below 4 would wrap to a huge length. It becomes 0 and
		// fails the header test below.
		uint32_t len = field >= CRC_LEN ? field - CRC_LEN : 0;
		if (len < ETH_HLEN || len > ETH_FRAME_LEN) {
			nic->rx_error = DAVICOM_EINVAL;
		} else {
			memcpy(nic->packet, davicom_bufs.rxb[dm.rx_idx], len);
			nic->packetlen = len;
			got = 1;
		}
	}
	// The copy must be finished before the chip may refill the buffer. Bad frames come this way
	// too, or the ring would stall on them.
	wmb();
	d->status = DESC_OWN;
	dm.rx_idx = (dm.rx_idx + 1) % RX_RING;
	return got;
}

static void davicom_irq(legacy_nic*, int) {}

static const legacy_nic_operations davicom_operations = {
	.connect = legacy_dummy_connect,
	.poll = davicom_poll,
	.transmit = davicom_transmit,
	.irq = davicom_irq,
};

// ---- probe --------------------------------------------------------------------------------------

static int davicom_probe_body(legacy_nic* nic, pci_device* pci) {
	if (!pci->ioaddr || pci->ioaddr > 0xffff)
		return 0;
	// Descriptors and buffers are handed to the chip by 32-bit address.
	if (virt_to_bus(&davicom_bufs + 1) > 0xffffffffull)
		return 0;
	dm = {};
	dm.regs = io_window::port(static_cast<uint16_t>(pci->ioaddr), DAVICOM_IO_LEN);
	dm.vendor = pci->vendor;
	dm.device = pci->device;
	dm.node_addr = nic->node_addr;
	nic->ioaddr = static_cast<uint32_t>(pci->ioaddr);
	nic->irqno = 0;

	pci_write_config_dword(pci, 0x40, 0); // wake the chip
	csr_clear(CSR6, CSR6_RUN);
	// The value is dropped: on the 21x4x, reading the missed-frame counter clears it.
	dm.regs.read32(CSR8);

	for (unsigned i = 0; i < SROM_WORDS; i++)
		dm.srom[i] = srom_read(i);
	for (unsigned i = 0; i < ETH_ALEN; i++) {
		unsigned at = SROM_MAC_BYTE + i;
		// The low byte of each word comes first: address byte 1 is ROM byte 21, the high half of
		// word 10.
		nic->node_addr[i] = static_cast<uint8_t>(dm.srom[at / 2] >> (8 * (at & 1)));
	}
	davicom_reset();
	nic->nic_op = &davicom_operations;
	return 1;
}

static void davicom_disable(legacy_nic*, pci_device*) {
	// The reset ends with both engines running, so masking interrupts and stopping them have to
	// follow it.
	davicom_reset();
	dm.regs.write32(CSR7, 0);
	csr_clear(CSR6, CSR6_RUN);
	dm.regs.read32(CSR8);
}

static void* davicom_get_drvdata(pci_device* pci) { return pci_get_drvdata(pci); }

static constexpr const legacy_driver* davicom_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, davicom_get_drvdata, davicom_probe_body, davicom_disable>;

static int davicom_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, davicom_legacy); }
static void davicom_remove(pci_device* pci) { legacy_remove(pci, davicom_legacy); }

// The dmfe driver lists the same four vendor and device pairs.
static const pci_device_id davicom_nics[] = {
	{"davicom9100", 0x1282, 0x9100, 0},
	{"davicom9102", 0x1282, 0x9102, 0},
	{"davicom9009", 0x1282, 0x9009, 0},
	{"davicom9132", 0x1282, 0x9132, 0},
};

PCI_DRIVER(PCI_ORDER_DM9102)
davicom_driver = {
	.ids = davicom_nics,
	.id_count = TARN_ARRAY_SIZE(davicom_nics),
	.probe = davicom_probe,
	.remove = davicom_remove,
};

} // namespace tarn
