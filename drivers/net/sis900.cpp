/*
 * Drives the SiS 900 family of Ethernet chips through port I/O and polling, behind the legacy_nic
 * interface. The probe finds the station address by a route that depends on the chip revision,
 * scans the MII bus for a PHY listed in a table, then resets and programs the chip and installs
 * the operations. Transmit builds one frame in a fixed buffer and waits for the chip to finish it;
 * poll walks a four-entry receive ring. All of them share one static state record and one static
 * DMA area, so the code serves a single controller at a time.
 */
#include "drivers/net/sis900.h"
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

constexpr uint16_t CR = 0x00, CFG = 0x04, MEAR = 0x08, ISR = 0x10, IER = 0x14, IMR = 0x18, TXDP = 0x20, TXCFG = 0x24,
		   RXDP = 0x30, RXCFG = 0x34, RFCR = 0x48, RFDR = 0x4c;
// The window has to reach past the last register used: RFDR at 0x4c plus four bytes gives 0x50.
constexpr uint32_t SIS900_IO_LEN = 0x50;

constexpr uint32_t CR_TX_ENABLE = 0x1, CR_TX_DISABLE = 0x2, CR_RX_ENABLE = 0x4, CR_RX_DISABLE = 0x8;
constexpr uint32_t CR_RESET = 0x100 | 0x20 | 0x10; // controller, transmitter and receiver
constexpr uint32_t CR_ACCESS_MODE = 0x200, CR_RELOAD = 0x400;

constexpr uint32_t CFG_DEFAULT = 0x8, CFG_NEW = 0x408;
constexpr uint32_t CFG_EDB_MASTER = 1u << 13;

// MEAR: the EEPROM's lines, the MII's, and the EEPROM sharing handshake.
constexpr uint32_t EEDI = 0x1, EEDO = 0x2, EECLK = 0x4, EECS = 0x8;
constexpr uint32_t MDIO = 0x10, MDDIR = 0x20, MDC = 0x40;
constexpr uint32_t EE_GNT = 0x100, EE_DONE = 0x200, EE_REQ = 0x400;
constexpr uint32_t EE_READ_CMD = 0x180; // start, read, six address bits follow
// One start bit, two opcode bits and six address bits. Reading word 8 sends 0x188, which is 110
// followed by 001000.
constexpr unsigned EE_CMD_BITS = 9;
// Start bits 01 and read opcode 10 at the top of a 16-bit command. The PHY address goes in from
// bit 7 and the register from bit 2, so PHY 1 register 2 is 0x6088.
constexpr uint32_t MII_READ_CMD = 0x6000;
constexpr unsigned EE_MAC_WORD = 8;
constexpr unsigned long EE_GRANT_WAIT_US = 2000;

constexpr uint32_t ISR_RESET_DONE = (1u << 24) | (1u << 25);
constexpr unsigned RESET_POLLS = 1000;
constexpr uint32_t IER_ENABLED = 0x10725;

// RFCR both switches the filter on and selects, from bit 16 up, which filter word RFDR reaches.
constexpr uint32_t RFCR_ENABLE = 0x80000000, RFCR_SELECT_SHIFT = 16;
constexpr uint32_t RFCR_ACCEPT = 0xe0000000; // enabled, all broadcast, all multicast
constexpr unsigned RFCR_HASH_WORD = 4;

constexpr uint32_t TXCFG_BASE = 0x10001000, TXCFG_EDB = 0x10501000;
constexpr uint32_t RXCFG_EDB = 0x500000;
constexpr uint32_t RXCFG_10 = 0x30, TXCFG_10 = 0x10, RXCFG_100 = 0x20, TXCFG_100 = 0x30;
constexpr uint32_t TXCFG_FULL = 0xc0000000, RXCFG_FULL = 0x10000000;

constexpr uint8_t REV_NO_MAC = 0x81, REV_RELOAD_FIRST = 0x82, REV_RELOAD_LAST = 0x90, REV_ACCESS_MODE = 0x84,
		  REV_ALTERNATE = 0x91, REV_HASH16 = 0x90, REV_3 = 0x03, REV_CFG_NEW = 0x8f;

// ---- descriptors ------------------------------------------------------------------------

// Little-endian, as is every target.
struct sis900_desc {
	uint32_t link;
	// Ownership, status and length share this word, so one 32-bit store hands a descriptor over
	// whole.
	uint32_t cmdsts;
	uint32_t bufptr;
};
static_assert(sizeof(sis900_desc) == 12);

// The sense differs by direction. On transmit, set means the chip still has the frame; on receive,
// set means the chip has filled the buffer and the driver may read it.
constexpr uint32_t OWN = 1u << 31;
constexpr uint32_t DSIZE = 0xfff;
constexpr uint32_t RX_CORRUPT = 0x067c0000;
constexpr uint32_t TX_ERRORS = 0x06200000;
constexpr uint32_t BUF_LEN = 1536;
// The buffer size, 1536, with OWN clear: an empty receive descriptor ready for the chip.
constexpr uint32_t RX_ARMED = 0x600;
constexpr uint32_t CRC_LEN = 4;
constexpr unsigned RX_RING = 4;
constexpr unsigned long TX_WAIT = 4 * TICKS_PER_SEC;

// No error object of its own: a drop is counted by the wrapper under its own.
constexpr int SIS900_EINVAL = make_error(EINVAL, LEGACY_OBJECT);

// Everything the chip reads or writes by bus address. It is static because the chip keeps using
// these addresses after the functions that set them have returned.
struct sis900_dma {
	sis900_desc txd;
	sis900_desc rxd[RX_RING];
	uint8_t txb[BUF_LEN];
	uint8_t rxb[RX_RING][BUF_LEN];
};
alignas(16) static sis900_dma sis900_bufs;

// Gives other code the address and full size of the area, which is otherwise local here. The
// length pointer is written unconditionally and must not be null.
const void* sis900_dma_area(size_t* len) {
	*len = sizeof(sis900_bufs);
	return &sis900_bufs;
}

// ---- state and transceivers -----------------------------------------------------------------

constexpr int HALF_DUPLEX = 1, FULL_DUPLEX = 2;
constexpr int SPEED_1 = 1, SPEED_10 = 10, SPEED_100 = 100;

// One supported PHY. The scan masks the low four bits of the second identifier before comparing,
// so phy_id1 must end in a zero digit or the entry can never match.
struct mii_chip_info {
	const char* name;
	uint16_t phy_id0, phy_id1;
	// May leave speed and duplex untouched, so the caller must set both beforehand.
	void (*read_mode)(legacy_nic* nic, int phy_addr, int* speed, int* duplex);
};

// Cleared at the start of each probe; regs, revision, mii and cur_phy must be filled in before
// sis900_init runs.
static struct sis900_state {
	io_window regs;
	uint8_t revision;
	const mii_chip_info* mii;
	int cur_phy;
	// The next receive descriptor to look at, from 0 to RX_RING - 1. It must follow the chip's own
	// order round the ring.
	unsigned cur_rx;
} sis;

// The cast drops high bits; the probe refuses to run if the DMA area reaches beyond 32 bits, so
// nothing is lost.
static uint32_t bus32(const void* p) { return static_cast<uint32_t>(virt_to_bus(p)); }
static void reg_set(uint16_t reg, uint32_t bits) { sis.regs.write32(reg, sis.regs.read32(reg) | bits); }

// ---- EEPROM and MII on MEAR ----------------------------------------------------------------

// Each write is followed by a read, which paces the lines.
static void mear_put(uint32_t lines) {
	sis.regs.write32(MEAR, lines);
	sis.regs.read32(MEAR);
}

// Clocks the command out and 16 data bits in, highest bit first, with chip select held up
// throughout.
static uint16_t sis900_read_eeprom(unsigned location) {
	mear_put(0);
	mear_put(EECS);
	uint32_t cmd = EE_READ_CMD | location;
	// Each bit is set up with the clock low and held while the clock rises, so the EEPROM samples
	// a settled line.
	for (unsigned i = EE_CMD_BITS; i-- > 0;) {
		uint32_t bit = (cmd >> i) & 1 ? EEDI : 0;
		mear_put(EECS | bit);
		mear_put(EECS | bit | EECLK);
	}
	mear_put(EECS);
	uint16_t value = 0;
	for (int i = 0; i < 16; i++) {
		mear_put(EECS);
		mear_put(EECS | EECLK);
		value = static_cast<uint16_t>(value << 1 | ((sis.regs.read32(MEAR) & EEDO) ? 1 : 0));
	}
	// Dropping chip select ends the command, so that the next read starts afresh.
	mear_put(0);
	return value;
}

// Bit-bangs one MII management read: preamble, command, then 16 data bits with the highest first.
static uint16_t sis900_mdio_read(int phy, int reg) {
	// A run of ones brings the PHY into step before the start bits; the standard asks for at least
	// 32.
	for (int i = 0; i < 33; i++) {
		mear_put(MDDIR | MDIO);
		mear_put(MDDIR | MDIO | MDC);
	}
	uint32_t cmd = MII_READ_CMD | uint32_t(phy & 0x1f) << 7 | uint32_t(reg & 0x1f) << 2;
	for (int i = 15; i >= 0; i--) {
		// MDDIR stays set for zeros as well as ones, because the host drives the line during the
		// command.
		uint32_t v = (cmd >> i) & 1 ? MDDIR | MDIO : MDDIR;
		mear_put(v);
		mear_put(v | MDC);
	}
	uint16_t value = 0;
	for (int i = 0; i < 16; i++) {
		// Writing zero clears MDDIR and releases the line to the PHY. The bit is sampled while the
		// clock is low, before the next rise.
		mear_put(0);
		value = static_cast<uint16_t>(value << 1 | ((sis.regs.read32(MEAR) & MDIO) ? 1 : 0));
		mear_put(MDC);
	}
	mear_put(0);
	return value;
}

// ---- link modes -----------------------------------------------------------------------------

static const char* speed_name(int speed) { return speed == SPEED_100 ? "100mbps" : "10mbps"; }
static const char* duplex_name(int duplex) { return duplex == FULL_DUPLEX ? "full" : "half"; }

static void sis900_read_mode(legacy_nic*, int phy, int* speed, int* duplex) {
	uint16_t s = 0;
	// Only the third read is kept, so older latched status does not decide the mode.
	for (int i = 0; i < 3; i++)
		s = sis900_mdio_read(phy, 0x12);
	*speed = (s & 0x180) ? SPEED_100 : SPEED_10;
	*duplex = (s & 0x140) ? FULL_DUPLEX : HALF_DUPLEX;
	if (sis900_mdio_read(phy, 2) == 0x0000 && (sis900_mdio_read(phy, 3) & 0xfff0) == 0x8200) {
		if (sis900_mdio_read(phy, 0) & 0x100)
			*duplex = FULL_DUPLEX;
		if (sis900_mdio_read(phy, 0x19) & 0x1)
			*speed = SPEED_100;
	}
	// Here a set bit means the link is down, the reverse of the other readers. It affects only the
	// message; speed and duplex are already stored.
	if (s & 0x4000)
		printf("sis900_read_mode: Media Link Off\n");
	else
		printf("sis900_read_mode: Media Link On %s %s-duplex \n", speed_name(*speed), duplex_name(*duplex));
}

static void amd79c901_read_mode(legacy_nic*, int phy, int* speed, int* duplex) {
	// The link bit in the MII status register latches low, so the first read clears an old drop
	// and the second gives the present state.
	sis900_mdio_read(phy, 1);
	uint16_t s = sis900_mdio_read(phy, 1);
	// Bit 3 is the auto-negotiation ability. A PHY without it is treated as the 1 Mb/s half-duplex
	// type.
	if (s & 0x8) {
		sis900_mdio_read(phy, 0x18);
		uint16_t a = sis900_mdio_read(phy, 0x18);
		*speed = (a & 0x1) ? SPEED_100 : SPEED_10;
		*duplex = (a & 0x4) ? FULL_DUPLEX : HALF_DUPLEX;
		if (a & 0x8)
			printf("amd79c901_read_mode: Media Link On %s %s-duplex \n", speed_name(*speed),
			       duplex_name(*duplex));
		else
			printf("amd79c901_read_mode: Media Link Off\n");
	} else {
		*speed = SPEED_1;
		*duplex = HALF_DUPLEX;
		if (s & 0x4)
			printf("amd79c901_read_mode:Media Link On 1mbps half-duplex \n");
		else
			printf("amd79c901_read_mode: Media Link Off\n");
	}
}

// Takes all from one register, read twice to keep the second value: bit 15 is speed, bit 14
// duplex, bit 0 link. So 0xc001 means 100 Mb/s full duplex with the link up.
static void ics1893_read_mode(legacy_nic*, int phy, int* speed, int* duplex) {
	sis900_mdio_read(phy, 0x11);
	uint16_t s = sis900_mdio_read(phy, 0x11);
	*speed = (s & 0x8000) ? SPEED_100 : SPEED_10;
	*duplex = (s & 0x4000) ? FULL_DUPLEX : HALF_DUPLEX;
	if (s & 0x1)
		printf("ics1893_read_mode: Media Link On %s %s-duplex \n", speed_name(*speed), duplex_name(*duplex));
	else
		printf("ics1893_read_mode: Media Link Off\n");
}

// The status register's ability bits, best first; none leaves speed and duplex as given.
static uint16_t status_mode(int phy, int* speed, int* duplex) {
	// The order of the tests sets the preference: 0x1800 offers 10 Mb/s in both duplexes and
	// yields full. The whole register is returned so that callers can test the link bit, 0x4.
	uint16_t s = sis900_mdio_read(phy, 1);
	if (s & 0x4000)
		*speed = SPEED_100, *duplex = FULL_DUPLEX;
	else if (s & 0x2000)
		*speed = SPEED_100, *duplex = HALF_DUPLEX;
	else if (s & 0x1000)
		*speed = SPEED_10, *duplex = FULL_DUPLEX;
	else if (s & 0x0800)
		*speed = SPEED_10, *duplex = HALF_DUPLEX;
	return s;
}

static void rtl8201_read_mode(legacy_nic*, int phy, int* speed, int* duplex) {
	if (status_mode(phy, speed, duplex) & 0x4)
		printf("rtl8201_read_mode: Media Link On %s %s-duplex \n", speed_name(*speed), duplex_name(*duplex));
	else
		printf("rtl8201_read_config_mode: Media Link Off\n");
}

static void vt6103_read_mode(legacy_nic*, int phy, int* speed, int* duplex) {
	if (status_mode(phy, speed, duplex) & 0x4)
		printf("vt6103_read_mode: Media Link On %s %s-duplex \n", speed_name(*speed), duplex_name(*duplex));
	else
		printf("vt6103_read_config_mode: Media Link Off\n");
}

// The scan stops at the first zero phy_id1, so the empty last row must stay and no real entry may
// have zero there.
static const mii_chip_info mii_chip_table[] = {
	{"SiS 900 Internal MII PHY", 0x001d, 0x8000, sis900_read_mode},
	{"SiS 7014 Physical Layer Solution", 0x0016, 0xf830, sis900_read_mode},
	{"SiS 900 on Foxconn 661 7MI", 0x0143, 0xbc70, sis900_read_mode},
	{"AMD 79C901 10BASE-T PHY", 0x0000, 0x6b70, amd79c901_read_mode},
	{"AMD 79C901 HomePNA PHY", 0x0000, 0x6b90, amd79c901_read_mode},
	{"ICS 1893 Integrated PHYceiver", 0x0015, 0xf440, ics1893_read_mode},
	{"RTL 8201 10/100Mbps Phyceiver", 0x0000, 0x8200, rtl8201_read_mode},
	{"VIA 6103 10/100Mbps Phyceiver", 0x0101, 0x8f20, vt6103_read_mode},
	{nullptr, 0, 0, nullptr},
};

// ---- initialisation -------------------------------------------------------------------------

// Writes `count` filter words from `bytes` (all ones without) from filter word `first` on.
static void filter_write(unsigned first, unsigned count, const uint8_t* bytes) {
	// Selecting a word overwrites all of RFCR, including the enable bit, so the caller must write
	// RFCR again afterwards. Bytes go in low first: 0x00, 0x11 becomes 0x1100. The array must hold
	// twice `count` bytes.
	for (unsigned i = 0; i < count; i++) {
		sis.regs.write32(RFCR, (first + i) << RFCR_SELECT_SHIFT);
		uint16_t w = bytes ? static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8) : 0xffff;
		sis.regs.write32(RFDR, w);
	}
}

// Resets the chip and rebuilds the rings, leaving the receiver running. It is called by both probe
// and disable, so it must work from whatever state the chip is in.
static void sis900_init(legacy_nic* nic) {
	sis900_dma* b = &sis900_bufs;
	sis.regs.write32(IMR, 0);
	sis.regs.write32(IER, 0);
	sis.regs.write32(RFCR, 0);
	reg_set(CR, CR_RESET);
	// Bits are gathered over successive reads, so the two completion bits need not appear
	// together. After RESET_POLLS reads the setup goes on regardless.
	uint32_t seen = 0;
	for (unsigned i = 0; i < RESET_POLLS && (seen & ISR_RESET_DONE) != ISR_RESET_DONE; i++)
		seen |= sis.regs.read32(ISR);

	// Revision 3 and those above 0x8f take the newer value: 0x90 gets 0x408, 0x84 gets 0x8.
	sis.regs.write32(CFG, sis.revision == REV_3 || sis.revision > REV_CFG_NEW ? CFG_NEW : CFG_DEFAULT);

	// The filter is off while words 0 to 2 take the station address, and is enabled again once
	// they are complete.
	uint32_t saved = sis.regs.read32(RFCR);
	sis.regs.write32(RFCR, saved & ~RFCR_ENABLE);
	filter_write(0, 3, nic->node_addr);
	sis.regs.write32(RFCR, saved | RFCR_ENABLE);

	b->txd = sis900_desc{.link = 0, .cmdsts = 0, .bufptr = bus32(b->txb)};
	sis.regs.write32(TXDP, bus32(&b->txd));
	// Each entry links to the next and the last wraps to the first: (3 + 1) % 4 is 0.
	for (unsigned i = 0; i < RX_RING; i++)
		b->rxd[i] = sis900_desc{
			.link = bus32(&b->rxd[(i + 1) % RX_RING]),
			.cmdsts = RX_ARMED,
			.bufptr = bus32(b->rxb[i]),
		};
	sis.cur_rx = 0;
	// The descriptors must be in memory before the chip learns where the ring starts.
	wmb();
	sis.regs.write32(RXDP, bus32(&b->rxd[0]));

	// Sets every hash bit, 256 bits on the two revisions with 16 words and 128 on the others.
	filter_write(RFCR_HASH_WORD, sis.revision == REV_HASH16 || sis.revision == REV_3 ? 16 : 8, nullptr);
	sis.regs.write32(RFCR, RFCR_ACCEPT);

	// A PHY that reports no mode leaves 10 Mb/s half duplex.
	int speed = SPEED_10, duplex = HALF_DUPLEX;
	sis.mii->read_mode(nic, sis.cur_phy, &speed, &duplex);
	// This configuration bit selects different base values for both directions; speed and duplex
	// bits are then added.
	bool edb = sis.regs.read32(CFG) & CFG_EDB_MASTER;
	uint32_t tx = edb ? TXCFG_EDB : TXCFG_BASE;
	uint32_t rx = edb ? RXCFG_EDB : 0;
	if (speed == SPEED_1 || speed == SPEED_10) {
		rx |= RXCFG_10;
		tx |= TXCFG_10;
	} else {
		rx |= RXCFG_100;
		tx |= TXCFG_100;
	}
	if (duplex == FULL_DUPLEX) {
		tx |= TXCFG_FULL;
		rx |= RXCFG_FULL;
	}
	sis.regs.write32(TXCFG, tx);
	sis.regs.write32(RXCFG, rx);
	// The receiver starts last, once ring, filter and modes are set. The transmitter stays off
	// until a frame is sent.
	reg_set(CR, CR_RX_ENABLE);
}

// ---- transmit and receive ---------------------------------------------------------------------

static void sis900_transmit(legacy_nic* nic, const uint8_t* dest, unsigned int type, unsigned int size,
			    const uint8_t* data) {
	// Sends synchronously: the single descriptor and buffer are free for reuse only because this
	// waits for the chip. An oversized payload is dropped without a message.
	sis900_dma* b = &sis900_bufs;
	// Never send a cut frame.
	if (size > ETH_FRAME_LEN - ETH_HLEN)
		return;
	// The transmitter is stopped and pointed back at the descriptor before the frame is rebuilt.
	reg_set(CR, CR_TX_DISABLE);
	sis.regs.write32(TXDP, bus32(&b->txd));
	memcpy(b->txb, dest, ETH_ALEN);
	memcpy(b->txb + ETH_ALEN, nic->node_addr, ETH_ALEN);
	// The type goes out high byte first, so 0x0800 becomes 08 00.
	b->txb[12] = static_cast<uint8_t>(type >> 8);
	b->txb[13] = static_cast<uint8_t>(type);
	memcpy(b->txb + ETH_HLEN, data, size);
	uint32_t len = (size + ETH_HLEN) & DSIZE;
	// Short frames are padded to the Ethernet minimum. A 28-byte ARP body plus the header is 42
	// bytes, so 18 zeros follow and no bytes of an earlier frame are sent.
	if (len < ETH_ZLEN) {
		memset(b->txb + len, 0, ETH_ZLEN - len);
		len = ETH_ZLEN;
	}
	b->txd.bufptr = bus32(b->txb);
	// The frame and its address must be visible before OWN is, or the chip could send stale data.
	wmb();
	b->txd.cmdsts = len | OWN;
	reg_set(CR, CR_TX_ENABLE);

	unsigned long start = currticks();
	uint32_t status;
	// The volatile read makes the loop fetch the word again each time, since the chip clears OWN
	// behind the compiler's back.
	while ((status = *static_cast<volatile uint32_t*>(&b->txd.cmdsts)) & OWN) {
		// Unsigned subtraction keeps the elapsed time right even if the tick counter wraps.
		if (currticks() - start >= TX_WAIT) {
			printf("sis900_transmit: TX Timeout! Tx status %X.\n", status);
			break;
		}
		cpu_pause();
	}
	if (status & TX_ERRORS)
		printf("sis900_transmit: Transmit error, Tx status %X.\n", status);
	sis.regs.write32(IER, 0);
}

// Returns 1 when a frame is waiting or was copied, and 0 when there is none or it was dropped.
// With `retrieve` zero it only looks, leaving the descriptor for a later call.
static int sis900_poll(legacy_nic* nic, int retrieve) {
	sis900_desc* d = &sis900_bufs.rxd[sis.cur_rx];
	sis.regs.read32(ISR);
	uint32_t status = *static_cast<volatile uint32_t*>(&d->cmdsts);
	if (!(status & OWN))
		return 0;
	if (!retrieve)
		return 1;
	// Keeps reads of the buffer from being done ahead of the status word that says it is full.
	rmb();
	int got = 0;
	// The size counts the CRC; only a frame that fits the wrapper's buffer is copied.
	uint32_t field = status & DSIZE;
	// Guards the subtraction: a field of 64 gives 60, while 3 gives 0 instead of wrapping and is
	// then rejected as too short.
	uint32_t len = field >= CRC_LEN ? field - CRC_LEN : 0;
	if (status & RX_CORRUPT) {
		printf("sis900_poll: Corrupted packet received, buffer status = %X\n", status);
	} else if (len < ETH_HLEN || len > ETH_FRAME_LEN) {
		nic->rx_error = SIS900_EINVAL;
	} else {
		memcpy(nic->packet, sis900_bufs.rxb[sis.cur_rx], len);
		nic->packetlen = len;
		got = 1;
	}
	// Reached for good, corrupt and badly sized frames alike, so a dropped frame still gives its
	// slot back.
	d->bufptr = bus32(sis900_bufs.rxb[sis.cur_rx]);
	// The buffer address must be in place before the store that returns the descriptor to the
	// chip.
	wmb();
	d->cmdsts = RX_ARMED;
	sis.cur_rx = (sis.cur_rx + 1) % RX_RING;
	// Enables the receiver again in case it went idle for want of a free descriptor.
	reg_set(CR, CR_RX_ENABLE);
	return got;
}

// Any action other than enable or disable leaves the register unchanged.
static void sis900_irq(legacy_nic*, int action) {
	if (action == LEGACY_IRQ_DISABLE)
		sis.regs.write32(IER, 0);
	else if (action == LEGACY_IRQ_ENABLE)
		sis.regs.write32(IER, IER_ENABLED);
}

static const legacy_nic_operations sis900_operations = {
	.connect = legacy_dummy_connect,
	.poll = sis900_poll,
	.transmit = sis900_transmit,
	.irq = sis900_irq,
};

// ---- probe --------------------------------------------------------------------------------------

static void mac_from_words(uint8_t* mac, const uint16_t* words) {
	// Unpacks low byte first, the reverse of filter_write: 0x1100 gives 00 then 11.
	for (unsigned i = 0; i < 3; i++) {
		mac[2 * i] = static_cast<uint8_t>(words[i]);
		mac[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
	}
}

static void mac_from_eeprom(uint8_t* mac) {
	uint16_t words[3];
	for (unsigned i = 0; i < 3; i++)
		words[i] = sis900_read_eeprom(EE_MAC_WORD + i);
	mac_from_words(mac, words);
}

// The address the chip reloads into its receive filter.
static bool mac_from_filter(uint8_t* mac) {
	uint32_t saved = sis.regs.read32(RFCR);
	sis.regs.write32(CR, saved | CR_RELOAD);
	sis.regs.write32(CR, 0);
	sis.regs.write32(RFCR, saved & ~RFCR_ENABLE);
	uint16_t words[3];
	// Each selection overwrites RFCR, which is why its earlier value is saved and written back
	// after the loop.
	for (unsigned i = 0; i < 3; i++) {
		sis.regs.write32(RFCR, i << RFCR_SELECT_SHIFT);
		words[i] = static_cast<uint16_t>(sis.regs.read32(RFDR));
	}
	sis.regs.write32(RFCR, saved | RFCR_ENABLE);
	mac_from_words(mac, words);
	return true;
}

// The EEPROM is shared with another function: ask for it, and give it back.
static bool mac_from_shared_eeprom(uint8_t* mac) {
	printf("Alternate function\n");
	sis.regs.write32(MEAR, EE_REQ);
	bool granted = false;
	// Asks up to 2000 times, a microsecond apart, for about two milliseconds in all.
	for (unsigned long i = 0; i < EE_GRANT_WAIT_US && !granted; i++) {
		granted = sis.regs.read32(MEAR) & EE_GNT;
		if (!granted)
			udelay(1);
	}
	if (granted)
		mac_from_eeprom(mac);
	// Written whether or not the grant came, so a request that timed out does not stay pending.
	sis.regs.write32(MEAR, EE_DONE);
	return granted;
}

// Picks the source by revision: 0x81 has none, 0x82 to 0x90 use the filter, 0x91 the shared
// EEPROM, and all others their own EEPROM. False means `mac` was not filled in.
static bool sis900_get_mac(uint8_t* mac) {
	if (sis.revision == REV_NO_MAC)
		return false;
	if (sis.revision >= REV_RELOAD_FIRST && sis.revision <= REV_RELOAD_LAST)
		return mac_from_filter(mac);
	if (sis.revision == REV_ALTERNATE)
		return mac_from_shared_eeprom(mac);
	// Word 0 serves as a presence check: all zeros or all ones is taken as no usable EEPROM.
	uint16_t signature = sis900_read_eeprom(0);
	if (signature == 0 || signature == 0xffff) {
		printf("sis900_probe: Error EERPOM read %hX\n", signature);
		return false;
	}
	mac_from_eeprom(mac);
	return true;
}

// Returns 1 if the device was taken and 0 if not. Port addresses are 16 bits wide, so a missing or
// larger base is refused before any hardware access.
static int sis900_probe(legacy_nic* nic, pci_device* pci) {
	if (!pci->ioaddr || pci->ioaddr > 0xffff)
		return 0;
	// Descriptors and buffers are handed to the chip by 32-bit address.
	if (virt_to_bus(&sis900_bufs + 1) > 0xffffffffull)
		return 0;
	sis = {};
	nic->irqno = 0;
	nic->ioaddr = static_cast<uint32_t>(pci->ioaddr);
	sis.regs = io_window::port(static_cast<uint16_t>(pci->ioaddr), SIS900_IO_LEN);

	pci_write_config_dword(pci, 0x40, 0); // wake the chip
	adjust_pci_device(pci);
	// The revision has to be known first, as it decides how the address is read and how the chip
	// is set up.
	pci_read_config_byte(pci, PCI_REVISION, &sis.revision);

	if (!sis900_get_mac(nic->node_addr)) {
		printf("sis900_probe: Error MAC address not found\n");
		return 0;
	}
	// Done after the address is read: revision 0x84 takes the filter route, which writes zero to
	// CR and would undo this bit.
	if (sis.revision == REV_ACCESS_MODE)
		reg_set(CR, CR_ACCESS_MODE);

	int found = -1;
	// The break leaves only the table search, so all 32 addresses are tried and the last match is
	// the one used.
	for (int addr = 0; addr < 32; addr++) {
		uint16_t status = sis900_mdio_read(addr, 1);
		if (status == 0 || status == 0xffff)
			continue;
		// The low four bits hold the PHY's revision and are masked off, so 0x8201 matches the
		// entry 0x8200.
		uint16_t id0 = sis900_mdio_read(addr, 2), id1 = sis900_mdio_read(addr, 3) & 0xfff0;
		for (const mii_chip_info* m = mii_chip_table; m->phy_id1; m++) {
			if (m->phy_id0 == id0 && m->phy_id1 == id1) {
				printf("sis900_probe: %s transceiver found at address %d.\n", m->name, addr);
				sis.mii = m;
				found = addr;
				break;
			}
		}
	}
	if (found < 0) {
		printf("sis900_probe: No MII transceivers found!\n");
		return 0;
	}
	sis.cur_phy = found;
	printf("sis900_probe: Using %s as default\n", sis.mii->name);
	sis900_init(nic);
	nic->nic_op = &sis900_operations;
	return 1;
}

// The init resets the chip but ends by enabling the receiver, so the writes that stop everything
// must follow it.
static void sis900_disable(legacy_nic* nic, pci_device*) {
	sis900_init(nic);
	sis.regs.write32(IER, 0);
	sis.regs.write32(IMR, 0);
	reg_set(CR, CR_RX_DISABLE | CR_TX_DISABLE);
}

static void* sis900_get_drvdata(pci_device* pci) { return pci_get_drvdata(pci); }

// Binds probe, disable and the driver-data accessors into one legacy driver, used by both PCI
// entry points below.
static constexpr const legacy_driver* sis900_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, sis900_get_drvdata, sis900_probe, sis900_disable>;

static int sis900_pci_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, sis900_legacy); }
static void sis900_pci_remove(pci_device* pci) { legacy_remove(pci, sis900_legacy); }

// Both devices run through the same code; differences are settled by revision and PHY, not by
// device ID.
static const pci_device_id sis900_nics[] = {
	{"sis900", 0x1039, 0x0900, 0},
	{"sis7016", 0x1039, 0x7016, 0},
};

PCI_DRIVER(PCI_ORDER_SIS900)
sis900_driver = {
	.ids = sis900_nics,
	.id_count = TARN_ARRAY_SIZE(sis900_nics),
	.probe = sis900_pci_probe,
	.remove = sis900_pci_remove,
};

} // namespace tarn
