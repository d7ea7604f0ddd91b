/*
 * Runs the same chip family as the dm9102 driver, but with 16 transmit buffers and 32 receive
 * slots, so transmit returns without waiting for its frame to leave. The probe fills one static
 * block with the ROM's words and the register values chosen for the chip. It then resets the chip,
 * sets up the PHY, builds the rings, sends the address filter and only then starts both engines.
 * Later calls work from that block, and the owner bit in each descriptor says whether driver or
 * chip may touch it. One board is served at a time.
 */
#include "drivers/net/davicom/dmfe.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "drivers/net/legacy.h"
#include "libc/string.h"
#include "net/if_ether.h"

namespace tarn {

// ---- registers: CRn at 8 * n, 32-bit I/O ports; the DM9132's PHY at 0x80 + 4 * r -------

constexpr uint16_t DCR0 = 0x00;  // bus mode
constexpr uint16_t DCR1 = 0x08;  // transmit poll demand
constexpr uint16_t DCR3 = 0x18;  // receive list base
constexpr uint16_t DCR4 = 0x20;  // transmit list base
constexpr uint16_t DCR5 = 0x28;  // status: causes in bits 0-16, cleared by writing ones
constexpr uint16_t DCR6 = 0x30;  // operation mode
constexpr uint16_t DCR7 = 0x38;  // interrupt mask
constexpr uint16_t DCR9 = 0x48;  // serial ROM and MII management
constexpr uint16_t DCR12 = 0x60; // general-purpose port
constexpr uint16_t DCR15 = 0x78;
constexpr uint16_t DM9132_PHY = 0x80;
constexpr uint32_t DMFE_IO_LEN = 0x80;
// Thirty-two PHY registers, four bytes apart, end the window at 0x100.
constexpr uint32_t DM9132_IO_LEN = DM9132_PHY + 4 * 32;

constexpr uint32_t DCR0_RESET = 0x00000001;
constexpr uint32_t DCR0_DM9132 = 0x00e00000;
constexpr uint32_t DCR5_CAUSES = 0x1ffff;

constexpr uint32_t CR6_RXSC = 1u << 1;       // receive started
constexpr uint32_t CR6_TXSC = 1u << 13;      // transmit started
constexpr uint32_t CR6_PORT_HPNA = 1u << 18; // the external (HomePNA or MII) port
// dmfe_update_cr6 drops these two bits first whenever it changes the mode.
constexpr uint32_t CR6_START_MASK = CR6_RXSC | CR6_TXSC;
constexpr uint32_t CR6_DEFAULT = 0x00080000;
constexpr uint32_t CR6_DM9132 = 0x00084000;
constexpr uint32_t CR6_OLD = 0x00280000;
constexpr uint32_t CR6_RUN = CR6_PORT_HPNA | CR6_TXSC | CR6_RXSC;
constexpr uint32_t CR7_DEFAULT = 0x000180c1;
constexpr uint32_t CR15_DEFAULT = 0x06;
constexpr uint32_t CR15_SETUP_BIT7 = 0x46;
constexpr uint32_t CR15_BYTE40_BIT0 = 0x400, CR15_BYTE40_BITS1_3 = 0x9800;

constexpr uint32_t CR12_RESET_PHY = 0x180, CR12_DM9009_HOLD = 0x80;
constexpr uint32_t TX_POLL_DEMAND = 1;

// CR9: the serial ROM's lines ...
constexpr uint32_t SROM_SELECT = 0x4800, SROM_CS = 0x1, SROM_CLK = 0x2, SROM_DATA_IN_SHIFT = 2, SROM_DATA_OUT = 0x8;
// Shifted left by the six address bits and joined with the word number: word 10 gives 0x18a, nine
// bits in all.
constexpr uint32_t SROM_READ_CMD = 0x6; // 1 1 0, then six address bits
constexpr unsigned SROM_WORDS = 64, SROM_ADDR_BITS = 6;
// ... and the management interface's.
constexpr uint32_t MII_CLK = 1u << 16, MII_DATA_OUT_SHIFT = 17, MII_READ = 1u << 18, MII_DATA_IN = 1u << 19;
constexpr unsigned MII_PREAMBLE = 35;
constexpr unsigned PHY_ADDR = 1;

// Serial ROM bytes.
constexpr unsigned SROM_MAC = 20, SROM_VERSION = 18, SROM_CAPABILITY = 34, SROM_BYTE40 = 40, SROM_BYTE43 = 43,
		   SROM_MEDIA_A = 136, SROM_MEDIA_B = 144;
constexpr uint8_t SROM_V41 = 0x14;

// PHY registers and values.
constexpr unsigned MII_BMCR = 0, MII_PHYSID2 = 3, MII_ADVERTISE = 4, PHY_HPNA_CTRL = 0x10, PHY_HPNA_11 = 0x11,
		   PHY_DM9009_12 = 0x12, PHY_HPNA_18 = 0x18, PHY_HPNA_19 = 0x19, PHY_HPNA_ID = 0x1f;
constexpr uint16_t BMCR_RESET = 0x8000, BMCR_DM9102_FORCE = 0x1800, BMCR_ANEG_RESTART = 0x1200;
// ADV_KEEP is the complement of ADV_ABILITY, so masking with it clears the four speed and duplex
// bits and leaves the rest of the register.
constexpr uint16_t ADV_ABILITY = 0x01e0, ADV_KEEP = 0xfe1f, ADV_DM9009_KEEP = 0x0061;
constexpr uint16_t ADV_10HALF = 0x20, ADV_10FULL = 0x40, ADV_100HALF = 0x80, ADV_100FULL = 0x100;
constexpr uint16_t HPNA_ID_MASK = 0xfff0, HPNA_ID = 0xb900, HPNA_B1 = 0xb901, DM9801_ID = 0x4404;
constexpr uint16_t HPNA_CMD_DEFAULT = 0x8005, HPNA_CMD_FAST = 0x1000;
constexpr uint16_t DM9009_12_CLEAR = 0x1000;

// Media modes.
constexpr uint8_t MEDIA_10HALF = 0, MEDIA_100HALF = 1, MEDIA_10FULL = 4, MEDIA_100FULL = 5;
// Flags, tested by bit, unlike the plain mode numbers above.
constexpr uint8_t MEDIA_AUTO = 0x08, MEDIA_HPNA = 0x10;

// Device ID in the high half and vendor ID in the low half, as the probe assembles chip_id.
constexpr uint32_t DM9132_ID = 0x91321282, DM9102_ID = 0x91021282, DM9009_ID = 0x90091282;
// Whole configuration words: the PCI class code 0x020000, Ethernet, sits above the revision byte.
// Comparing the words compares the revisions as long as the class is the same.
constexpr uint32_t REV_CHIP_TYPE = 0x02000031, REV_NEW = 0x0200002f;
constexpr uint32_t CFG_CHIP_TYPE = 0x50, CFG_CHIP_TYPE_MASK = 0x70000, CFG_CHIP_TYPE_1 = 0x10000;

// ---- descriptors: four 32-bit words, as the 21x4x lays them out -----------------------------

// Little-endian, as is every target.
struct dmfe_desc {
	uint32_t status;
	uint32_t control;
	uint32_t buffer;
	uint32_t next;
};

constexpr uint32_t DESC_OWN = 1u << 31;
// Both bits must be set, meaning that the frame lies in one descriptor.
constexpr uint32_t RX_WHOLE = 0x300; // first and last descriptor
constexpr uint32_t RX_ERROR_SUMMARY = 1u << 15;
constexpr unsigned RX_LEN_SHIFT = 16;
constexpr uint32_t RX_LEN_MASK = 0x3fff;
constexpr uint32_t RX_CTRL = 0x01000600; // chained, 1536 bytes
constexpr uint32_t TX_CTRL_INIT = 0x81000000;
constexpr uint32_t TX_CTRL = 0xe1000000;  // completion interrupt, last, first, chained
constexpr uint32_t TX_SETUP = 0x890000c0; // completion interrupt, setup, chained, 192 bytes
constexpr unsigned SETUP_LEN = 192;
constexpr unsigned TX_DESC = 16, RX_DESC = 32;
constexpr unsigned TX_BUF = 0x600, RX_BUF_STRIDE = 1568; // 1536 of each receive slot are the chip's
constexpr uint32_t CRC_LEN = 4;

// Sixteen frames drain in a few milliseconds at any speed.
constexpr unsigned long TX_SLOT_WAIT = TICKS_PER_SEC;

// No error object of its own: a drop is counted by the wrapper under its own.
constexpr int DMFE_EINVAL = make_error(EINVAL, LEGACY_OBJECT);

// Each descriptor keeps the buffer it was given in rings_setup; sending and receiving change only
// the status and control words.
struct dmfe_dma {
	dmfe_desc tx_ring[TX_DESC];
	dmfe_desc rx_ring[RX_DESC];
	uint8_t txb[TX_DESC * TX_BUF];
	uint8_t rxb[RX_DESC][RX_BUF_STRIDE];
};
alignas(16) static dmfe_dma dmfe_bufs;

const void* dmfe_dma_area(size_t* len) {
	*len = sizeof(dmfe_bufs);
	return &dmfe_bufs;
}

// Module-wide defaults: automatic media, the HomePNA noise floor chosen by the PHY.
constexpr uint8_t DMFE_MEDIA_MODE = MEDIA_AUTO;
constexpr uint16_t DMFE_HPNA_NOISE = 0;

static struct dmfe_board_info {
	io_window regs;
	uint32_t chip_id;
	uint32_t chip_revision;
	// The values meant for the registers. cr6_data stays without start bits until the end of the
	// probe, so earlier mode writes leave the engines stopped.
	uint32_t cr0_data, cr6_data, cr7_data, cr15_data;
	uint16_t HPNA_command, HPNA_timer, NIC_capability, PHY_reg4;
	uint8_t HPNA_present, chip_type, media_mode, op_mode, phy_addr, check_mode;
	// Zero lets hpna_setup pick a value: 8 for one PHY type, 5 for the other.
	uint16_t noise_floor;
	// Points into the wrapper's NIC; filled from the ROM before the setup frame needs it.
	uint8_t* node_addr;
	// The next slot to fill and the next slot to look at. Both start at zero together with the
	// ring bases and wrap at the ring sizes.
	uint8_t tx_index;
	uint8_t rx_index;
	uint16_t srom[SROM_WORDS];
} db;

// Low byte first within each word: byte 18 is the low half of word 9, byte 19 its high half.
static uint8_t srom_byte(unsigned at) { return static_cast<uint8_t>(db.srom[at / 2] >> (8 * (at & 1))); }

// The chip's ROM holds 128 bytes: what lies past it reads as zero.
static uint32_t srom_dword(unsigned at) {
	if (at + 4 > 2 * SROM_WORDS)
		return 0;
	// The top byte is widened to unsigned before the shift, since a value of 0x80 or more would
	// otherwise move into the sign bit of an int.
	return srom_byte(at) | srom_byte(at + 1) << 8 | srom_byte(at + 2) << 16 | uint32_t(srom_byte(at + 3)) << 24;
}

// Writes the mode twice, first with both engines stopped, then as asked, so a mode never changes
// under a running engine. The caller's value is not stored in db.cr6_data, which allows temporary
// settings.
static void dmfe_update_cr6(uint32_t value, const io_window& regs) {
	regs.write32(DCR6, value & ~CR6_START_MASK);
	udelay(5);
	regs.write32(DCR6, value);
	udelay(5);
}

// ---- serial ROM and PHY on CR9 -----------------------------------------------------------

static void srom_put(uint32_t lines) {
	db.regs.write32(DCR9, lines);
	udelay(5);
}

// Sends nine command bits, highest first, then takes in 16 data bits. Chip select frames the
// exchange and drops at the end.
static uint16_t srom_read(unsigned word) {
	srom_put(SROM_SELECT);
	srom_put(SROM_SELECT | SROM_CS);
	uint32_t cmd = SROM_READ_CMD << SROM_ADDR_BITS | word;
	for (unsigned i = 3 + SROM_ADDR_BITS; i-- > 0;) {
		uint32_t d = ((cmd >> i) & 1) << SROM_DATA_IN_SHIFT;
		// The data line holds its value before, during and after the clock pulse, so the ROM
		// samples a steady bit.
		srom_put(SROM_SELECT | SROM_CS | d);
		srom_put(SROM_SELECT | SROM_CS | SROM_CLK | d);
		srom_put(SROM_SELECT | SROM_CS | d);
	}
	srom_put(SROM_SELECT | SROM_CS);
	uint16_t value = 0;
	for (int i = 0; i < 16; i++) {
		srom_put(SROM_SELECT | SROM_CS | SROM_CLK);
		// Sampled while the clock is high, before the next write lowers it.
		value = uint16_t(value << 1 | ((db.regs.read32(DCR9) & SROM_DATA_OUT) ? 1 : 0));
		srom_put(SROM_SELECT | SROM_CS);
	}
	srom_put(SROM_SELECT);
	return value;
}

static void mii_bit(const io_window& regs, unsigned bit) {
	uint32_t d = (bit & 1) << MII_DATA_OUT_SHIFT;
	regs.write32(DCR9, d);
	udelay(1);
	regs.write32(DCR9, d | MII_CLK);
	udelay(1);
	regs.write32(DCR9, d);
	udelay(1);
}

// MII_READ stays set through both writes, which leaves the data line to the PHY.
static unsigned mii_read_bit(const io_window& regs) {
	regs.write32(DCR9, MII_READ | MII_CLK);
	udelay(1);
	unsigned bit = (regs.read32(DCR9) & MII_DATA_IN) ? 1 : 0;
	regs.write32(DCR9, MII_READ);
	udelay(1);
	return bit;
}

static void mii_bits(const io_window& regs, uint32_t value, unsigned count) {
	for (unsigned i = count; i-- > 0;)
		mii_bit(regs, value >> i);
}

static void mii_header(const io_window& regs, unsigned opcode, unsigned phy, unsigned reg) {
	// The preamble; the MII standard asks for at least 32 ones before a command.
	for (unsigned i = 0; i < MII_PREAMBLE; i++)
		mii_bit(regs, 1);
	mii_bits(regs, 0x1, 2); // start
	mii_bits(regs, opcode, 2);
	mii_bits(regs, phy, 5);
	mii_bits(regs, reg, 5);
}

static uint16_t dmfe_phy_read(const io_window& regs, unsigned phy, unsigned reg, uint32_t chip_id) {
	// This chip maps its PHY registers to ports, so no serial cycle is needed and `phy` is not
	// used. Register 4 is at 0x90.
	if (chip_id == DM9132_ID)
		return regs.read16(DM9132_PHY + 4 * (reg & 0x1f));
	mii_header(regs, 0x2, phy, reg);
	// One clock for the line to change hands. Its bit is dropped; keeping it would shift the value
	// by one place.
	mii_read_bit(regs); // turnaround
	uint16_t value = 0;
	for (int i = 0; i < 16; i++)
		value = uint16_t(value << 1 | mii_read_bit(regs));
	return value;
}

static void dmfe_phy_write(const io_window& regs, unsigned phy, unsigned reg, uint16_t value, uint32_t chip_id) {
	if (chip_id == DM9132_ID) {
		regs.write16(DM9132_PHY + 4 * (reg & 0x1f), value);
		return;
	}
	mii_header(regs, 0x1, phy, reg);
	mii_bits(regs, 0x2, 2); // turnaround
	mii_bits(regs, value, 16);
}

// Relies on the port window, PHY address and chip ID in db, so the probe must set all three before
// the first PHY access.
static uint16_t phy_read(unsigned reg) { return dmfe_phy_read(db.regs, db.phy_addr, reg, db.chip_id); }
static void phy_write(unsigned reg, uint16_t value) { dmfe_phy_write(db.regs, db.phy_addr, reg, value, db.chip_id); }

// ---- probe steps ----------------------------------------------------------------------------

// A version 4.1 ROM names the board's abilities, its media and the CR15 options.
static void parse_srom() {
	if (srom_byte(SROM_VERSION) != SROM_V41)
		return;
	db.NIC_capability = static_cast<uint16_t>(srom_byte(SROM_CAPABILITY) | srom_byte(SROM_CAPABILITY + 1) << 8);
	const uint16_t abilities[] = {ADV_10HALF, ADV_10FULL, ADV_100HALF, ADV_100FULL};
	// Starts from nothing, so only abilities named by the ROM remain. Capability bits 0 and 2 give
	// 0x20 and 0x80, together 0xa0.
	db.PHY_reg4 = 0;
	for (unsigned i = 0; i < 4; i++)
		if (db.NIC_capability & (1u << i))
			db.PHY_reg4 |= abilities[i];
	switch (srom_dword(SROM_MEDIA_A) & srom_dword(SROM_MEDIA_B)) {
	case 0x2:
		db.media_mode = MEDIA_10FULL;
		break;
	case 0x4:
		db.media_mode = MEDIA_100HALF;
		break;
	case 0x8:
		db.media_mode = MEDIA_100FULL;
		break;
	case 0x100:
	case 0x200:
		db.media_mode = MEDIA_HPNA;
		break;
	default:
		break;
	}
	if (srom_byte(SROM_BYTE43) & 0x80)
		db.cr15_data = CR15_SETUP_BIT7;
	if (srom_byte(SROM_BYTE40) & 0x1)
		db.cr15_data |= CR15_BYTE40_BIT0;
	if (srom_byte(SROM_BYTE40) & 0xe)
		db.cr15_data |= CR15_BYTE40_BITS1_3;
}

// Switches to the external port to look for a HomePNA PHY. HPNA_present ends as 0 for none, 1 for
// the PHY with the DM9801 ID and 2 for another of the same family. The port bit goes to the chip
// only, not to db.cr6_data.
static void hpna_setup() {
	db.HPNA_command = HPNA_CMD_DEFAULT;
	db.HPNA_present = 0;
	dmfe_update_cr6(db.cr6_data | CR6_PORT_HPNA, db.regs);
	uint16_t id = phy_read(MII_PHYSID2);
	// The mask ignores the low four bits, the revision in a standard PHY ID register.
	if ((id & HPNA_ID_MASK) != HPNA_ID)
		return;
	db.HPNA_timer = 8;
	if (phy_read(PHY_HPNA_ID) == DM9801_ID) {
		db.HPNA_present = 1;
		if (!db.noise_floor)
			db.noise_floor = 8;
		uint16_t noise = db.noise_floor, r19, r11;
		if (id == HPNA_ID) {
			db.HPNA_command |= HPNA_CMD_FAST;
			// The mask drops a carry: noise 8 plus 0xfc is 0x104, which leaves 0x04 and gives
			// 0xf004.
			r19 = uint16_t(((noise + phy_read(PHY_HPNA_18)) & 0xff) | 0xf000);
			r11 = phy_read(PHY_HPNA_11);
		} else if (id == HPNA_B1) {
			r19 = uint16_t((phy_read(PHY_HPNA_19) & 0xff00) + noise);
			// With noise 8, a register value of 0x0052 becomes 0x0050 + 8 + 3, or 0x005b.
			r11 = uint16_t((phy_read(PHY_HPNA_11) & 0xfff0) + noise + 3);
		} else {
			db.HPNA_command |= HPNA_CMD_FAST;
			// With the default noise of 8, the low byte becomes 3.
			r19 = uint16_t((phy_read(PHY_HPNA_19) & 0xff00) + noise - 5);
			r11 = uint16_t((phy_read(PHY_HPNA_11) & 0xfff0) + noise);
		}
		// The three writes come last, once both computed values have been read and formed.
		phy_write(PHY_HPNA_CTRL, db.HPNA_command);
		phy_write(PHY_HPNA_11, r11);
		phy_write(PHY_HPNA_19, r19);
	} else {
		db.HPNA_present = 2;
		if (!db.noise_floor)
			db.noise_floor = 5;
		phy_write(PHY_HPNA_CTRL, db.HPNA_command);
		phy_write(PHY_HPNA_19, uint16_t((phy_read(PHY_HPNA_19) & 0xff00) + db.noise_floor));
	}
}

// Returns to the internal port, writes what the PHY may advertise, then sets its control register
// to act on it.
static void media_setup() {
	dmfe_update_cr6(db.cr6_data & ~CR6_PORT_HPNA, db.regs);
	if (db.chip_id == DM9009_ID)
		phy_write(PHY_DM9009_12, phy_read(PHY_DM9009_12) & ~DM9009_12_CLEAR);
	// Drops the PHY's current speed and duplex bits so that only those added below are offered.
	uint16_t adv = phy_read(MII_ADVERTISE) & ADV_KEEP;
	if (db.media_mode & MEDIA_AUTO) {
		adv |= db.PHY_reg4;
	} else {
		switch (db.media_mode) {
		case MEDIA_10HALF:
			adv |= ADV_10HALF;
			break;
		case MEDIA_100HALF:
			adv |= ADV_100HALF;
			break;
		case MEDIA_10FULL:
			adv |= ADV_10FULL;
			break;
		case MEDIA_100FULL:
			adv |= ADV_100FULL;
			break;
		default:
			break;
		}
		if (db.chip_id == DM9009_ID)
			adv &= ADV_DM9009_KEEP;
	}
	// Nothing left to advertise: fall back to what the board can do, automatically.
	if (!(adv & ADV_ABILITY)) {
		adv |= db.PHY_reg4;
		db.media_mode |= MEDIA_AUTO;
	}
	// Must precede the control write: negotiation sends what this register holds at that time.
	phy_write(MII_ADVERTISE, adv);
	if (db.chip_type == 1 && db.chip_id == DM9102_ID)
		phy_write(MII_BMCR, BMCR_DM9102_FORCE);
	else if (db.chip_type == 0)
		phy_write(MII_BMCR, BMCR_ANEG_RESTART);
}

static void rings_setup() {
	dmfe_dma* b = &dmfe_bufs;
	db.regs.write32(DCR4, static_cast<uint32_t>(virt_to_bus(b->tx_ring)));
	db.regs.write32(DCR3, static_cast<uint32_t>(virt_to_bus(b->rx_ring)));
	// All start with the driver, each with its own 1536-byte buffer; the last links back to the
	// first.
	for (unsigned i = 0; i < TX_DESC; i++)
		b->tx_ring[i] = dmfe_desc{
			.status = 0,
			.control = TX_CTRL_INIT,
			.buffer = static_cast<uint32_t>(virt_to_bus(b->txb + i * TX_BUF)),
			.next = static_cast<uint32_t>(virt_to_bus(&b->tx_ring[(i + 1) % TX_DESC])),
		};
	// All start with the chip, ready to fill as soon as the receiver is started.
	for (unsigned i = 0; i < RX_DESC; i++)
		b->rx_ring[i] = dmfe_desc{
			.status = DESC_OWN,
			.control = RX_CTRL,
			.buffer = static_cast<uint32_t>(virt_to_bus(b->rxb[i])),
			.next = static_cast<uint32_t>(virt_to_bus(&b->rx_ring[(i + 1) % RX_DESC])),
		};
	// The chip starts at the ring bases, so the driver's indexes must start there too.
	db.tx_index = db.rx_index = 0;
	// The descriptors have to reach memory before the base addresses are written for use.
	wmb();
	db.regs.write32(DCR4, static_cast<uint32_t>(virt_to_bus(b->tx_ring)));
	db.regs.write32(DCR3, static_cast<uint32_t>(virt_to_bus(b->rx_ring)));
	dmfe_update_cr6(db.cr6_data, db.regs);
}

// Loads the address filter through the transmit ring, so it needs the rings built and the station
// address read. It uses up one slot, and the first data frame goes into the next.
static void send_setup_frame() {
	if (db.chip_id == DM9132_ID) {
		printf("dmfe: the DM9132 takes no setup frame; its address filter is left as it is\n");
		return;
	}
	uint8_t* p = dmfe_bufs.txb + db.tx_index * TX_BUF;
	memset(p, 0xff, SETUP_LEN);
	// Two address bytes go in the low half of each of three 32-bit words: offsets 0, 1, 4, 5, 8
	// and 9. The rest stays 0xff, the broadcast address.
	for (unsigned i = 0; i < 3; i++) {
		p[4 * i] = db.node_addr[2 * i];
		p[4 * i + 1] = db.node_addr[2 * i + 1];
	}
	dmfe_desc* d = &dmfe_bufs.tx_ring[db.tx_index];
	d->control = TX_SETUP;
	wmb();
	d->status = DESC_OWN;
	// The transmitter is turned on for this frame alone. The update after the poll demand writes
	// cr6_data, which has no start bit yet.
	dmfe_update_cr6(db.cr6_data | CR6_TXSC, db.regs);
	db.regs.write32(DCR1, TX_POLL_DEMAND);
	dmfe_update_cr6(db.cr6_data, db.regs);
	db.tx_index = static_cast<uint8_t>((db.tx_index + 1) % TX_DESC);
}

// ---- transmit and receive ---------------------------------------------------------------------

// True when the slot's owner bit cleared within the wait.
static bool slot_free(const dmfe_desc* d) {
	unsigned long start = currticks();
	while (*static_cast<const volatile uint32_t*>(&d->status) & DESC_OWN) {
		if (currticks() - start >= TX_SLOT_WAIT)
			return false;
		cpu_pause();
	}
	return true;
}

// Fills the next slot and returns once the chip is told. Waiting happens only when the ring has
// come round to a slot the chip still owns; if that lasts past the limit, the frame is dropped.
static void dmfe_transmit(legacy_nic*, const uint8_t* dest, unsigned int type, unsigned int size, const uint8_t* data) {
	dmfe_desc* d = &dmfe_bufs.tx_ring[db.tx_index];
	// Never send a cut frame, and never write a buffer the chip still owns.
	if (size > ETH_FRAME_LEN - ETH_HLEN || !slot_free(d))
		return;
	rmb();
	uint8_t* p = dmfe_bufs.txb + db.tx_index * TX_BUF;
	// Interrupt causes stay masked while the slot is filled and handed over; the mask is restored
	// after the poll demand.
	db.regs.write32(DCR7, 0);
	memcpy(p, dest, ETH_ALEN);
	// The source address is read from the wrapper's NIC on each call.
	memcpy(p + ETH_ALEN, db.node_addr, ETH_ALEN);
	p[12] = static_cast<uint8_t>(type >> 8);
	p[13] = static_cast<uint8_t>(type);
	memcpy(p + ETH_HLEN, data, size);
	size += ETH_HLEN;
	// Pads to the Ethernet minimum of 60 bytes. A 28-byte ARP packet makes 42 with its header and
	// gets 18 zeros, which also overwrite what an earlier frame left in the slot.
	if (size < ETH_ZLEN) {
		memset(p + size, 0, ETH_ZLEN - size);
		size = ETH_ZLEN;
	}
	// A 60-byte frame gives 0xe100003c. The word is set whole, so the setup flag does not carry
	// over into a reused slot.
	d->control = size | TX_CTRL;
	// Data and control word first, owner bit second: the chip may start reading once it sees the
	// bit.
	wmb();
	d->status = DESC_OWN;
	db.regs.write32(DCR1, TX_POLL_DEMAND);
	db.regs.write32(DCR7, db.cr7_data);
	db.tx_index = static_cast<uint8_t>((db.tx_index + 1) % TX_DESC);
}

// Expects the descriptor at rx_index. Each path that has consumed a descriptor must end here
// exactly once: skipping it stalls the ring, and a second call skips a slot.
static void give_back(dmfe_desc* d) {
	wmb();
	d->status = DESC_OWN;
	db.rx_index = static_cast<uint8_t>((db.rx_index + 1) % RX_DESC);
}

// Returns 1 for a frame and 0 for none or a dropped one. With `retrieve` zero it only reports that
// a descriptor is waiting and leaves it in place.
static int dmfe_poll(legacy_nic* nic, int retrieve) {
	// Acknowledged before the ring is looked at, so a frame that lands after the look
	// raises its cause again.
	db.regs.ack32(DCR5, DCR5_CAUSES);
	unsigned slot = db.rx_index % RX_DESC;
	dmfe_desc* d = &dmfe_bufs.rx_ring[slot];
	// Read once, so the owner, error and length tests all see the same word.
	uint32_t status = *static_cast<volatile uint32_t*>(&d->status);
	if (status & DESC_OWN)
		return 0;
	if (!retrieve)
		return 1;
	// Keeps the reads of the frame from moving ahead of the owner test.
	rmb();
	if ((status & RX_WHOLE) != RX_WHOLE) {
		printf("strange Packet\n");
		give_back(d);
		return 0;
	}
	if (status & RX_ERROR_SUMMARY) {
		printf("Error\n");
		give_back(d);
		return 0;
	}
	if (db.check_mode & 1)
		printf("Silly check mode\n");
	// The length counts the CRC; only a frame that fits the wrapper's buffer is copied.
	uint32_t field = (status >> RX_LEN_SHIFT) & RX_LEN_MASK;
	uint32_t len = field >= CRC_LEN ? field - CRC_LEN : 0;
	// A field of 1518 leaves 1514, the longest frame accepted; 1519 is refused.
	if (len < ETH_HLEN || len > ETH_FRAME_LEN) {
		nic->rx_error = DMFE_EINVAL;
		give_back(d);
		return 0;
	}
	// The copy comes before the slot is given back, since the chip may then overwrite it.
	memcpy(nic->packet, dmfe_bufs.rxb[slot], len);
	nic->packetlen = len;
	give_back(d);
	return 1;
}

static void dmfe_irq(legacy_nic*, int) {}

static const legacy_nic_operations dmfe_operations = {
	.connect = legacy_dummy_connect,
	.poll = dmfe_poll,
	.transmit = dmfe_transmit,
	.irq = dmfe_irq,
};

// ---- probe --------------------------------------------------------------------------------------

static int dmfe_probe_body(legacy_nic* nic, pci_device* pci) {
	if (!pci->ioaddr || pci->ioaddr > 0xffff)
		return 0;
	// Descriptors and buffers are handed to the chip by 32-bit address.
	if (virt_to_bus(&dmfe_bufs + 1) > 0xffffffffull)
		return 0;
	printf("dmfe: Found %s Vendor=0x%hX Device=0x%hX\n", pci->id ? pci->id->name : "", pci->vendor, pci->device);
	db = {};
	db.chip_id = pci->vendor | uint32_t(pci->device) << 16;
	pci_read_config_dword(pci, PCI_REVISION, &db.chip_revision);
	uint64_t base = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
	// The window takes a 16-bit port number, so a larger base would be cut by the cast.
	if (!base || base > 0xffff)
		return 0;
	db.regs = io_window::port(static_cast<uint16_t>(base), db.chip_id == DM9132_ID ? DM9132_IO_LEN : DMFE_IO_LEN);
	uint32_t cfg;
	pci_read_config_dword(pci, CFG_CHIP_TYPE, &cfg);
	// Becomes 1 only when both the configuration bits and the exact revision match, otherwise 0;
	// media_setup chooses its PHY control value by it.
	db.chip_type = (cfg & CFG_CHIP_TYPE_MASK) == CFG_CHIP_TYPE_1 && db.chip_revision == REV_CHIP_TYPE;
	db.node_addr = nic->node_addr;
	db.media_mode = DMFE_MEDIA_MODE;
	db.noise_floor = DMFE_HPNA_NOISE;

	for (unsigned i = 0; i < SROM_WORDS; i++)
		db.srom[i] = srom_read(i);
	for (unsigned i = 0; i < ETH_ALEN; i++)
		nic->node_addr[i] = srom_byte(SROM_MAC + i);
	adjust_pci_device(pci);

	db.cr6_data = CR6_DEFAULT;
	// Everything the PHY could offer, unless parse_srom narrows it.
	db.PHY_reg4 = ADV_ABILITY;
	db.NIC_capability = 0xf;
	// Revision bytes above 0x2f count as the newer kind, because the class code above them is
	// equal.
	if (db.chip_id == DM9132_ID || db.chip_revision > REV_NEW) {
		db.cr0_data = DCR0_DM9132;
		db.cr6_data = CR6_DM9132;
		db.check_mode = 4;
	} else {
		db.cr0_data = 0;
		db.cr6_data = CR6_OLD;
		db.check_mode = 1;
	}
	db.regs.write32(DCR0, DCR0_RESET);
	// Gives the reset time to finish before the bus mode is written.
	udelay(100);
	db.regs.write32(DCR0, db.cr0_data);
	udelay(5);
	// hpna_setup is the first to reach the PHY, so its address has to be known by now.
	db.phy_addr = PHY_ADDR;
	db.cr15_data = CR15_DEFAULT;

	parse_srom();
	hpna_setup();

	// Pulses the PHY reset through the general-purpose port; the DM9009 is held for 300 ms before
	// the release.
	db.regs.write32(DCR12, CR12_RESET_PHY);
	if (db.chip_id == DM9009_ID) {
		db.regs.write32(DCR12, CR12_DM9009_HOLD);
		mdelay(300);
	}
	db.regs.write32(DCR12, 0);

	if (!(db.media_mode & MEDIA_HPNA))
		media_setup();
	if (!(db.media_mode & MEDIA_AUTO))
		db.op_mode = db.media_mode;

	rings_setup();
	send_setup_frame();

	db.cr7_data = CR7_DEFAULT;
	db.regs.write32(DCR7, db.cr7_data);
	db.regs.write32(DCR15, db.cr15_data);
	// From here on cr6_data carries the start bits, and the update below sets both engines running
	// with rings and filter in place.
	db.cr6_data |= CR6_RUN;
	dmfe_update_cr6(db.cr6_data, db.regs);

	nic->ioaddr = static_cast<uint32_t>(base);
	nic->irqno = 0;
	nic->nic_op = &dmfe_operations;
	return 1;
}

// The chip reset ends DMA into the static buffers; the PHY is reset after it. The rings and
// register settings are not restored, so further use needs a new probe.
static void dmfe_disable(legacy_nic*, pci_device*) {
	db.regs.write32(DCR0, DCR0_RESET);
	udelay(5);
	phy_write(MII_BMCR, BMCR_RESET);
}

static void* dmfe_get_drvdata(pci_device* pci) { return pci_get_drvdata(pci); }

static constexpr const legacy_driver* dmfe_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, dmfe_get_drvdata, dmfe_probe_body, dmfe_disable>;

static int dmfe_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, dmfe_legacy); }
static void dmfe_remove(pci_device* pci) { legacy_remove(pci, dmfe_legacy); }

static const pci_device_id dmfe_nics[] = {
	{"dmfe9100", 0x1282, 0x9100, 0},
	{"dmfe9102", 0x1282, 0x9102, 0},
	{"dmfe9009", 0x1282, 0x9009, 0},
	{"dmfe9132", 0x1282, 0x9132, 0},
};

PCI_DRIVER(PCI_ORDER_DMFE)
dmfe_driver = {
	.ids = dmfe_nics,
	.id_count = TARN_ARRAY_SIZE(dmfe_nics),
	.probe = dmfe_probe,
	.remove = dmfe_remove,
};

} // namespace tarn
