/*
 * Drives the Tulip family of PCI Ethernet chips and its clones by polling, through I/O ports and a
 * small static DMA area. Probing identifies the chip, reads its address and SROM, builds the media
 * table, scans for PHYs and ends in a full reset, which loads the rings and address filter, picks
 * the media and starts both engines. Afterwards the legacy wrapper calls the poll and transmit
 * functions, which hand descriptors to and fro through their ownership bit. All state sits in one
 * static record and one static buffer block, so the code serves a single adapter at a time. The
 * order matters throughout: address before SROM fixup, media table before PHY scan, and all of
 * them before the reset.
 */
#include "drivers/net/tulip.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "drivers/net/legacy.h"
#include "libc/string.h"
#include "net/if_ether.h"
#include "support/endian.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------

// CSRn at 8 * n: all 32-bit I/O ports.
constexpr uint16_t CSR0 = 0x00;  // bus mode
constexpr uint16_t CSR1 = 0x08;  // transmit poll demand
constexpr uint16_t CSR3 = 0x18;  // receive list base
constexpr uint16_t CSR4 = 0x20;  // transmit list base
constexpr uint16_t CSR5 = 0x28;  // status
constexpr uint16_t CSR6 = 0x30;  // operation mode
constexpr uint16_t CSR7 = 0x38;  // interrupt mask
constexpr uint16_t CSR8 = 0x40;  // missed frames
constexpr uint16_t CSR9 = 0x48;  // SROM and MII management
constexpr uint16_t CSR11 = 0x58; // general-purpose timer
constexpr uint16_t CSR12 = 0x60; // general-purpose port / SIA status
constexpr uint16_t CSR13 = 0x68; // SIA connectivity
constexpr uint16_t CSR14 = 0x70; // SIA transmit/receive
constexpr uint16_t CSR15 = 0x78; // SIA general
constexpr uint16_t CSR20 = 0xa0; // PNIC MII access
constexpr uint16_t PNIC_ADDR = 0x98;
constexpr uint16_t PNIC_NWAY = 0xb8;
constexpr uint16_t PNIC2_ADDR0 = 0xb0;
constexpr uint16_t PNIC2_ADDR1 = 0xb8;
constexpr uint16_t MX_CSR16 = 0x80;
constexpr uint16_t COMET_CTL = 0x88;
constexpr uint16_t COMET_ADDR0 = 0xa4;
constexpr uint16_t COMET_ADDR1 = 0xa8;
constexpr uint16_t COMET_HASH0 = 0xac;
constexpr uint16_t COMET_HASH1 = 0xb0;
constexpr uint16_t COMET_PHY = 0xb4;
// Through the Comet's PHY registers, the highest any chip kind has.
constexpr uint32_t TULIP_IO_LEN = COMET_PHY + 4 * 32;

// CSR0, bus mode.
constexpr uint32_t CSR0_RESET = 1u << 0;   // software reset
constexpr unsigned CSR0_PBL_SHIFT = 8;     // burst length, in longwords
constexpr uint32_t CSR0_CAL_16 = 2u << 14; // cache lines of 16 longwords
constexpr uint32_t CSR0_RME = 1u << 21;    // read multiple
constexpr uint32_t CSR0_RLE = 1u << 23;    // read line
constexpr uint32_t CSR0_WIE = 1u << 24;    // write and invalidate
constexpr uint32_t CSR0_DEFAULT = CSR0_WIE | CSR0_RLE | CSR0_RME | CSR0_CAL_16;
// Revision 0x41 of the 21143 is run without write and invalidate.
constexpr uint32_t CSR0_21143_REV41 = CSR0_DEFAULT & ~CSR0_WIE;
// ASIX chips take bursts of 32 longwords.
constexpr uint32_t CSR0_ASIX = CSR0_DEFAULT | (32u << CSR0_PBL_SHIFT);

// CSR5, status: bits 0-16 are interrupt causes, cleared by writing ones; the process
// states above them are read-only.
constexpr uint32_t CSR5_CAUSES = 0x1ffff;

// CSR6, operation mode.
constexpr uint32_t CSR6_HP = 1u << 0;   // hash/perfect filtering
constexpr uint32_t CSR6_SR = 1u << 1;   // receive started
constexpr uint32_t CSR6_HO = 1u << 2;   // hash-only filtering
constexpr uint32_t CSR6_IF = 1u << 4;   // inverse filtering
constexpr uint32_t CSR6_PR = 1u << 6;   // promiscuous
constexpr uint32_t CSR6_PM = 1u << 7;   // pass all multicast
constexpr uint32_t CSR6_FD = 1u << 9;   // full duplex
constexpr uint32_t CSR6_ST = 1u << 13;  // transmit started
constexpr uint32_t CSR6_CA = 1u << 17;  // capture effect
constexpr uint32_t CSR6_PS = 1u << 18;  // port select: MII/symbol port
constexpr uint32_t CSR6_HBD = 1u << 19; // heartbeat disable
constexpr uint32_t CSR6_TTM = 1u << 22; // transmit threshold mode
constexpr uint32_t CSR6_SCR = 1u << 24; // scrambler mode
constexpr uint32_t CSR6_MBO = 1u << 25; // must be one
constexpr uint32_t CSR6_SC = 1u << 31;  // special capture effect
// Everything but the receive filter mode, which the last step of a reset sets afresh.
constexpr uint32_t CSR6_KEEP = ~(CSR6_HP | CSR6_HO | CSR6_IF | CSR6_PR | CSR6_PM);
// What a media leaf selects: the MII port, or the 10 Mb/s serial interface.
constexpr uint32_t CSR6_MII = CSR6_MBO | CSR6_HBD | CSR6_PS | CSR6_CA;
constexpr uint32_t CSR6_SIA = CSR6_SC | CSR6_MBO | CSR6_TTM | CSR6_CA;
// The port select takes effect only through a software reset, so a board with PHYs is
// moved to its MII port before the chip is reset.
constexpr uint32_t CSR6_MII_RESET = CSR6_SC | CSR6_SCR | CSR6_TTM | CSR6_HBD | CSR6_PS;
// These pin the composed words to their numeric values, so an edit to a single bit constant above
// that changes a mode word stops the build.
static_assert(CSR0_DEFAULT == 0x01a08000 && CSR0_21143_REV41 == 0x00a08000 && CSR0_ASIX == 0x01a0a000);
static_assert(CSR6_KEEP == 0xffffff2a && CSR6_MII == 0x020e0000 && CSR6_SIA == 0x82420000);
static_assert(CSR6_MII_RESET == 0x814c0000);
// Set while CSR9 has no value ready; tulip_poll_csr9 spins until it drops.
constexpr uint32_t CSR9_BUSY = 0x80000000;

// SROM lines on CSR9.
constexpr uint32_t EE_SHIFT_CLK = 0x02;
constexpr uint32_t EE_CS = 0x01;
constexpr uint32_t EE_DATA_WRITE = 0x04;
constexpr uint32_t EE_DATA_READ_BIT = 3;
constexpr uint32_t EE_ENB = 0x4800 | EE_CS;
// Start bit 1 and read opcode 10, shifted to stand just above the address bits.
constexpr uint32_t EE_READ_CMD = 6;

// MII management lines on CSR9.
constexpr uint32_t MDIO_SHIFT_CLK = 0x10000;
constexpr uint32_t MDIO_DATA_WRITE1 = 0x20000;
constexpr uint32_t MDIO_ENB_IN = 0x40000;
constexpr uint32_t MDIO_DATA_READ_BIT = 19;

// Descriptors.
constexpr uint32_t DESC_OWN = 0x80000000;
constexpr uint32_t RX_ERROR_SUMMARY = 0x00008000;
// Goes into the length word of a ring's last descriptor and sends the chip back to the list base.
constexpr uint32_t DESC_RING_END = 0x02000000;
constexpr uint32_t TX_LAST_SEG = 0x40000000;
constexpr uint32_t TX_FIRST_SEG = 0x20000000;
constexpr uint32_t TX_SETUP = 0x08000000;
// Room for a full frame of 1514 bytes plus its 4-byte FCS, with some to spare.
constexpr unsigned BUFLEN = 1536;
constexpr unsigned RX_RING = 4;
// Only entry 0 ever carries a frame; both the setup frame and ordinary transmits use it.
constexpr unsigned TX_RING = 2;
constexpr unsigned SETUP_FRAME_LEN = 192;
constexpr unsigned ETH_FCS_LEN = 4;

constexpr unsigned long TX_TIMEOUT = 2048; // ticks
constexpr unsigned long PROBE_SETTLE = 4096;

// Media codes and their capabilities.
constexpr unsigned MEDIA_MII = 11;
constexpr unsigned MEDIA_10BASET_FORCED = 12;
constexpr uint8_t MEDIA_ALWAYS_FD = 0x02;
constexpr uint8_t MEDIA_IS_MII = 0x04;
constexpr uint8_t MEDIA_ALT_CSR = 0x08;
// Capability bits by media code, 0 to 17. Code 5 reads 0x13, which includes MEDIA_ALWAYS_FD, and
// code 11 (MEDIA_MII) reads 0x05, which includes MEDIA_IS_MII.
static const uint8_t media_cap[] = {0x00, 0x00, 0x00, 0x10, 0x03, 0x13, 0x10, 0x18, 0x1b,
				    0x04, 0x07, 0x05, 0x00, 0x14, 0x17, 0x14, 0x14, 0x1f};

// Media codes can come straight from the SROM, so one past the table yields no capabilities
// instead of reading beyond it.
static uint8_t tulip_media_cap(unsigned media) { return media < sizeof(media_cap) ? media_cap[media] : 0; }

// ---- chips -----------------------------------------------------------------------------

struct tulip_chip_table {
	const char* name;
	unsigned flags;
};

// Indexed by chip id, so the rows must stay in the order of the chip ids that tulip_ident uses.
static const tulip_chip_table tulip_tbl[] = {
	{"Digital DC21040 Tulip", 0x000}, {"Digital DC21041 Tulip", 0x042}, {"Digital DS21140 Tulip", 0x007},
	{"Digital DS21143 Tulip", 0x15b}, {"Lite-On 82c168 PNIC", 0x081},   {"Macronix 98713 PMAC", 0x007},
	{"Macronix 98715 PMAC", 0x002},   {"Macronix 98725 PMAC", 0x002},   {"ASIX AX88140", 0x227},
	{"ASIX AX88141", 0x227},          {"Lite-On PNIC-II", 0x441},       {"ADMtek Comet", 0x021},
	{"Compex 9881 PMAC", 0x007},      {"Intel DS21145 Tulip", 0x05b},   {"Xircom tulip work-alike", 0x05b},
	{"SGThomson STE10/100A", 0x021},
};

struct tulip_pci_ident {
	uint16_t vendor, device;
	uint8_t chip;
};

// Maps a PCI id to a chip kind. The bus matches on tulip_nics, but probing turns a device down
// unless it also has a row here.
static const tulip_pci_ident tulip_ident[] = {
	{0x1011, 0x0002, DC21040},  {0x1011, 0x0014, DC21041}, {0x1011, 0x0009, DC21140},    {0x1011, 0x0019, DC21143},
	{0x11ad, 0x0002, LC82C168}, {0x10d9, 0x0512, MX98713}, {0x10d9, 0x0531, MX98715},    {0x125b, 0x1400, AX88140},
	{0x11ad, 0xc115, PNIC2},    {0x1317, 0x0981, COMET},   {0x1113, 0x1216, COMET},      {0x1317, 0x9511, COMET},
	{0x1317, 0x0985, COMET},    {0x1317, 0x1985, COMET},   {0x11f6, 0x9881, COMPEX9881}, {0x8086, 0x0039, I21145},
	{0x115d, 0x0003, XIRCOM},   {0x1282, 0x9102, DC21140}, {0x1282, 0x9100, DC21140},    {0x1113, 0x1217, MX98715},
	{0x10b7, 0x9300, COMET},    {0x104a, 0x2774, COMET},
};

// Boards whose SROM has no media table get one by their MAC prefix.
struct tulip_fixup {
	const char* name;
	uint8_t prefix[3];
	uint8_t count;
	// Only the first `count` words are used; each is stored low byte first, the way the SROM
	// itself is held in memory.
	uint16_t words[16];
};

// tulip_srom_fixup takes the first row whose prefix matches, and reaches the Accton row by its
// index 4. New rows must therefore go after it, and the Maxtech row must stay ahead of it.
static const tulip_fixup eeprom_fixups[] = {
	{"Asante",
	 {0x00, 0x00, 0x94},
	 11,
	 {0x1e00, 0x0000, 0x0800, 0x0100, 0x018c, 0x0000, 0x0000, 0xe078, 0x0001, 0x0050, 0x0018}},
	{"SMC9332DST",
	 {0x00, 0x00, 0xc0},
	 12,
	 {0x1e00, 0x0000, 0x0800, 0x041f, 0x0000, 0x009e, 0x0004, 0x009e, 0x0903, 0x006d, 0x0905, 0x006d}},
	{"Cogent EM100",
	 {0x00, 0x00, 0x92},
	 16,
	 {0x1e00, 0x0000, 0x0800, 0x063f, 0x0107, 0x8021, 0x0108, 0x8021, 0x0100, 0x009e, 0x0104, 0x009e, 0x0103,
	  0x006d, 0x0105, 0x006d}},
	{"Maxtech NX-110",
	 {0x00, 0x00, 0xe8},
	 14,
	 {0x1e00, 0x0000, 0x0800, 0x0513, 0x1001, 0x009e, 0x0000, 0x009e, 0x0004, 0x009e, 0x0303, 0x006d, 0x0305,
	  0x006d}},
	{"Accton EN1207",
	 {0x00, 0x00, 0xe8},
	 14,
	 {0x1e00, 0x0000, 0x0800, 0x051f, 0x1b01, 0x0000, 0x0b00, 0x009e, 0x0b04, 0x009e, 0x1b03, 0x006d, 0x1b05,
	  0x006d}},
};
// The first fixup word lands here. 0x1e00 puts 0x00 at 0x1a and 0x1e at 0x1b, which is
// SROM_LEAF_OFFSET, so the parser then finds the table at 0x1e, where the third word goes.
constexpr unsigned FIXUP_OFFSET = 0x1a;
constexpr unsigned SROM_LEAF_OFFSET = 0x1b;

// ---- state -----------------------------------------------------------------------------

struct tulip_desc {
	volatile uint32_t status;
	volatile uint32_t length;
	volatile uint32_t buffer1;
	volatile uint32_t buffer2;
};

// The chip takes 32-bit bus addresses; the image lies below 4 GiB.
struct tulip_dma {
	alignas(16) tulip_desc rx_ring[RX_RING];
	alignas(16) tulip_desc tx_ring[TX_RING];
	alignas(16) uint8_t rxb[RX_RING * BUFLEN];
	alignas(16) uint8_t txb[BUFLEN];
};
// The chip writes here on its own while CSR6_SR is set, so the block has to be static and the
// receiver stopped before the rings are rebuilt.
static tulip_dma tulip_bufs;

const void* tulip_dma_area(size_t* len) {
	*len = sizeof(tulip_bufs);
	return &tulip_bufs;
}

// Wiped as a whole at the start of each probe, so zero is the starting value that the fields below
// rely on.
struct tulip_private {
	io_window regs;
	unsigned cur_rx;
	// Index into tulip_tbl. Probing may turn a 21041 into a 21040, and then flags must change
	// along with it.
	uint8_t chip_id;
	unsigned pci_id_idx;
	uint8_t revision;
	unsigned flags;
	uint16_t vendor_id, dev_id;
	const char* nic_name;
	// The bus mode that tulip_reset puts back after each software reset.
	uint32_t csr0;
	// The operation mode being composed for CSR6. The media code builds it up and tulip_reset
	// writes it, adding the start bits itself.
	uint32_t csr6;
	// Media code in use. Zero doubles as "not chosen", which makes tulip_reset take the chip's own
	// way of finding the media.
	unsigned if_port;
	bool full_duplex;
	bool nway, mediasense, nwayset;
	// Leaves in mtable are offsets into these bytes, so the two must stay in step. The bytes stay
	// zero on chips whose address does not come from the SROM.
	uint8_t eeprom[TULIP_SROM_SIZE];
	bool has_mtable;
	tulip_mtable mtable;
	// Abilities gathered from the SROM's non-MII leaves, in the bit layout of MII register 4;
	// nway_start turns them into CSR6 and CSR14 bits.
	uint16_t sym_advertise;
	uint16_t mii_advertise;
	uint16_t advertising[TULIP_MAX_PHYS];
	// Bus addresses of the PHYs in the order found; the first mii_cnt entries count, and the later
	// code talks to phys[0].
	uint8_t phys[TULIP_MAX_PHYS];
	unsigned mii_cnt;
	// The media leaf that tulip_select_media will apply; it must be set to a valid leaf before
	// that call whenever has_mtable is true.
	unsigned cur_index;
	unsigned saved_if_port;
};
static tulip_private tp_record;
static tulip_private* const tp = &tp_record;
// Points into the wrapper's NIC record from the probe on; the reset and transmit paths read the
// address through it.
static uint8_t* node_addr;
// Boards without an address get the last one seen plus one.
static uint8_t last_phys_addr[ETH_ALEN] = {0x00, 0x4c, 0x69, 0x6e, 0x75, 0x78};

static void csr_clear(uint32_t bits, uint16_t reg) { tp->regs.write32(reg, tp->regs.read32(reg) & ~bits); }

// Busy waits, with the processor's spin hint (a virtual clock moves on it).
static void tulip_wait(unsigned long ticks) {
	unsigned long start = currticks();
	// The unsigned difference stays right when the tick counter wraps between the two readings.
	while (currticks() - start < ticks)
		cpu_pause();
}

// ---- SROM and MII access ---------------------------------------------------------------

static void eeprom_delay() { tp->regs.read32(CSR9); }

// Clocks a read command out bit by bit, then 16 data bits in. For location 5 with 6 address bits
// the command is 5 | (6 << 6) = 0x185, sent as the 11 bits 00110000101: two idle zeros, 110, then
// the address.
static uint16_t read_eeprom(unsigned location, unsigned addr_len) {
	uint32_t read_cmd = location | (EE_READ_CMD << addr_len);
	uint16_t retval = 0;
	tp->regs.write32(CSR9, EE_ENB & ~EE_CS);
	tp->regs.write32(CSR9, EE_ENB);
	for (int i = int(addr_len) + 4; i >= 0; i--) {
		uint32_t dataval = (read_cmd & (1u << i)) ? EE_DATA_WRITE : 0;
		// The data line is set up with the clock low and held through the rising edge, when the
		// SROM samples it.
		tp->regs.write32(CSR9, EE_ENB | dataval);
		eeprom_delay();
		tp->regs.write32(CSR9, EE_ENB | dataval | EE_SHIFT_CLK);
		eeprom_delay();
	}
	tp->regs.write32(CSR9, EE_ENB);
	for (int i = 16; i > 0; i--) {
		tp->regs.write32(CSR9, EE_ENB | EE_SHIFT_CLK);
		eeprom_delay();
		// The bit is sampled while the clock is high, most significant first, before the next
		// write lowers the clock.
		uint32_t v = tp->regs.read32(CSR9);
		retval = static_cast<uint16_t>((retval << 1) | ((v >> EE_DATA_READ_BIT) & 1));
		tp->regs.write32(CSR9, EE_ENB);
		eeprom_delay();
	}
	// Dropping chip select ends the command, so the next read starts afresh.
	tp->regs.write32(CSR9, EE_ENB & ~EE_CS);
	return retval;
}

static void mdio_delay() { tp->regs.read32(CSR9); }

// One bit out: the lines settle with the clock low, then the clock rises with them unchanged.
static void mdio_clock(uint32_t lines) {
	tp->regs.write32(CSR9, lines);
	mdio_delay();
	tp->regs.write32(CSR9, lines | MDIO_SHIFT_CLK);
	mdio_delay();
}

// A preamble of 33 ones, then the command's top `bits` bits, most significant first.
static void mdio_send(uint32_t cmd, int bits) {
	for (int i = 32; i >= 0; i--)
		mdio_clock(MDIO_DATA_WRITE1);
	for (int i = bits - 1; i >= 0; i--)
		mdio_clock((cmd & (1u << i)) ? MDIO_DATA_WRITE1 : 0);
}

// Reads a PHY register by one of three routes: the PNIC's own access register, the Comet's mapped
// PHY registers, or bits clocked over CSR9. A PNIC timeout or a Comet address without a PHY gives
// 0xffff, which the scan in tulip_mii_setup rejects.
static int mdio_read(unsigned phy, unsigned reg) {
	if (tp->chip_id == LC82C168) {
		// PHY number at bit 23, register at bit 18: PHY 1, register 4 gives 0x60920000.
		tp->regs.write32(CSR20, 0x60020000 | (phy << 23) | (reg << 18));
		tp->regs.read32(CSR20);
		tp->regs.read32(CSR20);
		for (int i = 999; i > 0; i--) {
			uint32_t v = tp->regs.read32(CSR20);
			// Bit 31 stays set while the access is under way; the low half holds the register once
			// it clears.
			if (!(v & 0x80000000))
				return int(v & 0xffff);
		}
		return 0xffff;
	}
	if (tp->chip_id == COMET) {
		// The built-in PHY answers at address 1 only, so a scan of all 32 addresses finds it once.
		if (phy == 1 && reg < 32)
			return int(tp->regs.read32(static_cast<uint16_t>(COMET_PHY + 4 * reg)) & 0xffff);
		return 0xffff;
	}
	// Only the low 16 bits go out: two more ones, start 01, read 10, five PHY bits and five
	// register bits. PHY 1, register 1 is sent as 0xd821.
	mdio_send((0xf6u << 10) | (phy << 5) | reg, 16);
	uint32_t retval = 0;
	// Of the 19 bits clocked in, the last is dropped by the shift below and those ahead of the 16
	// data bits by the mask.
	for (int i = 19; i > 0; i--) {
		tp->regs.write32(CSR9, MDIO_ENB_IN);
		mdio_delay();
		retval = (retval << 1) | ((tp->regs.read32(CSR9) >> MDIO_DATA_READ_BIT) & 1);
		tp->regs.write32(CSR9, MDIO_ENB_IN | MDIO_SHIFT_CLK);
		mdio_delay();
	}
	return int((retval >> 1) & 0xffff);
}

static void mdio_write(unsigned phy, unsigned reg, unsigned value) {
	if (tp->chip_id == LC82C168) {
		tp->regs.write32(CSR20, 0x50020000 | (phy << 23) | (reg << 18) | (value & 0xffff));
		for (int i = 1000; i > 0; i--)
			if (!(tp->regs.read32(CSR20) & 0x80000000))
				break;
		return;
	}
	if (tp->chip_id == COMET) {
		if (phy == 1 && reg < 32)
			tp->regs.write32(static_cast<uint16_t>(COMET_PHY + 4 * reg), value & 0xffff);
		return;
	}
	// A whole write frame in 32 bits: start 01, write 01, PHY, register, turnaround 10 and data.
	// PHY 1, register 4, value 0x01e1 is sent as 0x509201e1.
	mdio_send((0x5002u << 16) | (phy << 23) | (reg << 18) | (value & 0xffff), 32);
	// Two clocks with the data line turned to input leave the bus released after the frame.
	for (int i = 2; i > 0; i--)
		mdio_clock(MDIO_ENB_IN);
}

// ---- the media table -------------------------------------------------------------------

bool tulip_parse_media_table(const uint8_t (&ee)[TULIP_SROM_SIZE], unsigned flags, tulip_mtable* mt,
			     uint16_t* sym_advertise) {
	// Cleared first, so a false return for a missing or misplaced table leaves no leaves behind.
	// *sym_advertise is only ORed into; the caller must start it at zero.
	memset(mt, 0, sizeof(*mt));
	unsigned p = ee[SROM_LEAF_OFFSET];
	// Two bytes of default media and one of leaf count, plus the CSR12 direction byte on chips
	// that keep it in the SROM.
	unsigned header = 3 + ((flags & CSR12_IN_SROM) ? 1 : 0);
	if (p == 0 || p + header > TULIP_SROM_SIZE)
		return false;
	mt->defaultmedia = get_le16(&ee[p]);
	p += 2;
	if (flags & CSR12_IN_SROM)
		mt->csr12dir = ee[p++];
	unsigned count = ee[p++];
	// The count comes from the SROM; the cap keeps the loop within mleaf.
	if (count > TULIP_MAX_LEAVES)
		count = TULIP_MAX_LEAVES;

	unsigned n = 0;
	for (; n < count; n++) {
		tulip_medialeaf* leaf = &mt->mleaf[n];
		if (p >= TULIP_SROM_SIZE)
			break;
		if (ee[p] & 0x80) {
			// Extended leaf: length byte, type byte, then the leaf's data.
			unsigned len = ee[p] & 0x3f;
			// The length counts the type byte and data but not itself. 0x8c means 12: a type byte,
			// 11 data bytes, and the next leaf 13 bytes on. A minimum of 2 guarantees that d[0]
			// exists.
			if (len < 2 || p + 1 + len > TULIP_SROM_SIZE)
				break;
			const uint8_t* d = &ee[p + 2];
			leaf->type = ee[p + 1];
			leaf->leafdata = static_cast<uint8_t>(p + 2);
			leaf->len = static_cast<uint8_t>(len - 1);
			unsigned media = d[0];
			switch (leaf->type) {
			case 1:
			case 3:
				mt->has_mii = 1;
				leaf->media = MEDIA_MII;
				break;
			case 2:
				if ((media & 0x3f) == 0) {
					// With bit 0x40 the leaf carries three register words first, so its two
					// general-purpose words start at byte 9 instead of 3. These are the same bytes
					// tulip_select_media reads as word(3) and word(4), or as word(0) and word(1).
					unsigned base = (media & 0x40) ? 9 : 3;
					// Both words must end inside the leaf, whose last byte is at p + len;
					// otherwise csr15dir stays zero and nway_start uses its default.
					if (p + base + 4 <= p + 1 + len) {
						uint32_t low = (media & 0x40) ? get_le16(&ee[p + 7]) : 8;
						mt->csr15dir = (uint32_t(get_le16(&ee[p + base])) << 16) | low;
						mt->csr15val = (uint32_t(get_le16(&ee[p + base + 2])) << 16) | low;
					}
				}
				[[fallthrough]];
			case 0:
			case 4: {
				mt->has_nonmii = 1;
				leaf->media = media & 0x1f;
				// Register 4 ability bits by media code, so code 3 adds 0x80 and code 4 adds 0x40;
				// codes 1 and 2 have no such bit.
				static const uint16_t adv[] = {0x20, 0, 0, 0x80, 0x40, 0x100, 0x200};
				if (leaf->media < sizeof(adv) / sizeof(adv[0]))
					*sym_advertise |= adv[leaf->media];
				break;
			}
			case 5:
				// Stored as index plus one so that zero can mean no reset leaf; tulip_select_media
				// takes the one off again.
				mt->has_reset = static_cast<uint8_t>(n + 1);
				leaf->media = media & 0x0f;
				break;
			default:
				// Past the end of media_cap, so an unknown leaf type has no capabilities.
				leaf->media = 19;
			}
			p += len + 1;
		} else {
			// Compact leaf: media, general-purpose value, command word.
			if (p + 4 > TULIP_SROM_SIZE)
				break;
			// Recorded as type 0, with leafdata at the media byte itself, so tulip_select_media
			// reads compact and extended type 0 leaves alike.
			leaf->type = 0;
			leaf->media = ee[p] & 0x3f;
			leaf->leafdata = static_cast<uint8_t>(p);
			leaf->len = 4;
			// Shifted left by 18 these bits land in CSR6: 0x01 is the port select and 0x40 the
			// scrambler. Port select without the other two marks an MII port.
			if ((ee[p + 2] & 0x61) == 1)
				mt->has_mii = 1;
			p += 4;
		}
	}
	// Counts the leaves actually read, which is fewer than the SROM claims when one runs past its
	// end.
	mt->leafcount = static_cast<uint8_t>(n);
	return n > 0;
}

// ---- media selection -------------------------------------------------------------------

static void tulip_write_sequence(const uint8_t* seq, unsigned count, bool words, uint16_t reg) {
	for (unsigned i = 0; i < count; i++)
		tp->regs.write32(reg, words ? uint32_t(get_le16(&seq[2 * i])) << 16 : seq[i]);
}

// Programs the port hardware for the chosen media and composes tp->csr6, but leaves writing CSR6
// to the caller. `startup` is true from tulip_reset and false from the PHY scan, where no
// advertisement may be sent yet.
static void tulip_select_media(bool startup) {
	tulip_mtable* mt = &tp->mtable;
	uint32_t new_csr6 = 0;

	if (tp->has_mtable) {
		tulip_medialeaf* mleaf = &mt->mleaf[tp->cur_index];
		const uint8_t* p = &tp->eeprom[mleaf->leafdata];
		unsigned len = mleaf->len;
		// Leaf bytes past the leaf's end read as zero.
		auto byte = [&](unsigned i) -> uint8_t { return i < len ? p[i] : 0; };
		switch (mleaf->type) {
		case 0:
			tp->if_port = byte(0);
			// The first write carries the pin directions, marked by 0x100, and the second the pin
			// values; the pins must be outputs before a value can drive them.
			tp->regs.write32(CSR12, 0x100 | mt->csr12dir);
			tp->regs.write32(CSR12, byte(1));
			// For the SMC fixup's command byte 0x6d: 0x6d & 0x71 = 0x61, shifted to 0x01840000,
			// and with CSR6_MBO the result is 0x03840000, which has the port select and scrambler
			// on.
			new_csr6 = ((byte(2) & 0x71u) << 18) | CSR6_MBO;
			break;
		case 2:
		case 4: {
			tp->if_port = byte(0) & 0x0f;
			if (tulip_media_cap(tp->if_port) & MEDIA_ALWAYS_FD)
				tp->full_duplex = true;
			// A board with a reset leaf has that sequence replayed before the new media is set up,
			// provided it fits in its leaf.
			if (mt->has_reset) {
				const tulip_medialeaf* rleaf = &mt->mleaf[mt->has_reset - 1];
				const uint8_t* r = &tp->eeprom[rleaf->leafdata];
				unsigned n = rleaf->len >= 1 ? r[0] : 0;
				if (1 + 2 * n <= rleaf->len)
					tulip_write_sequence(r + 1, n, true, CSR15);
			}
			// Words after the media byte: CSR13-15 and the port settings.
			auto word = [&](unsigned i) -> uint32_t {
				// A word that is not wholly inside the leaf reads as zero, like the bytes above.
				return 1 + 2 * i + 2 <= len ? get_le16(&p[1 + 2 * i]) : 0;
			};
			if (byte(0) & 0x40) {
				// Zero in CSR13 holds the serial interface in reset while CSR14 and CSR15 change;
				// the last write to CSR13 lets it run with the new settings.
				tp->regs.write32(CSR13, 0);
				tp->regs.write32(CSR14, word(1));
				tp->regs.write32(CSR15, (word(3) << 16) | word(2));
				tp->regs.write32(CSR15, (word(4) << 16) | word(2));
				tp->regs.write32(CSR13, word(0));
			} else {
				// Defaults by media code 0 to 4, for leaves that bring no register words of their
				// own.
				static const uint32_t csr14_default[] = {0xffff, 0x0705, 0x0705, 0x0000, 0x7f3d};
				tp->regs.write32(CSR13, 0);
				tp->regs.write32(CSR14, tp->if_port < 5 ? csr14_default[tp->if_port] : 0x3ff7f);
				tp->regs.write32(CSR15, (word(0) << 16) | 8);
				tp->regs.write32(CSR15, (word(1) << 16) | 8);
				tp->regs.write32(CSR13, 1);
			}
			new_csr6 = mleaf->type == 4 ? (CSR6_SC | CSR6_MBO | CSR6_CA) | ((byte(2) & 0x71u) << 18)
						    : CSR6_SIA;
			break;
		}
		case 1:
		case 3: {
			// phy number, then the general-purpose and reset sequences, then capabilities.
			unsigned phy_num = byte(0);
			unsigned pos = 1;
			bool words = mleaf->type == 3;
			unsigned unit = words ? 2 : 1;
			const uint8_t* init = nullptr;
			const uint8_t* reset = nullptr;
			unsigned init_n = 0, reset_n = 0;
			if (pos < len) {
				// Each sequence is a count followed by that many units, one byte each for type 1
				// and two for type 3. The pointers are kept for later because nothing may be sent
				// until both lengths are checked.
				init_n = p[pos++];
				init = &p[pos];
				pos += init_n * unit;
			}
			if (pos < len) {
				reset_n = p[pos++];
				reset = &p[pos];
				pos += reset_n * unit;
			}
			if (pos > len) {
				init_n = reset_n = 0; // sequences that run past the leaf are not sent
				pos = len;
			}
			tp->if_port = MEDIA_MII;
			if (words) {
				// The leaf stores the reset sequence second, but it goes out first, so the initial
				// pin settings are what remains afterwards.
				if (reset)
					tulip_write_sequence(reset, reset_n, true, CSR15);
				if (init)
					tulip_write_sequence(init, init_n, true, CSR15);
			} else {
				tp->regs.write32(CSR12, 0x100 | mt->csr12dir);
				if (reset)
					tulip_write_sequence(reset, reset_n, false, CSR12);
				if (init)
					tulip_write_sequence(init, init_n, false, CSR12);
			}
			if (pos + 2 <= len && phy_num < TULIP_MAX_PHYS) {
				// Bit 0 is the selector value that register 4 needs for Ethernet.
				tp->advertising[phy_num] = static_cast<uint16_t>(get_le16(&p[pos]) | 1);
				if (startup && tp->mii_cnt) {
					// The first advertisement chosen sticks: a value already settled by the PHY
					// scan or an earlier reset is sent again in preference to the leaf's.
					if (!tp->mii_advertise)
						tp->mii_advertise = tp->advertising[phy_num];
					mdio_write(tp->phys[0], 4, tp->mii_advertise);
				}
			}
			new_csr6 = CSR6_MII;
			break;
		}
		default:
			new_csr6 = CSR6_MII;
		}
	} else if (tp->chip_id == DC21041) {
		static const uint16_t csr14[] = {0xffff, 0xf7fd, 0xf7fd, 0x7f3f, 0x7f3d};
		static const uint16_t csr15[] = {0x0008, 0x0006, 0x000e, 0x0008, 0x0008};
		static const uint16_t csr13[] = {0xef01, 0xef09, 0xef09, 0xef01, 0xef09};
		// The three tables cover media codes 0 to 4; any other falls back to entry 0.
		unsigned port = tp->if_port > 4 ? 0 : tp->if_port;
		tp->regs.write32(CSR13, 0);
		tp->regs.write32(CSR14, csr14[port]);
		tp->regs.write32(CSR15, csr15[port]);
		tp->regs.write32(CSR13, csr13[port]);
		new_csr6 = CSR6_SC | CSR6_CA;
	} else if (tp->chip_id == LC82C168) {
		if (startup && !tp->if_port)
			tp->if_port = tp->mii_cnt ? MEDIA_MII : 0;
		if (tp->mii_cnt) {
			tp->regs.write32(CSR15, 1);
			tp->regs.write32(PNIC_NWAY, 0x0201b07a);
			new_csr6 = 0x810c0000;
		} else {
			tp->regs.write32(CSR12, 0x32);
			tp->regs.write32(PNIC_NWAY, 0x0001b078);
			tp->regs.write32(PNIC_NWAY, 0x0201b078);
			new_csr6 = 0x00420000;
		}
	} else if (tp->chip_id == DC21040) {
		static const uint8_t csr13_media[] = {0x02, 0x0c, 0x08, 0x04, 0x04, 0x00};
		tp->regs.read32(CSR12);
		if (tulip_media_cap(tp->if_port) & MEDIA_ALWAYS_FD)
			tp->full_duplex = true;
		tp->regs.write32(CSR11, 0x6969);
		tp->regs.write32(CSR13, 0);
		if (tulip_media_cap(tp->if_port) & MEDIA_ALT_CSR) {
			tp->regs.write32(CSR14, 0x705);
			tp->regs.write32(CSR15, 6);
		} else {
			tp->regs.write32(CSR14, 0xffff);
			tp->regs.write32(CSR15, 0);
		}
		// Media code 1, for example, gives 0x0c | 0x8f01 = 0x8f0d; a code past the table adds
		// nothing.
		unsigned m = tp->if_port < sizeof(csr13_media) ? csr13_media[tp->if_port] : 0;
		tp->regs.write32(CSR13, m | 0x8f01);
		new_csr6 = CSR6_CA;
	} else {
		// Any earlier port choice is replaced: MII when a PHY was found, otherwise media code 3,
		// whose capabilities lead to 0x38600000.
		tp->if_port = tp->mii_cnt ? MEDIA_MII : 3;
		if (tulip_media_cap(tp->if_port) & MEDIA_IS_MII)
			new_csr6 = CSR6_MII;
		else
			new_csr6 = (tulip_media_cap(tp->if_port) & MEDIA_ALT_CSR) ? 0x28600000 : 0x38600000;
	}
	// Carries over the low half of the previous mode except bit 9, the duplex bit, which is taken
	// afresh from full_duplex so that an old setting cannot linger.
	tp->csr6 = new_csr6 | (tp->csr6 & 0xfdff) | (tp->full_duplex ? CSR6_FD : 0);
}

// Symbol-mode autonegotiation on the 21041, 21143 and PNIC-II without a PHY.
static void nway_start() {
	tp->if_port = 0;
	tp->nway = tp->mediasense = true;
	uint32_t sym = tp->sym_advertise;
	if (tp->chip_id == PNIC2) {
		// The mode is only prepared here; tulip_reset writes it. Shifting by 3 moves ability bit
		// 0x40 to 0x200, the full-duplex bit.
		tp->csr6 = 0x01000000 | ((sym << 3) & CSR6_FD);
		return;
	}
	tp->regs.write32(CSR13, 1);
	// The abilities move into CSR14's own places. With the 21041's default of 0x61, the first term
	// is 0, the second 0x40, and the register gets 0xffff.
	tp->regs.write32(CSR14, ((sym << 9) & 0xf0000) | ((sym << 1) & 0x40) | 0xffbf);
	tp->csr6 = CSR6_SIA | ((sym << 3) & CSR6_FD);
	tp->regs.write32(CSR6, tp->csr6);
	if (tp->mtable.csr15dir) {
		tp->regs.write16(CSR15, static_cast<uint16_t>(tp->mtable.csr15dir));
		tp->regs.write16(CSR15, static_cast<uint16_t>(tp->mtable.csr15val));
	} else {
		tp->regs.write16(CSR15, 8);
	}
	// Written last, since this starts the serial interface with the CSR14 and CSR15 values set
	// above.
	tp->regs.write32(CSR13, tp->chip_id == DC21041 ? 0xef01 : 0x1301);
}

// ---- reset -----------------------------------------------------------------------------

static void tulip_init_ring() {
	tulip_dma* b = &tulip_bufs;
	tp->cur_rx = 0;
	for (unsigned i = 0; i < RX_RING; i++) {
		b->rx_ring[i].status = DESC_OWN;
		b->rx_ring[i].length = BUFLEN;
		b->rx_ring[i].buffer1 = static_cast<uint32_t>(virt_to_bus(&b->rxb[i * BUFLEN]));
		b->rx_ring[i].buffer2 = static_cast<uint32_t>(virt_to_bus(&b->rx_ring[(i + 1) % RX_RING]));
	}
	// Comes after the loop because the loop gives every entry a plain length.
	b->rx_ring[RX_RING - 1].length = DESC_RING_END | BUFLEN;
	for (unsigned i = 0; i < TX_RING; i++) {
		b->tx_ring[i].status = 0;
		b->tx_ring[i].length = 0;
		b->tx_ring[i].buffer1 = static_cast<uint32_t>(virt_to_bus(b->txb));
		b->tx_ring[i].buffer2 = static_cast<uint32_t>(virt_to_bus(&b->tx_ring[(i + 1) % TX_RING]));
	}
	b->tx_ring[TX_RING - 1].length = DESC_RING_END | BUFLEN;
}

// Watches descriptor 0 only. The limit keeps a chip that never sends from hanging the caller; both
// callers carry on after a timeout.
static bool tulip_wait_tx(unsigned long ticks) {
	unsigned long start = currticks();
	while (tulip_bufs.tx_ring[0].status & DESC_OWN) {
		if (currticks() - start >= ticks)
			return false;
		cpu_pause();
	}
	return true;
}

// Takes the first leaf with this media code and leaves cur_index alone when there is none.
static bool tulip_find_leaf(unsigned media) {
	for (unsigned i = 0; i < tp->mtable.leafcount; i++) {
		if (tp->mtable.mleaf[i].media == media) {
			tp->cur_index = i;
			return true;
		}
	}
	return false;
}

// Brings the chip from any state to running, and is used both to start it and to shut it down. It
// stops the engines, resets, rebuilds the rings, sets the address filter, chooses the media, and
// starts the receiver last.
static void tulip_reset() {
	tulip_dma* b = &tulip_bufs;
	csr_clear(CSR6_ST | CSR6_SR, CSR6);
	if (tp->mii_cnt || tp->mtable.has_mii)
		tp->regs.write32(CSR6, CSR6_MII_RESET);
	// The software reset loses the bus mode, so csr0 is written again after it, with a tick of
	// settling time on each side.
	tp->regs.write32(CSR0, CSR0_RESET);
	tulip_wait(1);
	tp->regs.write32(CSR0, tp->csr0);
	tulip_wait(1);

	tulip_init_ring();

	const uint8_t* a = node_addr;
	if (tp->chip_id == PNIC2) {
		// For 00:11:22:33:44:55 this writes 0x33225544 here and 0x11001100 below, where the
		// multiplication copies the low half into the high one.
		tp->regs.write32(PNIC2_ADDR0,
				 (uint32_t(a[2]) << 16) | (uint32_t(a[3]) << 24) | a[4] | (uint32_t(a[5]) << 8));
		tp->regs.write32(PNIC2_ADDR1, ((uint32_t(a[1]) << 8) | a[0]) * 0x10001);
	}
	if (!(tp->flags & MC_HASH_ONLY)) {
		// Perfect filter: our address in the first slot, broadcast in every other.
		memset(b->txb, 0xff, SETUP_FRAME_LEN);
		// The frame is 16 slots of 12 bytes, with two address bytes in the low half of each 32-bit
		// word. The address therefore fills bytes 0, 1, 4, 5, 8 and 9.
		for (unsigned i = 0; i < 3; i++) {
			b->txb[4 * i] = a[2 * i];
			b->txb[4 * i + 1] = a[2 * i + 1];
		}
		b->tx_ring[0].length = TX_SETUP | SETUP_FRAME_LEN;
		// The length must be visible before the ownership bit, or the chip could act on a
		// half-written descriptor.
		mb();
		b->tx_ring[0].status = DESC_OWN;
	} else if (tp->flags & IS_ASIX) {
		// CSR13 selects an entry and CSR14 fills it: 0 and 1 take the address, low byte first,
		// while 2 and 3 are zeroed.
		tp->regs.write32(CSR13, 0);
		tp->regs.write32(CSR14, a[0] | (uint32_t(a[1]) << 8) | (uint32_t(a[2]) << 16) | (uint32_t(a[3]) << 24));
		tp->regs.write32(CSR13, 1);
		tp->regs.write32(CSR14, a[4] | (uint32_t(a[5]) << 8));
		tp->regs.write32(CSR13, 2);
		tp->regs.write32(CSR14, 0);
		tp->regs.write32(CSR13, 3);
		tp->regs.write32(CSR14, 0);
	} else if (tp->chip_id == COMET) {
		tp->regs.write32(COMET_ADDR0,
				 a[0] | (uint32_t(a[1]) << 8) | (uint32_t(a[2]) << 16) | (uint32_t(a[3]) << 24));
		tp->regs.write32(COMET_ADDR1, a[4] | (uint32_t(a[5]) << 8));
		tp->regs.write32(COMET_HASH0, 0);
		tp->regs.write32(COMET_HASH1, 0);
	}

	// The list bases must be in place before CSR6 starts either engine; they match the rewound
	// cur_rx.
	tp->regs.write32(CSR3, static_cast<uint32_t>(virt_to_bus(b->rx_ring)));
	tp->regs.write32(CSR4, static_cast<uint32_t>(virt_to_bus(b->tx_ring)));

	tp->saved_if_port = tp->if_port;
	if (tp->has_mtable) {
		bool found = false;
		if (tp->if_port) {
			// Every MII-capable code looks for the one MII leaf, and forced 10BASE-T (12) looks
			// for code 0; other codes look for themselves.
			unsigned want = (tulip_media_cap(tp->if_port) & MEDIA_IS_MII) ? MEDIA_MII
					: tp->if_port == MEDIA_10BASET_FORCED         ? 0
										      : tp->if_port;
			found = tulip_find_leaf(want);
		} else if (!(tp->mtable.defaultmedia & 0x0800)) {
			found = tulip_find_leaf(tp->mtable.defaultmedia & 0x0f);
		}
		if (!found) {
			unsigned i = tp->mtable.leafcount - 1;
			// Walks back from the last leaf past those that are always full duplex. The SMC
			// fixup's leaves are media 0, 4, 3 and 5: 5 is skipped and leaf 2, media 3, is taken.
			// leafcount is at least 1 whenever has_mtable is set.
			while (i > 0 && (tulip_media_cap(tp->mtable.mleaf[i].media) & MEDIA_ALWAYS_FD))
				i--;
			tp->cur_index = i;
		}
	}
	// Cleared so that tulip_select_media has no old low bits to carry over.
	tp->csr6 = 0;
	tp->nwayset = false;

	if (tp->if_port) {
		if (tp->chip_id == DC21143 && (tulip_media_cap(tp->if_port) & MEDIA_IS_MII)) {
			tp->regs.write32(CSR13, 0);
			tp->regs.write32(CSR14, 0);
			tp->regs.write16(CSR15, 8);
		}
		tulip_select_media(true);
	} else if (tp->chip_id == DC21041 || tp->chip_id == PNIC2) {
		nway_start();
	} else if (tp->chip_id == DC21143) {
		if (tp->mii_cnt) {
			tulip_select_media(true);
			tp->regs.write32(CSR6, CSR6_SC | CSR6_MBO | CSR6_CA);
			// Replaces the mode that tulip_select_media has just composed; that call is made for
			// the leaf's pin sequences and advertisement.
			tp->csr6 = CSR6_SC | CSR6_MII;
			tp->if_port = MEDIA_MII;
			tp->regs.write32(CSR13, 0);
			tp->regs.write32(CSR14, 0);
		} else {
			nway_start();
		}
	} else if (tp->chip_id == LC82C168 && !tp->mii_cnt) {
		if (!(tp->regs.read32(CSR5) & 0x10)) {
			tp->regs.write32(CSR12, 0x32);
			tp->csr6 = 0x00420000;
			tp->regs.write32(PNIC_NWAY, 0x0001b078);
			tp->regs.write32(PNIC_NWAY, 0x0201b078);
		} else {
			uint32_t nway = tp->regs.read32(PNIC_NWAY);
			if (nway & 0x78000000) {
				// Ports 3 and 5 are odd and 4 is even, so the tests of if_port & 1 below separate
				// them. A value of 0x40000000 gives port 3, 0x33 in CSR12 and a mode of
				// 0x01860000.
				tp->if_port = (nway & 0x20000000) ? 5 : (nway & 0x40000000) ? 3 : 4;
				tp->nwayset = true;
				tp->regs.write32(CSR12, 0x32 | (tp->if_port & 1));
				if (tp->if_port & 1)
					tp->regs.write32(PNIC_NWAY, 0x1f868);
				tp->csr6 = (tp->if_port & 1) ? 0x01860000 : 0x00420000;
				if (nway & 0x30000000) {
					tp->full_duplex = true;
					tp->csr6 = (tp->csr6 & 0xffff0000) | CSR6_FD;
				}
				tp->regs.write32(CSR6, tp->csr6 | CSR6_SR);
				tp->regs.write32(CSR6, tp->csr6 | CSR6_SR | CSR6_ST);
			}
		}
	} else if (tp->chip_id == LC82C168) {
		tp->if_port = MEDIA_MII;
		tp->csr6 = CSR6_MII_RESET | (tp->full_duplex ? CSR6_FD : 0);
		tp->regs.write32(CSR15, 1);
	} else if (tp->chip_id == MX98713 || tp->chip_id == COMPEX9881) {
		tp->csr6 = 0x01880000 | (tp->full_duplex ? CSR6_FD : 0);
		// Keeps the register's low half as read and replaces the upper half.
		tp->regs.write32(MX_CSR16, tp->regs.read16(MX_CSR16) | 0x0f370000);
	} else if (tp->chip_id == MX98715 || tp->chip_id == MX98725) {
		tp->csr6 = 0x01a80200;
		tp->regs.write32(MX_CSR16, tp->regs.read16(MX_CSR16) | 0x0f370000);
		tp->regs.write32(CSR20, tp->regs.read16(CSR20) | 0x11000);
	} else if (tp->chip_id == AX88140 || tp->chip_id == AX88141) {
		tp->csr6 = tp->mii_cnt ? 0x00040100 : 0x00000100;
	} else if (tp->chip_id == COMET) {
		tp->regs.write32(COMET_CTL, tp->regs.read32(COMET_CTL) | 1);
		tp->csr6 = 0x00040000;
	} else {
		tulip_select_media(true);
	}

	// The mode is loaded with both engines off. The transmitter alone then starts, so the setup
	// frame has gone through before reception begins.
	tp->regs.write32(CSR6, tp->csr6 & ~(CSR6_ST | CSR6_SR));
	if (!(tp->flags & MC_HASH_ONLY)) {
		// Send the setup frame before anything else.
		tp->regs.write32(CSR6, tp->csr6 | CSR6_ST);
		// The write itself is the poll demand: it makes the chip look at the transmit list now.
		tp->regs.write32(CSR1, 0);
		tulip_wait_tx(TX_TIMEOUT);
	}

	if (tp->chip_id == LC82C168) {
		int status = mdio_read(tp->phys[0], 1);
		int lpar = mdio_read(tp->phys[0], 5);
		// The link bit latches low after a loss, so a second read is needed to see whether the
		// link is up now.
		if (!(status & 4))
			status = mdio_read(tp->phys[0], 1);
		if (status != 0xffff && (status & 4)) {
			uint32_t csr6 = tp->regs.read32(CSR6);
			// 0x140 covers the partner's two full-duplex abilities, 0x40 at 10 Mb/s and 0x100 at
			// 100 Mb/s; 0x380 below covers the 100 Mb/s ones.
			tp->full_duplex = (lpar & 0x140) != 0;
			if (tp->advertising[0] & 0x380 & lpar)
				csr6 &= ~CSR6_TTM;
			else
				csr6 |= CSR6_TTM;
			if (lpar & 0x140)
				csr6 |= CSR6_FD;
			tp->regs.write32(CSR6, csr6);
		}
	}

	tp->regs.write32(CSR6, (tp->regs.read32(CSR6) & CSR6_KEEP) | CSR6_PM);
	tp->csr6 = (tp->csr6 & CSR6_KEEP) | CSR6_PM;
	tp->regs.write32(CSR6, tp->csr6 | CSR6_ST | CSR6_SR);
}

// ---- transmit and receive --------------------------------------------------------------

static void tulip_transmit(legacy_nic*, const uint8_t* dest, unsigned int type, unsigned int size,
			   const uint8_t* data) {
	tulip_dma* b = &tulip_bufs;
	// The frame must fit the one transmit buffer: never send a cut one.
	if (size > ETH_FRAME_LEN - ETH_HLEN)
		return;
	// There is one transmit buffer and one descriptor in use, so the engine is stopped while they
	// are refilled, and CSR4 may be rewound only while it is stopped.
	csr_clear(CSR6_ST, CSR6);
	memcpy(b->txb, dest, ETH_ALEN);
	memcpy(b->txb + ETH_ALEN, node_addr, ETH_ALEN);
	b->txb[12] = static_cast<uint8_t>(type >> 8);
	b->txb[13] = static_cast<uint8_t>(type);
	memcpy(b->txb + ETH_HLEN, data, size);
	unsigned len = size + ETH_HLEN;
	if (len < ETH_ZLEN) {
		// Zeroes the padding, so bytes of an earlier frame or of the setup frame do not go out. A
		// 28-byte payload makes 42 bytes, and the rest up to ETH_ZLEN is cleared.
		memset(b->txb + len, 0, ETH_ZLEN - len);
		len = ETH_ZLEN;
	}
	// One descriptor holds the whole frame, so it is both first and last segment.
	b->tx_ring[0].length = TX_LAST_SEG | TX_FIRST_SEG | len;
	mb();
	b->tx_ring[0].status = DESC_OWN;
	mb();
	// Points the chip back at descriptor 0, which is reused for every frame; without this it would
	// go on to the next entry.
	tp->regs.write32(CSR4, static_cast<uint32_t>(virt_to_bus(b->tx_ring)));
	tp->regs.write32(CSR6, tp->regs.read32(CSR6) | CSR6_ST);
	tp->regs.write32(CSR1, 0);
	tulip_wait_tx(TX_TIMEOUT);
	csr_clear(CSR6_ST, CSR6);
}

// Returns the byte count to copy, or -1 for a frame to drop. The length is in bits 16 to 29: a
// status of 0x05ee0000 means 1518 bytes and returns 1514. Shorter counts are returned unchanged.
int tulip_rx_length(uint32_t status) {
	if (status & RX_ERROR_SUMMARY)
		return -1;
	unsigned len = (status >> 16) & 0x3fff;
	// The length counts the FCS; the wrapper's buffer holds the frame without it.
	if (len < ETH_HLEN || len > ETH_FRAME_LEN + ETH_FCS_LEN)
		return -1;
	return int(len > ETH_FRAME_LEN ? ETH_FRAME_LEN : len);
}

// With `retrieve` zero it only reports whether a descriptor is waiting and leaves it in place.
// Otherwise it copies the frame out, gives the descriptor back and moves on. A bad frame is
// consumed too but reported as 0.
static int tulip_poll(legacy_nic* nic, int retrieve) {
	// CSR5 holds each cause until a one is written to it. Acknowledged before the ring
	// is looked at, so a frame that lands after the look raises its cause again.
	tp->regs.ack32(CSR5, CSR5_CAUSES);
	tulip_dma* b = &tulip_bufs;
	tulip_desc* desc = &b->rx_ring[tp->cur_rx];
	uint32_t status = desc->status;
	if (status & DESC_OWN)
		return 0;
	if (!retrieve)
		return 1;
	// The buffer must be read after the status that says the chip has finished with it.
	rmb();
	int len = tulip_rx_length(status);
	if (len > 0) {
		memcpy(nic->packet, &b->rxb[tp->cur_rx * BUFLEN], unsigned(len));
		nic->packetlen = unsigned(len);
	}
	// The copy has to be complete before the descriptor goes back, since the chip may then
	// overwrite the buffer at once.
	mb();
	desc->status = DESC_OWN;
	tp->cur_rx = (tp->cur_rx + 1) % RX_RING;
	return len > 0;
}

// Nothing to do: the chip's interrupt mask is written as zero and the wrapper drives the card by
// polling.
static void tulip_irq(legacy_nic*, int) {}

static const legacy_nic_operations tulip_operations = {
	.connect = legacy_dummy_connect,
	.poll = tulip_poll,
	.transmit = tulip_transmit,
	.irq = tulip_irq,
};

// ---- probe and disable -----------------------------------------------------------------

static bool tulip_poll_csr9(uint32_t* value) {
	for (unsigned i = 0; i < 100000; i++) {
		*value = tp->regs.read32(CSR9);
		if (!(*value & CSR9_BUSY))
			return true;
	}
	return false;
}

void tulip_srom_address(const uint8_t (&ee)[TULIP_SROM_SIZE], uint8_t* mac) {
	unsigned sa_offset = 0;
	// If the first 8 bytes are repeated at 16, the address is at the start; otherwise it is at
	// byte 20. A leading ff ff 00 overrides both and puts it at byte 2.
	if (memcmp(ee, ee + 16, 8) != 0)
		sa_offset = 20;
	if (ee[0] == 0xff && ee[1] == 0xff && ee[2] == 0)
		sa_offset = 2;
	memcpy(mac, ee + sa_offset, ETH_ALEN);
}

// Turns whatever was read into a usable address and remembers it for the next board. A negative
// sum asks for one to be computed from the bytes; the PNIC path passes its own.
void tulip_settle_address(uint8_t* mac, int sum) {
	// These first bytes show an address stored with each pair swapped: c0:00:11:22:33:44 becomes
	// 00:c0:22:11:44:33.
	if ((mac[0] == 0xa0 || mac[0] == 0xc0) && mac[1] == 0) {
		for (unsigned i = 0; i < ETH_ALEN; i += 2) {
			uint8_t t = mac[i];
			mac[i] = mac[i + 1];
			mac[i + 1] = t;
		}
	}
	if (sum < 0) {
		sum = 0;
		for (unsigned i = 0; i < ETH_ALEN; i++)
			sum += mac[i];
	}
	sum &= 0xffff;
	// For a computed sum, 0 means all bytes zero and 1530 all bytes 0xff. The first such board
	// gets 00:4c:69:6e:75:79; only the last byte is raised, with no carry.
	if (sum == 0 || sum == 6 * 0xff) {
		memcpy(mac, last_phys_addr, ETH_ALEN);
		mac[5] = static_cast<uint8_t>(mac[5] + 1);
	}
	memcpy(last_phys_addr, mac, ETH_ALEN);
}

// Fills node_addr from wherever the chip kind keeps its address. Only the last branch also fills
// the SROM copy that the media table is parsed from.
static void tulip_read_mac() {
	uint8_t* ee = tp->eeprom;
	uint16_t sum = 0;
	if (tp->chip_id == DC21040) {
		// The write rewinds the address stream; each read of CSR9 that is not busy then yields one
		// byte.
		tp->regs.write32(CSR9, 0);
		for (unsigned i = 0; i < ETH_ALEN; i++) {
			uint32_t value;
			tulip_poll_csr9(&value);
			node_addr[i] = static_cast<uint8_t>(value);
		}
	} else if (tp->chip_id == LC82C168) {
		for (unsigned i = 0; i < 3; i++) {
			uint32_t value;
			tp->regs.write32(PNIC_ADDR, 0x600 | i);
			tulip_poll_csr9(&value);
			node_addr[2 * i] = static_cast<uint8_t>(value);
			node_addr[2 * i + 1] = static_cast<uint8_t>(value >> 8);
			sum = static_cast<uint16_t>(sum + (value & 0xffff));
		}
	} else if (tp->chip_id == COMET) {
		uint32_t lo = tp->regs.read32(COMET_ADDR0), hi = tp->regs.read32(COMET_ADDR1);
		for (unsigned i = 0; i < 4; i++)
			node_addr[i] = static_cast<uint8_t>(lo >> (8 * i));
		node_addr[4] = static_cast<uint8_t>(hi);
		node_addr[5] = static_cast<uint8_t>(hi >> 8);
	} else {
		read_eeprom(0xff, 8);
		for (unsigned i = 0; i < TULIP_SROM_SIZE / 2; i++) {
			uint16_t w = read_eeprom(i, 6);
			// Low byte first, so get_le16 on the copy gives back the SROM's own words.
			ee[2 * i] = static_cast<uint8_t>(w);
			ee[2 * i + 1] = static_cast<uint8_t>(w >> 8);
		}
		tulip_srom_address(tp->eeprom, node_addr);
	}
	tulip_settle_address(node_addr, tp->chip_id == LC82C168 ? int(sum) : -1);
}

// Applies only to an SROM whose first 8 bytes repeat at 16, the old layout without a media table.
// It writes the board's table into the copy and returns the board's name, or null with the bytes
// untouched.
const char* tulip_srom_fixup(uint8_t (&ee)[TULIP_SROM_SIZE], const uint8_t* mac) {
	if (memcmp(ee, ee + 16, 8) != 0)
		return nullptr;
	const tulip_fixup* fix = nullptr;
	for (const tulip_fixup& f : eeprom_fixups) {
		if (memcmp(mac, f.prefix, 3) != 0)
			continue;
		fix = &f;
		// Two boards share the 00:00:e8 prefix: the SROM tells them apart.
		if (f.prefix[2] == 0xe8 && ee[FIXUP_OFFSET] == 0x55)
			fix = &eeprom_fixups[4];
		break;
	}
	if (!fix)
		return nullptr;
	// The longest entry, 16 words, fills bytes 0x1a to 0x39.
	for (unsigned i = 0; i < fix->count; i++) {
		ee[FIXUP_OFFSET + 2 * i] = static_cast<uint8_t>(fix->words[i]);
		ee[FIXUP_OFFSET + 2 * i + 1] = static_cast<uint8_t>(fix->words[i] >> 8);
	}
	return fix->name;
}

// Must follow tulip_read_mac, which supplies both the SROM copy and the address prefix that picks
// a fixup. An old-style SROM without a fixup leaves the board without a table.
static void tulip_media_setup() {
	tp->has_mtable = false;
	if (!(tp->flags & HAS_MEDIA_TABLE))
		return;
	if (memcmp(tp->eeprom, tp->eeprom + 16, 8) == 0 && !tulip_srom_fixup(tp->eeprom, node_addr))
		return;
	if (tp->chip_id != DC21041 && tp->eeprom[SROM_LEAF_OFFSET])
		tp->has_mtable = tulip_parse_media_table(tp->eeprom, tp->flags, &tp->mtable, &tp->sym_advertise);
}

// Finds the PHYs and starts negotiation on each. It needs the result of tulip_media_setup, because
// a table with an MII leaf both calls for the scan and supplies the sequences to send before it.
static void tulip_mii_setup() {
	tulip_mtable* mt = &tp->mtable;
	bool scan = (tp->flags & ALWAYS_CHECK_MII) || (!tp->has_mtable && (tp->flags & HAS_MII)) ||
		    (tp->has_mtable && mt->has_mii);
	if (!scan)
		return;
	if (tp->has_mtable && mt->has_mii) {
		for (unsigned i = 0; i < mt->leafcount; i++) {
			if (mt->mleaf[i].media == MEDIA_MII) {
				tp->cur_index = i;
				// Applying the leaf sets if_port to MII as a side effect; the old value goes back
				// so that tulip_reset can still tell that no port was chosen.
				unsigned saved = tp->if_port;
				tulip_select_media(false);
				tp->if_port = saved;
				break;
			}
		}
	}
	for (unsigned phy = 0; phy < 32 && tp->mii_cnt < TULIP_MAX_PHYS; phy++) {
		int status = mdio_read(phy, 1);
		// Accepts a status with bits 15 and 0 set and 8 and 9 clear, or one with bit 15 clear and
		// any of bits 11 to 14 set. 0x782d passes, while 0xffff and 0x0000, the usual readings
		// from an empty address, do not.
		if ((status & 0x8301) != 0x8001 && ((status & 0x8000) || !(status & 0x7800)))
			continue;
		int bmcr = mdio_read(phy, 0);
		int reg4 = mdio_read(phy, 4);
		unsigned idx = tp->mii_cnt;
		// An advertisement already settled wins, then the leaf's, then what the PHY holds; the
		// last case also settles it for the PHYs that follow.
		uint16_t to_advert = tp->mii_advertise      ? tp->mii_advertise
				     : tp->advertising[idx] ? tp->advertising[idx]
							    : (tp->mii_advertise = static_cast<uint16_t>(reg4));
		tp->phys[idx] = static_cast<uint8_t>(phy);
		tp->advertising[idx] = to_advert;
		tp->mii_cnt++;
		if (uint16_t(reg4) != to_advert)
			mdio_write(phy, 4, to_advert);
		// Clears the reset bit and turns on autonegotiation (0x1000), adding full duplex (0x0100)
		// when that is set.
		mdio_write(phy, 0, (unsigned(bmcr) & ~0x8000u) | 0x1000 | (tp->full_duplex ? 0x0100 : 0));
	}
	// The table promises a PHY but none answered, so address 1 is assumed and the later code still
	// takes its MII paths.
	if (tp->has_mtable && mt->has_mii && tp->mii_cnt == 0) {
		tp->phys[0] = 1;
		tp->mii_cnt = 1;
	}
}

// Returns 1 when the card is taken and 0 when it is not. Refusals all come before the address is
// read, so last_phys_addr moves on only for a card that is kept.
static int tulip_probe_body(legacy_nic* nic, pci_device* pci) {
	if (!pci->ioaddr || pci->ioaddr > 0xffff)
		return 0;
	// Descriptors and buffers are handed to the chip by 32-bit address.
	if (virt_to_bus(&tulip_bufs + 1) > 0xffffffffull)
		return 0;
	*tp = {};
	// The low two bits of an I/O base address register are flags, not address.
	tp->regs = io_window::port(static_cast<uint16_t>(pci->ioaddr & ~uint64_t(3)), TULIP_IO_LEN);
	nic->ioaddr = static_cast<uint32_t>(tp->regs.base());
	nic->irqno = 0;
	node_addr = nic->node_addr;
	adjust_pci_device(pci);

	// Interrupts are masked and both engines stopped before anything else, in case the card was
	// left running.
	tp->regs.write32(CSR7, 0);
	csr_clear(CSR6_ST | CSR6_SR, CSR6);
	tp->regs.read32(CSR8);

	unsigned idx = 0;
	while (idx < TARN_ARRAY_SIZE(tulip_ident) &&
	       (tulip_ident[idx].vendor != pci->vendor || tulip_ident[idx].device != pci->device))
		idx++;
	if (idx == TARN_ARRAY_SIZE(tulip_ident))
		return 0;
	tp->pci_id_idx = idx;
	tp->chip_id = tulip_ident[idx].chip;
	tp->flags = tulip_tbl[tp->chip_id].flags;
	tp->nic_name = tulip_tbl[tp->chip_id].name;
	tp->vendor_id = pci->vendor;
	tp->dev_id = pci->device;
	// Done before the CSR5 test, because a chip that is still powered down may not answer there.
	if (tp->flags & HAS_PWRDWN)
		pci_write_config_dword(pci, 0x40, 0);
	// All ones is what a read returns when no device responds.
	if (tp->regs.read32(CSR5) == 0xffffffff)
		return 0;
	pci_read_config_byte(pci, PCI_REVISION, &tp->revision);

	// A 21041 without an SROM streams its address through CSR9 like a 21040.
	if (tp->chip_id == DC21041 && (tp->regs.read32(CSR9) & 0x8000)) {
		tp->chip_id = DC21040;
		tp->flags = tulip_tbl[DC21040].flags;
	}
	tulip_read_mac();

	tp->csr0 = CSR0_DEFAULT;
	if (tp->chip_id == DC21143 && tp->revision == 0x41)
		tp->csr0 = CSR0_21143_REV41;
	if (tp->flags & IS_ASIX)
		tp->csr0 = CSR0_ASIX;

	tulip_media_setup();
	tulip_mii_setup();

	switch (tp->chip_id) {
	case DC21040:
		tp->regs.write32(CSR13, 0);
		tp->regs.write32(CSR13, 4);
		break;
	case DC21041:
		// Without a table nothing has filled this in; 0x61 offers 10 Mb/s in both duplex modes
		// plus the selector bit.
		if (!tp->sym_advertise)
			tp->sym_advertise = 0x61;
		tp->regs.write32(CSR13, 0);
		tp->regs.write32(CSR14, 0xffffffff);
		tp->regs.write32(CSR15, 8);
		tp->regs.write32(CSR6, tp->regs.read32(CSR6) | CSR6_FD);
		tp->regs.write32(CSR13, 0xef01);
		break;
	case DC21143:
	case PNIC2:
		if (tp->mii_cnt || (tulip_media_cap(tp->if_port) & MEDIA_IS_MII)) {
			tp->regs.write32(CSR6, CSR6_SC | CSR6_MBO | CSR6_CA);
			tp->regs.write32(CSR13, 0);
			tp->regs.write32(CSR14, 0);
			tp->regs.write32(CSR6, CSR6_SC | CSR6_MII);
		} else {
			nway_start();
		}
		break;
	case LC82C168:
		if (!tp->mii_cnt) {
			tp->nway = true;
			tp->regs.write32(CSR6, 0x420000);
			tp->regs.write32(CSR12, 0x30);
			tp->regs.write32(PNIC_NWAY, 0x0001f078);
			tp->regs.write32(PNIC_NWAY, 0x0201f078);
		}
		break;
	case MX98713:
	case COMPEX9881:
		tp->regs.write32(CSR6, 0);
		tp->regs.write32(CSR14, 0x711c0);
		tp->regs.write32(CSR13, 1);
		break;
	case MX98715:
	case MX98725:
		tp->regs.write32(CSR6, 0x01a80000);
		tp->regs.write32(CSR14, 0xffffffff);
		tp->regs.write32(CSR12, 0x1000);
		break;
	case COMET:
		break;
	default:
		if (tp->has_mtable)
			tp->regs.write32(CSR12, 0x100 | tp->mtable.csr12dir);
	}

	// Leaves the chip receiving, so everything it depends on, from csr0 to the PHY list, has to be
	// settled above.
	tulip_reset();
	nic->nic_op = &tulip_operations;
	// Give the link time to come up before the first transfer.
	tulip_wait(PROBE_SETTLE);
	return 1;
}

static void tulip_disable(legacy_nic*, pci_device*) {
	// The reset ends with both engines started, so they are stopped again after it; otherwise the
	// chip would go on writing into tulip_bufs.
	tulip_reset();
	tp->regs.write32(CSR7, 0);
	csr_clear(CSR6_ST | CSR6_SR, CSR6);
	tp->regs.read32(CSR8);
}

static void* tulip_get_drvdata(pci_device* pci) { return pci_get_drvdata(pci); }

// Ties the probe and disable functions to the wrapper, which keeps its record in the PCI device's
// driver data; the two functions below only pass it on.
static constexpr const legacy_driver* tulip_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, tulip_get_drvdata, tulip_probe_body, tulip_disable>;

static int tulip_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, tulip_legacy); }
static void tulip_remove(pci_device* pci) { legacy_remove(pci, tulip_legacy); }

// The ids the bus offers to this driver; tulip_ident then decides the chip kind.
static const pci_device_id tulip_nics[] = {
	{"dc21040", 0x1011, 0x0002, 0},         {"ds21140", 0x1011, 0x0009, 0},
	{"dc21041", 0x1011, 0x0014, 0},         {"ds21142", 0x1011, 0x0019, 0},
	{"3csoho100b-tx", 0x10b7, 0x9300, 0},   {"ali1563", 0x10b9, 0x5261, 0},
	{"mx98713", 0x10d9, 0x0512, 0},         {"mx98715", 0x10d9, 0x0531, 0},
	{"mxic-98715", 0x1113, 0x1217, 0},      {"lc82c115", 0x11ad, 0xc115, 0},
	{"82c168", 0x11ad, 0x0002, 0},          {"dm9100", 0x1282, 0x9100, 0},
	{"dm9102", 0x1282, 0x9102, 0},          {"dm9009", 0x1282, 0x9009, 0},
	{"dm9132", 0x1282, 0x9132, 0},          {"centaur-p", 0x1317, 0x0985, 0},
	{"an981", 0x1317, 0x0981, 0},           {"an983", 0x1113, 0x1216, 0},
	{"an983b", 0x1317, 0x9511, 0},          {"centaur-c", 0x1317, 0x1985, 0},
	{"intel21145", 0x8086, 0x0039, 0},      {"ax88140", 0x125b, 0x1400, 0},
	{"rl100tx", 0x11f6, 0x9881, 0},         {"xircomtulip", 0x115d, 0x0003, 0},
	{"tulip-0981", 0x104a, 0x0981, 0},      {"SGThomson-STE10100A", 0x104a, 0x2774, 0},
	{"tulip-9511", 0x1113, 0x9511, 0},      {"tulip-1561", 0x1186, 0x1561, 0},
	{"tulip-a120", 0x1259, 0xa120, 0},      {"tulip-ab02", 0x13d1, 0xab02, 0},
	{"tulip-ab03", 0x13d1, 0xab03, 0},      {"tulip-ab08", 0x13d1, 0xab08, 0},
	{"lanfinity", 0x14f1, 0x1803, 0},       {"tulip-8410", 0x1626, 0x8410, 0},
	{"tulip-1737-ab08", 0x1737, 0xab08, 0}, {"tulip-ab09", 0x1737, 0xab09, 0},
};

PCI_DRIVER(PCI_ORDER_TULIP)
tulip_driver = {
	.ids = tulip_nics,
	.id_count = TARN_ARRAY_SIZE(tulip_nics),
	.probe = tulip_probe,
	.remove = tulip_remove,
};

} // namespace tarn
