/*
 * Drives a 10/100 Mb/s PCI Ethernet controller by polling, behind the legacy NIC wrapper. The
 * probe reads the station address from the EEPROM, finds a PHY by toggling the management lines in
 * software, settles the media, resets the chip, and only then builds the descriptors and starts
 * the MAC. From there the wrapper calls poll, which walks a ring of four receive descriptors, and
 * transmit, which sends one frame and waits for it to finish. Driver state and DMA memory are
 * single static objects shared by these paths, so the code serves one card at a time.
 */
#include "drivers/net/sundance.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "drivers/net/legacy.h"
#include "libc/string.h"
#include "net/if_ether.h"

namespace tarn {

// ---- registers (port I/O at the first I/O BAR) ------------------------------------------

constexpr uint16_t TX_LIST = 0x04;        // 32: transmit descriptor list address
constexpr uint16_t RX_LIST = 0x10;        // 32: receive descriptor list address
constexpr uint16_t RX_POLL_PERIOD = 0x16; // 8
constexpr uint16_t TX_THRESHOLD = 0x18;   // 16
constexpr uint16_t DEBUG_CTRL = 0x1c;     // 8: set on later revisions
constexpr uint16_t ASIC_CTRL = 0x30;      // 32
constexpr uint16_t ASIC_CTRL_HI = 0x32;   // 16: upper half, the reset bits
constexpr uint16_t EE_DATA = 0x34;        // 16
constexpr uint16_t EE_CTRL = 0x36;        // 16
constexpr uint16_t TX_STATUS = 0x46;      // 16
constexpr uint16_t INT_ENABLE = 0x4c;     // 16
constexpr uint16_t INT_STATUS = 0x4e;     // 16: write-one-to-acknowledge
constexpr uint16_t MAC_CTRL0 = 0x50;      // 16
constexpr uint16_t MAC_CTRL1 = 0x52;      // 16
constexpr uint16_t STATION_ADDR = 0x54;   // 3 × 16, low byte first
constexpr uint16_t MAX_FRAME = 0x5a;      // 16
constexpr uint16_t RX_MODE = 0x5c;        // 8
constexpr uint16_t MII_CTRL = 0x5e;       // 8
constexpr uint16_t MULTICAST = 0x60;      // 4 × 16 hash words
constexpr uint32_t SUNDANCE_IO_LEN = 0x68;

constexpr uint32_t ASIC_SPEED_FORCE = 1u << 7; // strapped to 100 Mb/s full duplex
constexpr uint32_t ASIC_RESET_BUSY = 1u << 26;
constexpr uint16_t ASIC_FORCE_INT = 0x0200; // 16-bit write at ASIC_CTRL
constexpr uint16_t ASIC_RESET_ALL = 0x007f; // 16-bit write at ASIC_CTRL_HI

constexpr uint16_t EE_READ = 0x0200;
constexpr uint16_t EE_BUSY = 0x8000;
constexpr uint16_t EE_ADDR_WORD = 0x10; // the station address: three words from here

constexpr uint16_t MAC_DUPLEX = 0x0020;
constexpr uint16_t MAC_FLOW = 0x0100;
constexpr uint16_t MAC1_TX_ENABLE = 0x0100;
constexpr uint16_t MAC1_TX_DISABLE = 0x0200;
constexpr uint16_t MAC1_START = 0x0900;
constexpr uint16_t MAC1_DISABLE = 0x1240;
constexpr uint16_t MCAST_FLOW = 0x0200; // in the last hash word, with full duplex

constexpr uint8_t RX_MODE_ACCEPT = 0x07; // station, broadcast, multicast
constexpr uint16_t INT_RX_ACK = 0x01c6;
constexpr uint16_t INT_ENABLE_BITS = 0x05c6;
// The 16-bit complement of INT_ENABLE_BITS: 0xffff - 0x05c6 = 0xfa39. Change the two together.
constexpr uint16_t INT_DISABLE_MASK = 0xfa39;

constexpr uint8_t MII_CLK = 0x01, MII_DATA = 0x02, MII_DRIVE = 0x04;
constexpr uint8_t MII_ONE = MII_DRIVE | MII_DATA, MII_ZERO = MII_DRIVE;

// PHY registers and bits.
constexpr unsigned MII_BMCR = 0, MII_BMSR = 1, MII_ADVERTISE = 4, MII_LPA = 5;
constexpr uint16_t BMCR_SPEED100 = 0x2000, BMCR_FULLDPLX = 0x0100;
constexpr uint16_t BMSR_PREAMBLE_SUPPRESS = 0x0040;
constexpr uint16_t LPA_100FULL = 0x0100, LPA_100HALF = 0x0080, LPA_10FULL = 0x0040, LPA_10HALF = 0x0020;
constexpr uint16_t LPA_DUPLEX_MASK = 0x01c0;
// Sixteen bits: two ones, start 01, read 10, then five bits each of PHY and register number.
// Register 1 of PHY 1 gives 0xd800 | 0x20 | 0x01 = 0xd821.
constexpr uint16_t MII_READ_CMD = 0xd800;      // preamble tail, start, read
// PHY number goes in at bit 23, register at bit 18, value in the low half. Writing 0x2100 to
// register 0 of PHY 1 sends 0x50822100.
constexpr uint32_t MII_WRITE_CMD = 0x50020000; // start, write, turnaround

// ---- descriptors ------------------------------------------------------------------------

// Little-endian, as is every target.
struct sundance_desc {
	// The chip reads and writes these four words by DMA, so their order and size are fixed.
	// Addresses are bus addresses, not pointers.
	uint32_t next;
	uint32_t status;
	uint32_t addr;
	uint32_t length;
};

constexpr uint32_t RX_DONE = 1u << 15;
constexpr uint32_t RX_LEN_MASK = 0x1fff;
constexpr uint32_t RX_ERRORS = 0x1f4000;
constexpr uint32_t TX_DONE = 1u << 16;
constexpr uint32_t TX_READY = 1; // written before each transmission
constexpr uint32_t FRAG_LAST = 1u << 31;
// Larger than the biggest frame accepted (1514 bytes) and than the limit of 1528 that the probe
// puts in MAX_FRAME.
constexpr uint32_t BUF_LEN = 1536;
constexpr uint32_t RX_FRAG = FRAG_LAST | BUF_LEN;
constexpr unsigned RX_RING = 4;
constexpr uint32_t RX_BUF_SIZE = ETH_FRAME_LEN;

constexpr unsigned EE_WAIT = 10000;
constexpr unsigned RESET_POLLS = 11;
constexpr unsigned RESET_POLL_US = 100;
constexpr unsigned long TX_TIMEOUT = 4 * TICKS_PER_SEC / 10;
constexpr unsigned MAX_PHYS = 4;

// No error object of its own: a drop is counted by the wrapper under its own.
constexpr int SUNDANCE_EINVAL = make_error(EINVAL, LEGACY_OBJECT);

// Each descriptor is 16 bytes, so with the ring first and the struct aligned to 16, the ring
// starts at offset 0 and tx_desc at 64, both on 16-byte boundaries. Putting a smaller member ahead
// of them would break that.
struct sundance_dma {
	sundance_desc rx_ring[RX_RING];
	sundance_desc tx_desc;
	uint8_t rxb[RX_RING][BUF_LEN];
	uint8_t txb[BUF_LEN];
};
alignas(16) static sundance_dma sundance_bufs;

const void* sundance_dma_area(size_t* len) {
	*len = sizeof(sundance_bufs);
	return &sundance_bufs;
}

constexpr uint8_t FLAG_PROBED = 1u << 0, FLAG_AUTONEG = 1u << 1;

// Cleared at the start of each probe. cur_rx stays below RX_RING and names the descriptor poll
// examines next; node_addr points into the wrapper's NIC, so transmit uses whatever address is
// there; a nonzero preamble makes management frames start with 32 ones.
static struct sundance_private {
	const char* name;
	io_window regs;
	uint8_t* node_addr;
	uint32_t cur_rx;
	uint32_t rx_buf_size;
	uint8_t flags;
	uint32_t speed;
	uint32_t phy_addr;
	uint32_t advertising;
	bool full_duplex;
	uint32_t preamble;
	uint8_t phys[MAX_PHYS];
	uint8_t revision;
} sdc;

// The media choice; anything but the forced modes below means autonegotiation.
static const char* const media = "autosense";

// ---- management interface ---------------------------------------------------------------

// Each write is followed by a read, which paces the lines.
static void mii_put(uint8_t lines) {
	sdc.regs.write8(MII_CTRL, lines);
	sdc.regs.read8(MII_CTRL);
}

static void mii_preamble() {
	if (!sdc.preamble)
		return;
	for (int i = 0; i < 32; i++) {
		mii_put(MII_ONE);
		mii_put(MII_ONE | MII_CLK);
	}
}

// Sends the low `count` bits, highest first. Each bit is put on the line with the clock low and
// held while the clock rises, so the data is stable at the edge.
static void mii_send(uint32_t bits, unsigned count) {
	for (unsigned i = count; i-- > 0;) {
		uint8_t d = (bits >> i) & 1 ? MII_ONE : MII_ZERO;
		mii_put(d);
		mii_put(d | MII_CLK);
	}
}

uint16_t sundance_mdio_read(unsigned phy, unsigned reg) {
	mii_preamble();
	mii_send(MII_READ_CMD | (phy & 0x1f) << 5 | (reg & 0x1f), 16);
	uint32_t got = 0;
	// Samples are numbered 0 to 18. The final shift drops sample 18 and the cast to 16 bits drops
	// 0 and 1, which leaves samples 2 to 17 as the register value, highest bit first.
	for (int i = 0; i < 19; i++) {
		sdc.regs.write8(MII_CTRL, 0);
		sdc.regs.read8(MII_CTRL);
		got = got << 1 | ((sdc.regs.read8(MII_CTRL) & MII_DATA) ? 1 : 0);
		sdc.regs.write8(MII_CTRL, MII_CLK);
	}
	// Two turnaround reads come first and one clock follows the last data bit.
	return static_cast<uint16_t>(got >> 1);
}

static void sundance_mdio_write(unsigned phy, unsigned reg, uint16_t value) {
	mii_preamble();
	mii_send(MII_WRITE_CMD | (phy & 0x1f) << 23 | (reg & 0x1f) << 18 | value, 32);
	// Two more clocks with the data line no longer driven end the frame.
	for (int i = 0; i < 2; i++) {
		mii_put(0);
		mii_put(MII_CLK);
	}
}

// ---- transmit and receive ---------------------------------------------------------------

int sundance_rx_length(uint32_t status) {
	if (status & RX_ERRORS)
		return -1;
	uint32_t len = status & RX_LEN_MASK;
	// The field reaches 8191: only a frame that fits the wrapper's buffer is copied.
	if (len < ETH_HLEN || len > ETH_FRAME_LEN)
		return -2;
	return int(len);
}

static int sundance_poll(legacy_nic* nic, int retrieve) {
	// Every poll acknowledges what is pending, a transmission's cause too when no frame
	// waits; before the ring is looked at, so a frame that lands after the look raises
	// its cause again.
	sdc.regs.ack16(INT_STATUS);
	sundance_desc* d = &sundance_bufs.rx_ring[sdc.cur_rx];
	// The chip changes this word by DMA, so it is read through volatile and just once; the tests
	// below then agree on one value.
	uint32_t status = *static_cast<volatile uint32_t*>(&d->status);
	if (!(status & RX_DONE))
		return 0;
	// A mere check leaves the descriptor and cur_rx alone, so the next call finds the same frame.
	if (!retrieve)
		return 1;
	// Keeps the reads of the buffer from moving ahead of the read of the done bit, which could
	// otherwise pick up stale data.
	rmb();
	int len = sundance_rx_length(status);
	if (len > 0) {
		memcpy(nic->packet, sundance_bufs.rxb[sdc.cur_rx], unsigned(len));
		nic->packetlen = unsigned(len);
	} else if (len == -2) {
		nic->rx_error = SUNDANCE_EINVAL;
	}
	// A dropped frame's descriptor is recycled like a good one's, or the ring would stick at this
	// slot. The length is restored first and the barrier keeps it ahead of the status, because a
	// zero status offers the descriptor to the chip again.
	d->length = RX_FRAG;
	wmb();
	d->status = 0;
	sdc.cur_rx = (sdc.cur_rx + 1) % RX_RING;
	sdc.regs.write16(INT_STATUS, INT_RX_ACK);
	return len > 0;
}

// Builds the frame in the one transmit buffer and returns only after the chip has finished with it
// or the wait has run out, which is what lets the next call reuse the buffer. An oversized frame
// or a timeout is not reported to the caller, as the function returns nothing.
static void sundance_transmit(legacy_nic*, const uint8_t* dest, unsigned int type, unsigned int size,
			      const uint8_t* data) {
	sundance_dma* b = &sundance_bufs;
	// The frame must fit the one transmit buffer: never send a cut one.
	if (size > ETH_FRAME_LEN - ETH_HLEN)
		return;
	sdc.regs.write16(MAC_CTRL1, MAC1_TX_DISABLE);
	memcpy(b->txb, dest, ETH_ALEN);
	memcpy(b->txb + ETH_ALEN, sdc.node_addr, ETH_ALEN);
	b->txb[12] = static_cast<uint8_t>(type >> 8);
	b->txb[13] = static_cast<uint8_t>(type);
	memcpy(b->txb + ETH_HLEN, data, size);
	uint32_t len = size + ETH_HLEN;
	// The chip pads a short frame itself; the buffer behind it is zeroed all the same.
	if (len < ETH_ZLEN)
		memset(b->txb + len, 0, ETH_ZLEN - len);
	// The true length goes in, without padding. A 28-byte payload gives 42, while bytes 42 to 59
	// of the buffer are zero.
	b->tx_desc.length = FRAG_LAST | len;
	wmb();
	// This also wipes the TX_DONE bit left by the previous frame; without that the wait below
	// would end at once. The barriers around it make the length visible before the status, and
	// both before the chip is given the list address.
	b->tx_desc.status = TX_READY;
	wmb();
	sdc.regs.write32(TX_LIST, static_cast<uint32_t>(virt_to_bus(&b->tx_desc)));
	sdc.regs.write16(MAC_CTRL1, MAC1_TX_ENABLE);
	sdc.regs.write16(TX_STATUS, 0);

	unsigned long start = currticks();
	while (!(*static_cast<volatile uint32_t*>(&b->tx_desc.status) & TX_DONE)) {
		// The unsigned subtraction stays right when the tick counter wraps. The limit is 0.4
		// seconds; on expiry the code falls through and still turns the transmitter off.
		if (currticks() - start >= TX_TIMEOUT) {
			printf("TX Time Out");
			break;
		}
		cpu_pause();
	}
	sdc.regs.write16(MAC_CTRL1, MAC1_TX_DISABLE);
}

static void sundance_irq(legacy_nic*, int action) {
	switch (action) {
	case LEGACY_IRQ_DISABLE:
		sdc.regs.write16(INT_ENABLE, sdc.regs.read16(INT_STATUS) & INT_DISABLE_MASK);
		break;
	case LEGACY_IRQ_ENABLE:
		sdc.regs.write16(INT_ENABLE, sdc.regs.read16(INT_STATUS) | INT_ENABLE_BITS);
		break;
	case LEGACY_IRQ_FORCE:
		sdc.regs.write16(ASIC_CTRL, ASIC_FORCE_INT);
		break;
	default:
		break;
	}
}

static const legacy_nic_operations sundance_operations = {
	.connect = legacy_dummy_connect,
	.poll = sundance_poll,
	.transmit = sundance_transmit,
	.irq = sundance_irq,
};

// ---- probe ------------------------------------------------------------------------------

static uint16_t eeprom_read(uint16_t word) {
	sdc.regs.write16(EE_CTRL, EE_READ | word);
	for (unsigned i = 0; i < EE_WAIT; i++)
		if (!(sdc.regs.read16(EE_CTRL) & EE_BUSY))
			return sdc.regs.read16(EE_DATA);
	return 0;
}

static void scan_phys() {
	unsigned found = 0;
	// Address 0 is not tried, and the search stops after MAX_PHYS hits because phys has no more
	// room.
	for (unsigned phy = 1; phy < 32 && found < MAX_PHYS; phy++) {
		uint16_t status = sundance_mdio_read(phy, MII_BMSR);
		// All ones or all zeros is what a silent address reads as, so neither counts as a PHY.
		if (status == 0xffff || status == 0)
			continue;
		sdc.phys[found++] = static_cast<uint8_t>(phy);
		sdc.advertising = sundance_mdio_read(phy, MII_ADVERTISE);
		// One PHY that cannot do without the preamble is enough to keep it for all. With two PHYs,
		// one of them such, the count goes 1, 2 and then 1 after the final decrement; if both can
		// do without, it ends at 0 and mii_preamble sends nothing.
		if (!(status & BMSR_PREAMBLE_SUPPRESS))
			sdc.preamble++;
	}
	// It began at one so that the scan itself sent preambles.
	sdc.preamble--;
	if (!found)
		printf("%s: No MII transceiver found!\n", sdc.name);
	// With nothing found this is still the 1 the probe stored in phys[0] beforehand.
	sdc.phy_addr = sdc.phys[0];
}

static void choose_media() {
	static const struct {
		const char* name;
		const char* number;
		uint32_t speed;
		bool full;
	} forced[] = {
		{"100mbps_fd", "4", 100, true},
		{"100mbps_hd", "3", 100, false},
		{"10mbps_fd", "2", 10, true},
		{"10mbps_hd", "1", 10, false},
	};
	// Autonegotiation is assumed and a match in the table takes it back, also setting the speed
	// and duplex the probe later writes to the PHY. "autosense" matches no entry, so the flag
	// stays set.
	sdc.flags |= FLAG_AUTONEG;
	for (const auto& f : forced) {
		if (strcasecmp(media, f.name) == 0 || strcasecmp(media, f.number) == 0) {
			sdc.flags &= uint8_t(~FLAG_AUTONEG);
			sdc.speed = f.speed;
			sdc.full_duplex = f.full;
		}
	}
}

static void init_rings() {
	sundance_dma* b = &sundance_bufs;
	for (unsigned i = 0; i < RX_RING; i++) {
		b->rx_ring[i] = sundance_desc{
			.next = static_cast<uint32_t>(virt_to_bus(&b->rx_ring[(i + 1) % RX_RING])),
			.status = 0,
			.addr = static_cast<uint32_t>(virt_to_bus(b->rxb[i])),
			.length = RX_FRAG,
		};
	}
	b->tx_desc = sundance_desc{
		.next = 0,
		.status = 0,
		.addr = static_cast<uint32_t>(virt_to_bus(b->txb)),
		.length = 0,
	};
	// Must match the list address written below: driver and chip both start at descriptor 0. The
	// barrier makes the descriptors complete in memory before the chip learns where they are.
	sdc.cur_rx = 0;
	wmb();
	sdc.regs.write32(RX_LIST, static_cast<uint32_t>(virt_to_bus(b->rx_ring)));
}

static void settle_link() {
	bool autoneg = sdc.flags & FLAG_AUTONEG;
	if (autoneg) {
		// Only modes offered by both ends count. If they share none, speed keeps its earlier
		// value, which is 0 after a probe that forced nothing.
		uint16_t c =
			sundance_mdio_read(sdc.phy_addr, MII_ADVERTISE) & sundance_mdio_read(sdc.phy_addr, MII_LPA);
		if (c & (LPA_100FULL | LPA_100HALF))
			sdc.speed = 100;
		else if (c & (LPA_10FULL | LPA_10HALF))
			sdc.speed = 10;
	} else {
		uint16_t bmcr = sundance_mdio_read(sdc.phy_addr, MII_BMCR);
		sdc.speed = (bmcr & BMCR_SPEED100) ? 100 : 10;
		printf("%s: Link changed: %dMbps ,", sdc.name, int(sdc.speed));
		printf("%s duplex.\n", (bmcr & BMCR_FULLDPLX) ? "full" : "half");
	}

	uint16_t lpa = sundance_mdio_read(sdc.phy_addr, MII_LPA);
	// With a forced mode, or when the PHY does not answer, the duplex setting already chosen
	// stands and is just copied to the MAC.
	if (!autoneg || lpa == 0xffff) {
		if (sdc.full_duplex)
			sdc.regs.write16(MAC_CTRL0, sdc.regs.read16(MAC_CTRL0) | MAC_DUPLEX);
	} else {
		uint16_t n = lpa & sdc.advertising;
		// Picks duplex from the best common mode, where 100 half outranks 10 full. If both are
		// common, n & 0x01c0 is 0x00c0, not 0x0040, so the result is half duplex; 10 full counts
		// only when neither 100 mode is shared.
		bool duplex = (n & LPA_100FULL) || (n & LPA_DUPLEX_MASK) == LPA_10FULL;
		if (duplex != sdc.full_duplex) {
			sdc.full_duplex = duplex;
			if (duplex)
				sdc.regs.write16(MAC_CTRL0, sdc.regs.read16(MAC_CTRL0) | MAC_DUPLEX);
		}
	}
	if (sdc.full_duplex) {
		sdc.regs.write16(MULTICAST + 6, sdc.regs.read16(MULTICAST + 6) | MCAST_FLOW);
		sdc.regs.write16(MAC_CTRL0, sdc.regs.read16(MAC_CTRL0) | MAC_FLOW);
	}
	printf("%dMbps, %s-Duplex\n", int(sdc.speed), sdc.full_duplex ? "Full" : "Half");
}

// Returns 1 once the card is running and 0 if it cannot be used. The port check comes first
// because the address is cut to 16 bits below.
static int sundance_probe(legacy_nic* nic, pci_device* pci) {
	if (!pci->ioaddr || pci->ioaddr > 0xffff)
		return 0;
	// Descriptors and buffers are handed to the chip by 32-bit address.
	if (virt_to_bus(&sundance_bufs + 1) > 0xffffffffull)
		return 0;
	sdc = {};
	sdc.name = pci->id ? pci->id->name : "sundance";
	sdc.regs = io_window::port(static_cast<uint16_t>(pci->ioaddr), SUNDANCE_IO_LEN);
	sdc.node_addr = nic->node_addr;
	printf(" sundance: Found %s Vendor=0x%hX Device=0x%hX\n", sdc.name, pci->vendor, pci->device);

	for (unsigned i = 0; i < 3; i++) {
		uint16_t w = eeprom_read(uint16_t(EE_ADDR_WORD + i));
		nic->node_addr[2 * i] = static_cast<uint8_t>(w);
		nic->node_addr[2 * i + 1] = static_cast<uint8_t>(w >> 8);
	}

	adjust_pci_device(pci);
	sdc.rx_buf_size = RX_BUF_SIZE;
	// These values must be in place before scan_phys: address 1 is its fallback, and a preamble
	// count of 1 makes the scan send preambles.
	sdc.phys[0] = 1;
	sdc.preamble = 1;
	// If the read below stored nothing, 0xff would count as a later revision in the 0x14 test.
	sdc.revision = 0xff;
	pci_read_config_byte(pci, PCI_REVISION, &sdc.revision);

	scan_phys();
	choose_media();
	sdc.flags |= FLAG_PROBED;

	// The strap applies only if no mode was forced by `media`, so an explicit choice wins. It is
	// then treated as forced too, and the PHY is written below with 0x2000 | 0x0100 = 0x2100.
	if ((sdc.regs.read32(ASIC_CTRL) & ASIC_SPEED_FORCE) && (sdc.flags & FLAG_AUTONEG)) {
		sdc.full_duplex = true;
		sdc.speed = 100;
		sdc.flags &= uint8_t(~FLAG_AUTONEG);
	}
	if (!(sdc.flags & FLAG_AUTONEG)) {
		uint16_t bmcr =
			uint16_t((sdc.speed == 100 ? BMCR_SPEED100 : 0) | (sdc.full_duplex ? BMCR_FULLDPLX : 0));
		sundance_mdio_write(sdc.phy_addr, MII_BMCR, bmcr);
		printf("Override speed=%d, %s duplex\n", int(sdc.speed), sdc.full_duplex ? "Full" : "Half");
	}

	sdc.regs.write16(ASIC_CTRL_HI, ASIC_RESET_ALL);
	// Waits about 1.1 ms at most, then carries on even if the busy bit is still set. Ring address,
	// station address and filters are programmed after this point so that the reset cannot undo
	// them.
	for (unsigned i = 0; i < RESET_POLLS; i++) {
		if (!(sdc.regs.read32(ASIC_CTRL) & ASIC_RESET_BUSY))
			break;
		udelay(RESET_POLL_US);
	}

	init_rings();
	// Undoes the byte split made when the EEPROM was read: bytes 0x11, 0x22 become the word
	// 0x2211.
	for (unsigned i = 0; i < 3; i++)
		sdc.regs.write16(uint16_t(STATION_ADDR + 2 * i),
				 uint16_t(nic->node_addr[2 * i] | nic->node_addr[2 * i + 1] << 8));
	// Gives 1514 + 14 = 1528, still inside a 1536-byte buffer. Frames of 1515 to 1528 bytes are
	// refused later by sundance_rx_length.
	sdc.regs.write16(MAX_FRAME, uint16_t(sdc.rx_buf_size + ETH_HLEN));
	// Sets all 64 hash bits, so the hash turns no multicast address away and the driver need not
	// compute one.
	for (unsigned i = 0; i < 4; i++)
		sdc.regs.write16(uint16_t(MULTICAST + 2 * i), 0xffff);
	sdc.regs.write8(RX_MODE, RX_MODE_ACCEPT);
	sdc.regs.write16(TX_THRESHOLD, 0);
	sdc.regs.write8(RX_POLL_PERIOD, 100);
	if (sdc.revision >= 0x14)
		sdc.regs.write8(DEBUG_CTRL, 1);
	// Comes after the ring, address and filters, since the chip may write into the receive buffers
	// from here on.
	sdc.regs.write16(MAC_CTRL1, MAC1_START);

	settle_link();

	nic->nic_op = &sundance_operations;
	nic->irqno = pci->irq;
	nic->ioaddr = static_cast<uint32_t>(sdc.regs.base());
	return 1;
}

// Masks interrupts, then stops the MAC. There is nothing to free, as descriptors and buffers are
// static.
static void sundance_disable(legacy_nic*, pci_device*) {
	sdc.regs.write16(INT_ENABLE, 0);
	sdc.regs.write16(MAC_CTRL1, MAC1_DISABLE);
}

static void* sundance_get_drvdata(pci_device* pci) { return pci_get_drvdata(pci); }

static constexpr const legacy_driver* sundance_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, sundance_get_drvdata, sundance_probe, sundance_disable>;

static int sundance_pci_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, sundance_legacy); }
static void sundance_pci_remove(pci_device* pci) { legacy_remove(pci, sundance_legacy); }

// Fields are name, vendor, device and driver data. The probe takes the matched entry's name for
// its messages.
static const pci_device_id sundance_nics[] = {
	{"sundance", 0x13f0, 0x0201, 0},
	{"dfe530txs", 0x1186, 0x1002, 0},
	{"ip100a", 0x13f0, 0x0200, 0},
};

PCI_DRIVER(PCI_ORDER_SUNDANCE)
sundance_driver = {
	.ids = sundance_nics,
	.id_count = TARN_ARRAY_SIZE(sundance_nics),
	.probe = sundance_pci_probe,
	.remove = sundance_pci_remove,
};

} // namespace tarn
