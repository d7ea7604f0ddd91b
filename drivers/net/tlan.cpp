/*
 * Drives a ThunderLAN PCI Ethernet controller by polling, behind the legacy NIC wrapper. Probe
 * matches the board, reads the station address from a bit-banged EEPROM, builds the descriptor
 * lists, resets the chip, picks a PHY and brings the link up before it publishes the operations.
 * After that, transmit and poll exchange frames with the chip through the lists and buffers in
 * tlan_bufs, with ownership passed by each list's status word. The positions in those lists, the
 * chosen PHY and the register window sit in one static priv, so the code serves a single adapter
 * at a time. PHY and EEPROM traffic both run over the same serial register, one line change at a
 * time.
 */
#include "drivers/net/tlan.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "drivers/net/legacy.h"
#include "libc/string.h"
#include "net/if_ether.h"

namespace tarn {

// ---- host registers (I/O BAR) -------------------------------------------------------------

constexpr uint16_t HOST_CMD = 0x00;
constexpr uint16_t CH_PARM = 0x04;
constexpr uint16_t DIO_ADR = 0x08;
constexpr uint16_t HOST_INT = 0x0a;
constexpr uint16_t DIO_DATA = 0x0c;
constexpr uint32_t TLAN_IO_LEN = 0x10;

constexpr uint32_t HC_GO = 0x80000000, HC_ACK = 0x20000000, HC_ADAPTER_RESET = 0x8000, HC_INTS_OFF = 0x0800;
constexpr uint32_t HC_RX_CHANNEL = 0x00080000;
constexpr uint32_t HC_LOAD_TIMER = 0x403f, HC_LOAD_THRESHOLD = 0x2000;
// Both carry HC_ACK, HC_RX_CHANNEL and a frame count of 1 in the low bits; the restart value adds
// HC_GO, so it acknowledges and starts the channel in one write.
constexpr uint32_t HC_RX_RESTART = 0xa01c0001, HC_RX_ACK = 0x200c0001;
constexpr uint32_t HC_TX_ACK_OLD = 0x20140000;
constexpr uint16_t HOST_CMD_BYTE1 = 0x01;
// Written to byte 1 of the command register, so the 4 lands on 0x0400 of the 32-bit view, next to
// HC_INTS_OFF at 0x0800.
constexpr uint8_t HC_BYTE1_INTS_ON = 4;

// ---- DIO registers ------------------------------------------------------------------------

constexpr uint16_t NET_CMD = 0x00, NET_SIO = 0x01, NET_MASK = 0x03, NET_CONFIG = 0x04, DEF_REVISION = 0x0c,
		   AREG_0 = 0x10, AREG_1 = 0x16, AREG_END = 0x28, HASH_1 = 0x28, HASH_2 = 0x2c, BSIZE_REG = 0x46,
		   DIO_BITRATE = 0x43, DIO_LED = 0x44, DIO_ACOMMIT = 0x48, DIO_CLEAR_END = 0x30;

constexpr uint8_t SIO_MINTEN = 0x80, SIO_ECLOK = 0x40, SIO_ETXEN = 0x20, SIO_EDATA = 0x10, SIO_NMRST = 0x08,
		  SIO_MCLK = 0x04, SIO_MTXEN = 0x02, SIO_MDATA = 0x01;

constexpr uint16_t CONFIG_INITIAL = 0x0680, CONFIG_BASE = 0x0600, CONFIG_BITRATE = 0x2600, CONFIG_INTERNAL = 0x0080;
constexpr uint8_t NET_CMD_BASE = 0xc0, NET_CMD_DUPLEX = 0x04, NET_CMD_BIT4 = 0x10;
constexpr uint8_t NET_MASK_INTERNAL = 0xb0, NET_MASK_EXTERNAL = 0x30;
constexpr uint16_t BSIZE = 0x0600;
constexpr uint8_t BITRATE_DEFAULT = 8, BITRATE_AUI = 10, ACOMMIT_NEW = 5, LED_LINK = 1;
constexpr uint8_t REV_OLD_MAX = 0x2f;

// ---- PHY ----------------------------------------------------------------------------------

constexpr unsigned MII_BMCR = 0, MII_BMSR = 1, MII_PHYSID1 = 2, MII_PHYSID2 = 3, MII_ADVERTISE = 4, MII_LPA = 5,
		   PHY_TLPHY_CTL = 0x11, PHY_19 = 0x19;
constexpr uint16_t BMCR_RESET = 0x8000, BMCR_LOOPBACK = 0x4000, BMCR_ISOLATE = 0x0400, BMCR_PDOWN = 0x0800,
		   BMCR_ANENABLE = 0x1000, BMCR_ANRESTART = 0x0200, BMCR_FULLDPLX = 0x0100, BMCR_SPEED100 = 0x2000;
constexpr uint16_t BMSR_ANEGCAPABLE = 0x0008, BMSR_ANEGCOMPLETE = 0x0020, BMSR_LSTATUS = 0x0004;
constexpr uint16_t LPA_10FULL = 0x0040, LPA_100HALF = 0x0080, LPA_100FULL = 0x0100;
constexpr uint16_t TLPHY_CTL_SWAP = 0x2000, TLPHY_CTL_INTEN = 0x0002;
constexpr uint16_t NAT_SEM_ID1 = 0x2000, NAT_SEM_ID2 = 0x5c01;
// Valid addresses are 0 to 31, so 32 can stand for no PHY and is filtered out by the range check
// in the MII routines.
constexpr unsigned TLAN_PHY_NONE = 32, TLAN_PHY_INTERNAL = 31, TLAN_PHY_MAX_ADDR = 31;
constexpr uint16_t TLAN_PHY_UNMANAGED = 0xffff;

// Board flags.
constexpr uint8_t TLAN_ADAPTER_UNMANAGED_PHY = 0x1, TLAN_ADAPTER_BIT_RATE_PHY = 0x2, TLAN_ADAPTER_USE_INTERN_10 = 0x4;

// How long the PHY may take: reset, autonegotiation (a first wait and one more), link.
constexpr unsigned long PHY_RESET_WAIT = TICKS_PER_SEC;
constexpr unsigned ANEG_CHECKS = 2;
constexpr unsigned LINK_CHECKS = 2;
constexpr unsigned long TX_WAIT_TICKS = 600;

// ---- lists ----------------------------------------------------------------------------------

struct tlan_buffer {
	// Length in bytes, with LAST_BUFFER (bit 31) set on the final entry of a list.
	uint32_t count;
	uint32_t address;
};

// Little-endian, as is every target.
struct tlan_list {
	uint32_t forward;
	// Passes ownership. A transmit list goes from CSTAT_UNUSED to CSTAT_READY when handed to the
	// chip, gains CSTAT_FRM_CMP when done and is set back to CSTAT_UNUSED by tlan_tx_complete.
	// CSTAT_EOC tells that the channel stopped at this list.
	uint16_t cstat;
	uint16_t frame_size;
	tlan_buffer buffer[10];
};
// The chip reads this layout directly: 4 + 2 + 2 + 10 * 8 = 88 bytes, with no padding allowed.
static_assert(sizeof(tlan_list) == 88);

constexpr uint16_t CSTAT_UNUSED = 0x8000, CSTAT_FRM_CMP = 0x4000, CSTAT_READY = 0x3000, CSTAT_EOC = 0x0800;
constexpr uint32_t LAST_BUFFER = 0x80000000;
constexpr unsigned TX_LISTS = 2, RX_LISTS = 4;
constexpr uint16_t BUF_LEN = 1600;
constexpr unsigned TX_REAP_MAX = 255;

// No error object of its own: a drop is counted by the wrapper under its own.
constexpr int TLAN_EINVAL = make_error(EINVAL, LEGACY_OBJECT);

// Everything the chip reads or writes in memory is in this one object, so a single check of its
// end address covers all lists and buffers.
struct tlan_dma {
	tlan_list tx[TX_LISTS];
	tlan_list rx[RX_LISTS];
	uint8_t txb[TX_LISTS][BUF_LEN];
	uint8_t rxb[RX_LISTS][BUF_LEN];
};
alignas(16) static tlan_dma tlan_bufs;

// Reports lists and frame buffers as one range; the storage is static and stays owned by the
// driver.
const void* tlan_dma_area(size_t* len) {
	*len = sizeof(tlan_bufs);
	return &tlan_bufs;
}

// ---- boards ---------------------------------------------------------------------------------

struct tlan_board {
	const char* name;
	uint16_t vendor, device; // 0: a board no PCI function is
	// TLAN_ADAPTER_* bits or'ed together: 0x3 means an unmanaged PHY plus a bit rate register to
	// program.
	uint8_t flags;
	// EEPROM address of the first of six station address bytes: 0x83 means 0x83 to 0x88 are read.
	uint8_t mac_offset;
};

// Probe takes the first row whose vendor and device match. Rows with vendor 0 are skipped there
// and can't be matched.
static const tlan_board tlan_boards[] = {
	{"Compaq Netelligent 10 T PCI UTP", 0x0e11, 0xae34, 0x8, 0x83},
	{"Compaq Netelligent 10/100 TX PCI UTP", 0x0e11, 0xae32, 0x8, 0x83},
	{"Compaq Integrated NetFlex-3/P", 0x0e11, 0xae35, 0x0, 0x83},
	{"Compaq NetFlex-3/P", 0x0e11, 0xf130, 0x3, 0x83},
	{"Compaq NetFlex-3/P", 0x0e11, 0xf150, 0x0, 0x83},
	{"Compaq Netelligent Integrated 10/100 TX UTP", 0x0e11, 0xae43, 0x8, 0x83},
	{"Compaq Netelligent Dual 10/100 TX PCI UTP", 0x0e11, 0xae40, 0x0, 0x83},
	{"Compaq Netelligent 10/100 TX Embedded UTP", 0x0e11, 0xb011, 0x0, 0x83},
	{"Olicom OC-2183/2185", 0x108d, 0x0013, 0x4, 0x83},
	{"Olicom OC-2325", 0x108d, 0x0012, 0x1, 0xf8},
	{"Olicom OC-2326", 0x108d, 0x0014, 0x4, 0xf8},
	{"Compaq Netelligent 10/100 TX UTP", 0x0e11, 0xb030, 0x8, 0x83},
	{"Compaq Netelligent 10 T/2 PCI UTP/Coax", 0x0e11, 0xb012, 0x0, 0x83},
	{"Compaq NetFlex-3/E", 0, 0, 0xb, 0x83},
	{"Compaq NetFlex-3/E", 0, 0, 0x8, 0x83},
};

// Link settings: automatic in this system.
constexpr uint8_t TLAN_AUI = 0, TLAN_DUPLEX = 0, TLAN_SPEED = 0;
// With the settings above at 0 neither value matches, so speed and duplex come from
// autonegotiation, or from a zero BMCR when the internal PHY cannot negotiate.
constexpr uint8_t TLAN_DUPLEX_FULL = 2, TLAN_SPEED_100 = 100;

static struct tlan_private {
	io_window regs;
	uint16_t vendor_id, dev_id;
	const char* nic_name;
	const tlan_board* board;
	// Borrowed from the legacy_nic given to probe, which has to outlive its use here.
	uint8_t* node_addr;
	// rx_head is the next list poll looks at, rx_eoc the next one to give back to the chip. They
	// are equal between calls.
	unsigned rx_head, rx_eoc;
	tlan_list* tx_list;
	// tx_head is the oldest list not yet taken back, tx_tail the next to fill. tx_in_progress
	// tells transmit whether to start the channel or to link onto the running one.
	unsigned tx_head, tx_in_progress, tx_tail;
	// phy_online is set only once tlan_finish_reset accepts the link; until then transmit refuses
	// frames.
	uint8_t phy_online, aui, duplex, speed;
	// Slot 0 holds the internal PHY, slot 1 the first external one found; TLAN_PHY_NONE marks an
	// empty slot.
	unsigned phy[2];
	// Index into phy, or TLAN_PHY_UNMANAGED, which must never be used as an index; phy_in_use
	// guards that.
	uint16_t phy_num;
	uint8_t revision;
	uint8_t full_duplex;
	uint8_t neg_verbose;
} priv;

// Drops the upper half of the bus address. That loses nothing for pointers into tlan_bufs, because
// probe refuses to go on unless the area ends below 4 GiB.
static uint32_t bus32(const void* p) { return static_cast<uint32_t>(virt_to_bus(p)); }

// Both ready bits must be set and the completion bit clear: 0x3000 is ready, 0x7000 is not. The
// volatile read makes each call look at memory again, as the chip changes the word behind the
// compiler's back.
static bool list_ready(const tlan_list* l) {
	return (*static_cast<const volatile uint16_t*>(&l->cstat) & (CSTAT_FRM_CMP | CSTAT_READY)) == CSTAT_READY;
}
static uint16_t list_status(const tlan_list* l) { return *static_cast<const volatile uint16_t*>(&l->cstat); }

// ---- DIO: the indirect registers, each in its byte lane of the data register --------------

static uint8_t dio_read8(uint16_t addr) {
	priv.regs.write16(DIO_ADR, addr);
	return priv.regs.read8(DIO_DATA + (addr & 3));
}
static void dio_write8(uint16_t addr, uint8_t v) {
	priv.regs.write16(DIO_ADR, addr);
	priv.regs.write8(DIO_DATA + (addr & 3), v);
}
// The address must be even. Bit 1 picks the half of the data register, so BSIZE_REG at 0x46 goes
// to offset 0x0e.
static void dio_write16(uint16_t addr, uint16_t v) {
	priv.regs.write16(DIO_ADR, addr);
	priv.regs.write16(DIO_DATA + (addr & 2), v);
}
// Covers all four lanes, so the address must be a multiple of four.
static void dio_write32(uint16_t addr, uint32_t v) {
	priv.regs.write16(DIO_ADR, addr);
	priv.regs.write32(DIO_DATA, v);
}

// The serial I/O register's lines, one at a time.
static void sio_set(uint8_t bits) { dio_write8(NET_SIO, dio_read8(NET_SIO) | bits); }
static void sio_clear(uint8_t bits) { dio_write8(NET_SIO, dio_read8(NET_SIO) & ~bits); }
static bool sio_test(uint8_t bit) { return dio_read8(NET_SIO) & bit; }

// ---- EEPROM ---------------------------------------------------------------------------------

static void ee_set(uint8_t bits) {
	sio_set(bits);
	udelay(1);
}
static void ee_clear(uint8_t bits) {
	sio_clear(bits);
	udelay(1);
}
static bool ee_test(uint8_t bit) {
	bool v = sio_test(bit);
	udelay(1);
	return v;
}

// Start condition of the two-wire bus: data falls while the clock is high. Raising the clock and
// data first also lets this serve as the repeated start in the middle of a read. It ends with the
// clock low, so that data may change.
static void ee_start() {
	ee_set(SIO_ECLOK);
	ee_set(SIO_EDATA);
	ee_set(SIO_ETXEN);
	ee_clear(SIO_EDATA);
	ee_clear(SIO_ECLOK);
}

// Sends a byte; true when the EEPROM acknowledged it.
static bool ee_send_byte(uint8_t byte) {
	// Highest bit first. Data changes only while the clock is low; a change under a high clock
	// would be taken as a start or stop.
	for (unsigned bit = 0x80; bit; bit >>= 1) {
		if (byte & bit)
			ee_set(SIO_EDATA);
		else
			ee_clear(SIO_EDATA);
		ee_set(SIO_ECLOK);
		ee_clear(SIO_ECLOK);
	}
	// Lets go of the data line for the ninth clock, in which the EEPROM pulls it low to
	// acknowledge.
	ee_clear(SIO_ETXEN);
	ee_set(SIO_ECLOK);
	bool acked = !ee_test(SIO_EDATA);
	ee_clear(SIO_ECLOK);
	ee_set(SIO_ETXEN);
	return acked;
}

// 0, or 1, 2, 3: the byte of the exchange the EEPROM did not acknowledge.
static int tlan_ee_read_byte(uint8_t addr, uint8_t* data) {
	ee_start();
	// 0xa0 and 0xa1 address the same device; the lowest bit selects write or read.
	if (!ee_send_byte(0xa0))
		return 1;
	if (!ee_send_byte(addr))
		return 2;
	ee_start();
	if (!ee_send_byte(0xa1))
		return 3;
	// From here the EEPROM drives the data line, so the driver has to release it.
	ee_clear(SIO_ETXEN);
	uint8_t value = 0;
	for (int i = 0; i < 8; i++) {
		ee_set(SIO_ECLOK);
		value = static_cast<uint8_t>(value << 1 | (ee_test(SIO_EDATA) ? 1 : 0));
		ee_clear(SIO_ECLOK);
	}
	*data = value;
	// No acknowledge, then stop.
	ee_set(SIO_ETXEN);
	ee_set(SIO_EDATA);
	ee_set(SIO_ECLOK);
	ee_clear(SIO_ECLOK);
	// Stop condition: data is lowered under a low clock, then rises while the clock is high.
	ee_clear(SIO_EDATA);
	ee_set(SIO_ECLOK);
	ee_set(SIO_EDATA);
	return 0;
}

// ---- MII management on the same register ------------------------------------------------------

static void mii_pulse() {
	sio_set(SIO_MCLK);
	sio_clear(SIO_MCLK);
}

// Every frame is preceded by 32 clocks with the data line undriven, the preamble by which PHYs
// find the start of a frame.
static void mii_sync() {
	sio_clear(SIO_MTXEN);
	for (int i = 0; i < 32; i++)
		mii_pulse();
}

// Sends the low bits of value, highest first: 0x2 in two bits goes out as 1, then 0. Leaves the
// data line driven, so a read has to release it afterwards.
static void mii_send(uint32_t value, unsigned bits) {
	sio_set(SIO_MTXEN);
	for (unsigned i = bits; i-- > 0;) {
		if ((value >> i) & 1)
			sio_set(SIO_MDATA);
		else
			sio_clear(SIO_MDATA);
		mii_pulse();
	}
}

// Starts a frame; gives whether the interrupt enable bit was set.
static bool mii_begin(unsigned opcode, unsigned phy, unsigned reg) {
	mii_sync();
	bool minten = sio_test(SIO_MINTEN);
	if (minten)
		sio_clear(SIO_MINTEN);
	// Start pattern 01. The opcode that follows is 10 for a read and 01 for a write.
	mii_send(0x1, 2);
	mii_send(opcode, 2);
	mii_send(phy, 5);
	mii_send(reg, 5);
	return minten;
}

static void mii_end(bool minten) {
	mii_pulse();
	if (minten)
		sio_set(SIO_MINTEN);
}

// 0xffff, and false, when no PHY answers (32 is no PHY at all).
static bool tlan_mii_read_reg(unsigned phy, unsigned reg, uint16_t* val) {
	*val = 0xffff;
	// Only five address bits are sent, so without this check 32 would go out as 0 and reach the
	// PHY at address 0.
	if (phy > TLAN_PHY_MAX_ADDR)
		return false;
	bool minten = mii_begin(0x2, phy, reg);
	// Turnaround: the line is released and the PHY answers by pulling it low. If it stays high,
	// nobody is there.
	sio_clear(SIO_MTXEN);
	mii_pulse();
	bool nack = sio_test(SIO_MDATA);
	if (nack) {
		// Clocks through the 16 data bits anyway, so that the frame has its full length before the
		// next one begins.
		for (int i = 0; i < 16; i++)
			mii_pulse();
		mii_end(minten);
		return false;
	}
	uint16_t value = 0;
	for (int i = 0; i < 16; i++) {
		sio_set(SIO_MCLK);
		value = static_cast<uint16_t>(value << 1 | (sio_test(SIO_MDATA) ? 1 : 0));
		sio_clear(SIO_MCLK);
	}
	*val = value;
	mii_end(minten);
	return true;
}

static void tlan_mii_write_reg(unsigned phy, unsigned reg, uint16_t val) {
	if (phy > TLAN_PHY_MAX_ADDR)
		return;
	bool minten = mii_begin(0x1, phy, reg);
	mii_send(0x2, 2); // turnaround
	mii_send(val, 16);
	mii_end(minten);
}

// The PHY in use; an unmanaged board has none.
static unsigned phy_in_use() { return priv.phy_num < 2 ? priv.phy[priv.phy_num] : TLAN_PHY_NONE; }
// Ignores the read result: with no PHY the value is 0xffff, in which every flag looks set. Loops
// that wait for a bit to clear therefore need a time limit.
static uint16_t phy_read(unsigned reg) {
	uint16_t v;
	tlan_mii_read_reg(phy_in_use(), reg, &v);
	return v;
}
static void phy_write(unsigned reg, uint16_t v) { tlan_mii_write_reg(phy_in_use(), reg, v); }

// ---- reset and link -------------------------------------------------------------------------

static void host_cmd_set(uint32_t bits) { priv.regs.write32(HOST_CMD, priv.regs.read32(HOST_CMD) | bits); }

// Leaves the chip with interrupts off, the address and hash registers zeroed and the internal PHY
// bit set in NET_CONFIG. priv.revision must already be known, as it decides the last write.
static void tlan_reset_adapter() {
	host_cmd_set(HC_ADAPTER_RESET);
	udelay(1000);
	host_cmd_set(HC_INTS_OFF);
	// Eight 32-bit writes, 0x10 to 0x2c, cover the four six-byte address slots and both hash
	// registers.
	for (uint16_t a = AREG_0; a < DIO_CLEAR_END; a += 4)
		dio_write32(a, 0);
	dio_write16(NET_CONFIG, CONFIG_INITIAL);
	priv.regs.write32(HOST_CMD, HC_LOAD_TIMER);
	priv.regs.write32(HOST_CMD, HC_LOAD_THRESHOLD);
	sio_set(SIO_NMRST);
	if (priv.revision > REV_OLD_MAX)
		dio_write8(DIO_ACOMMIT, ACOMMIT_NEW);
}

// Programs the MAC for the duplex already stored in priv, checks the link and, if it is up, starts
// the receive channel. full_duplex, phy_num and the receive lists must be settled before the call.
static void tlan_finish_reset() {
	bool managed = priv.phy_num != TLAN_PHY_UNMANAGED;
	bool internal = priv.phy_num == 0;
	for (unsigned attempt = 0;; attempt++) {
		dio_write8(NET_CMD, priv.full_duplex ? NET_CMD_BASE | NET_CMD_DUPLEX : NET_CMD_BASE);
		dio_write8(NET_MASK, internal ? NET_MASK_INTERNAL : NET_MASK_EXTERNAL);
		dio_write16(BSIZE_REG, BSIZE);

		// With no managed PHY, or on AUI, link status is not consulted and the link counts as up.
		bool link = !managed || priv.aui;
		if (managed) {
			uint16_t id1 = phy_read(MII_PHYSID1), id2 = phy_read(MII_PHYSID2);
			if (!link) {
				// The link bit latches a past loss until it is read, so the first read is thrown
				// away and the second gives the present state.
				phy_read(MII_BMSR);
				udelay(1000);
				link = phy_read(MII_BMSR) & BMSR_LSTATUS;
			}
			if (id1 == NAT_SEM_ID1 && id2 == NAT_SEM_ID2) {
				phy_read(MII_LPA);
				phy_read(PHY_19);
			}
		}
		if (link)
			dio_write8(DIO_LED, LED_LINK);
		if (managed && internal) {
			phy_write(PHY_TLPHY_CTL, phy_read(PHY_TLPHY_CTL) | TLPHY_CTL_INTEN);
			sio_set(SIO_MINTEN);
		}
		if (link) {
			for (unsigned i = 0; i < ETH_ALEN; i++)
				dio_write8(AREG_0 + i, priv.node_addr[i]);
			priv.phy_online = 1;
			priv.regs.write8(HOST_CMD_BYTE1, HC_BYTE1_INTS_ON);
			// The list address has to be in place before the go command, which makes the channel
			// fetch it.
			priv.regs.write32(CH_PARM, bus32(&tlan_bufs.rx[priv.rx_head]));
			priv.regs.write32(HOST_CMD, HC_GO | HC_RX_CHANNEL);
			return;
		}
		// No cable: look again once, then go on with the link down.
		if (attempt + 1 >= LINK_CHECKS)
			return;
		// Happens at most once: attempt 0 waits ten seconds, attempt 1 returns. In that case
		// phy_online stays 0 and the receive channel is not started.
		mdelay(10000);
	}
}

// Only selects the PHY; the caller must run bring-up again for it. CONFIG_INITIAL already includes
// CONFIG_INTERNAL (0x0600 | 0x0080).
static void use_internal_phy() {
	priv.phy_num = 0;
	dio_write16(NET_CONFIG, CONFIG_INITIAL);
}

// Finishes autonegotiation; true when the board switched to its internal PHY, which
// is then to be brought up from the start.
static bool tlan_finish_autoneg() {
	for (unsigned check = 0;; check++) {
		phy_read(MII_BMSR);
		mdelay(1);
		if (phy_read(MII_BMSR) & BMSR_ANEGCOMPLETE)
			break;
		if (check + 1 >= ANEG_CHECKS)
			break; // go on with what was agreed so far
		if (!priv.neg_verbose) {
			priv.neg_verbose = 1;
			printf("TLAN:  Giving autonegotiation more time.\n");
			printf("TLAN:  Please check that your adapter has\n");
			printf("TLAN:  been properly connected to a HUB or Switch.\n");
			printf("TLAN:  Trying to establish link in the background...\n");
		}
		// Together with the four seconds in bring-up, a silent partner costs about twelve seconds
		// before the code goes on.
		mdelay(8000);
	}
	// Abilities offered by both ends; the best shared mode is the one in force.
	uint16_t common = phy_read(MII_ADVERTISE) & phy_read(MII_LPA);
	// 100 half ranks above 10 full, so 10 full counts only when 100 half is absent: a common value
	// of 0x0040 gives full duplex, 0x00c0 stays half. The result must be stored before
	// tlan_finish_reset, which copies it into NET_CMD.
	if (common & LPA_100FULL) {
		printf("Full Duplex\n");
		priv.full_duplex = 1;
	} else if ((common & (LPA_10FULL | LPA_100HALF)) == LPA_10FULL) {
		printf("Full Duplex\n");
		priv.full_duplex = 1;
	}
	// No shared 100 Mbit/s mode: boards so flagged move to the internal PHY. The test on phy_num
	// stops a second switch, which would loop forever.
	if (!(common & (LPA_100HALF | LPA_100FULL)) && (priv.board->flags & TLAN_ADAPTER_USE_INTERN_10) &&
	    priv.phy_num != 0) {
		use_internal_phy();
		mdelay(400);
		return true;
	}
	if (priv.phy_num == 0)
		phy_write(MII_BMCR, (common & LPA_10FULL) || priv.duplex == TLAN_DUPLEX_FULL
					    ? BMCR_ANENABLE | BMCR_FULLDPLX
					    : BMCR_ANENABLE);
	mdelay(100);
	tlan_finish_reset();
	return false;
}

// Powers the chosen PHY down and up, resets it and sets its mode. Both ways to repeat the loop
// require phy_num to be nonzero and set it to 0, so there are at most two passes.
static void tlan_phy_bring_up() {
	for (;;) {
		mii_sync();
		uint16_t down = BMCR_LOOPBACK | BMCR_PDOWN | BMCR_ISOLATE;
		phy_write(MII_BMCR, down);
		// After a switch to the internal PHY the external one is isolated too, except on boards
		// flagged for the internal 10 Mbit/s PHY.
		if (priv.phy_num == 0 && priv.phy[1] != TLAN_PHY_NONE &&
		    !(priv.board->flags & TLAN_ADAPTER_USE_INTERN_10))
			tlan_mii_write_reg(priv.phy[1], MII_BMCR, down);
		mdelay(50);

		phy_write(MII_BMCR, BMCR_LOOPBACK);
		mdelay(500);
		phy_write(MII_BMCR, BMCR_RESET | BMCR_LOOPBACK);
		// Subtracting tick counts stays right when the counter wraps. The limit also ends the wait
		// when no PHY answers and BMCR reads as 0xffff.
		unsigned long start = currticks();
		while ((phy_read(MII_BMCR) & BMCR_RESET) && currticks() - start < PHY_RESET_WAIT)
			cpu_pause();
		mdelay(50);

		phy_read(MII_BMSR);
		uint16_t status = phy_read(MII_BMSR);
		// Status bits 11 to 14 line up with advertisement bits 5 to 8, and the low 1 is the 802.3
		// selector: status 0x7809 gives 0x0f << 5 | 1 = 0x01e1.
		if ((status & BMSR_ANEGCAPABLE) && !priv.aui) {
			// Automatic settings: advertise what the PHY can do.
			phy_write(MII_ADVERTISE, static_cast<uint16_t>(((status >> 11) << 5) | 1));
			phy_write(MII_BMCR, BMCR_ANENABLE);
			// The restart sends out the advertisement, so that register has to be written first.
			phy_write(MII_BMCR, BMCR_ANENABLE | BMCR_ANRESTART);
			mdelay(4000);
			if (tlan_finish_autoneg())
				continue;
			return;
		}
		if (priv.aui && priv.phy_num != 0) {
			use_internal_phy();
			mdelay(50);
			continue;
		}
		if (priv.phy_num == 0) {
			uint16_t ctl = phy_read(PHY_TLPHY_CTL);
			ctl = priv.aui ? ctl | TLPHY_CTL_SWAP : ctl & ~TLPHY_CTL_SWAP;
			uint16_t bmcr = priv.duplex == TLAN_DUPLEX_FULL ? BMCR_FULLDPLX : 0;
			if (priv.speed == TLAN_SPEED_100)
				bmcr |= BMCR_SPEED100;
			phy_write(MII_BMCR, bmcr);
			phy_write(PHY_TLPHY_CTL, ctl);
		}
		mdelay(2000);
		tlan_finish_reset();
		return;
	}
}

// ---- transmit and receive ---------------------------------------------------------------------

// Hands completed transmit lists back and restarts the channel where more is ready.
static void tlan_tx_complete() {
	tlan_list* tx = tlan_bufs.tx;
	unsigned count = 0;
	bool eoc = false;
	while (count < TX_REAP_MAX && (list_status(&tx[priv.tx_head]) & CSTAT_FRM_CMP)) {
		count++;
		if (list_status(&tx[priv.tx_head]) & CSTAT_EOC)
			eoc = true;
		// The end-of-channel bit is read before this overwrites it. Marking the list unused also
		// ends the loop after one round of the ring.
		tx[priv.tx_head].cstat = CSTAT_UNUSED;
		priv.tx_head = (priv.tx_head + 1) % TX_LISTS;
	}
	if (!count)
		printf("Incomplete TX Frame\n");
	// The low bits carry the number of lists acknowledged: two lists give 0x20000002.
	uint32_t ack = count | HC_ACK;
	if (eoc) {
		// The channel stopped. Either the next list is waiting and go is merged into the
		// acknowledge, or the channel is marked idle so the next transmit starts it.
		if (list_ready(&tx[priv.tx_head])) {
			priv.regs.write32(CH_PARM, bus32(&tx[priv.tx_head]));
			ack |= HC_GO;
		} else {
			priv.tx_in_progress = 0;
		}
	}
	if (count)
		priv.regs.write32(HOST_CMD, ack);
	// Revisions up to 0x2f get a separate acknowledge on each call, even when no list was taken
	// back, again with go if a list is ready.
	if (priv.revision <= REV_OLD_MAX) {
		if (list_ready(&tx[priv.tx_head])) {
			priv.regs.write32(CH_PARM, bus32(&tx[priv.tx_head]));
			priv.regs.write32(HOST_CMD, HC_GO | 1 | HC_TX_ACK_OLD);
		} else {
			priv.tx_in_progress = 0;
			priv.regs.write32(HOST_CMD, 1 | HC_TX_ACK_OLD);
		}
	}
}

// Builds the frame in the driver's own buffer and waits for the chip to finish it. Returns
// nothing, so a dropped frame shows only as a console message, or not at all when it is too long.
static void tlan_transmit(legacy_nic*, const uint8_t* dest, unsigned int type, unsigned int size, const uint8_t* data) {
	tlan_list* tx = tlan_bufs.tx;
	priv.regs.read16(HOST_INT);
	if (!priv.phy_online) {
		printf("TRANSMIT:  %s PHY is not ready\n", priv.nic_name);
		return;
	}
	// Never send a cut frame.
	if (size > ETH_FRAME_LEN - ETH_HLEN)
		return;
	tlan_list* list = &tx[priv.tx_tail];
	// A list the chip finished but nobody took back yet is free once taken back; one it
	// still owns is left alone and the frame dropped.
	if (list_status(list) != CSTAT_UNUSED && (list_status(list) & CSTAT_FRM_CMP))
		tlan_tx_complete();
	if (list_status(list) != CSTAT_UNUSED) {
		printf("TRANSMIT: %s is busy (Head=%p Tail=%x)\n", priv.nic_name, static_cast<void*>(&tx[priv.tx_head]),
		       priv.tx_tail);
		return;
	}
	// Keeps the writes to the buffer and list from being ordered ahead of the status check that
	// showed them free.
	rmb();
	uint8_t* buf = tlan_bufs.txb[priv.tx_tail];
	memcpy(buf, dest, ETH_ALEN);
	memcpy(buf + ETH_ALEN, priv.node_addr, ETH_ALEN);
	// The type goes out high byte first: 0x0800 becomes 08 00.
	buf[12] = static_cast<uint8_t>(type >> 8);
	buf[13] = static_cast<uint8_t>(type);
	memcpy(buf + ETH_HLEN, data, size);
	unsigned len = size + ETH_HLEN;
	// Pads to the 60-byte minimum: 28 bytes of data make 42, so 18 zeros follow. Without the
	// memset, bytes of an earlier frame in this buffer would be sent.
	if (len < ETH_ZLEN) {
		memset(buf + len, 0, ETH_ZLEN - len);
		len = ETH_ZLEN;
	}
	// Ends the chain here; a list used before may still point at its successor.
	list->forward = 0;
	list->buffer[0].count = len | LAST_BUFFER;
	list->buffer[0].address = bus32(buf);
	list->buffer[1].count = 0;
	list->buffer[1].address = 0;
	list->frame_size = static_cast<uint16_t>(len);
	// The chip may take the list as soon as it sees the ready status, so all other fields must be
	// visible first. The second barrier puts the status ahead of the go command.
	wmb();
	list->cstat = CSTAT_READY;
	wmb();
	if (!priv.tx_in_progress) {
		priv.tx_in_progress = 1;
		priv.regs.write32(CH_PARM, bus32(list));
		priv.regs.write32(HOST_CMD, HC_GO);
	} else {
		// The channel is running, so the list is hung onto the one before it: tail 0 links from
		// list 1, tail 1 from list 0.
		tx[priv.tx_tail == 0 ? TX_LISTS - 1 : priv.tx_tail - 1].forward = bus32(list);
		wmb();
	}
	priv.tx_tail = (priv.tx_tail + 1) % TX_LISTS;

	unsigned long start = currticks();
	bool timed_out = false;
	// Any change by the chip ends the wait, not just completion. After a timeout the list stays
	// marked ready, and a later frame that needs it is dropped as busy until the chip completes
	// it.
	while (list_status(list) == CSTAT_READY) {
		if (currticks() - start >= TX_WAIT_TICKS) {
			timed_out = true;
			break;
		}
		cpu_pause();
	}
	tlan_tx_complete();
	if (timed_out)
		printf("TX Time Out");
}

// Returns 1 when a frame is waiting or was copied, else 0. With retrieve 0 it only peeks: the
// list, the indices and HOST_INT stay untouched.
static int tlan_poll(legacy_nic* nic, int retrieve) {
	tlan_list* rx = tlan_bufs.rx;
	tlan_list* list = &rx[priv.rx_head];
	uint16_t host_int = priv.regs.read16(HOST_INT);
	uint16_t status = list_status(list);
	if ((status & CSTAT_FRM_CMP) && !retrieve)
		return 1;
	priv.regs.write16(HOST_INT, host_int);
	if (!(status & CSTAT_FRM_CMP))
		return 0;
	// The length and data may be read only after the completion bit has been seen.
	rmb();
	int got = 0;
	uint16_t len = list->frame_size;
	// Accepts 14 to 1514 bytes, so nic->packet must hold ETH_FRAME_LEN. A frame outside that range
	// is reported through rx_error, yet its list is still recycled below so the ring keeps moving.
	if (len < ETH_HLEN || len > ETH_FRAME_LEN) {
		nic->rx_error = TLAN_EINVAL;
	} else {
		memcpy(nic->packet, tlan_bufs.rxb[priv.rx_head], len);
		nic->packetlen = len;
		got = 1;
	}
	// Neither complete nor ready, so the list can't be taken twice or restarted at before it is
	// refilled.
	list->cstat = 0;
	priv.rx_head = (priv.rx_head + 1) % RX_LISTS;
	if (status & CSTAT_EOC) {
		// The channel stopped here: restart it at the next list when that one is ready.
		// The channel parameter is shared with transmit, so it is named again.
		if (list_ready(&rx[priv.rx_head])) {
			priv.regs.write32(CH_PARM, bus32(&rx[priv.rx_head]));
			priv.regs.write32(HOST_CMD, HC_RX_RESTART);
		}
	} else {
		priv.regs.write32(HOST_CMD, HC_RX_ACK);
	}
	// Gives back what was consumed, normally one list per call. frame_size held the received
	// length and must be the buffer size again before the barrier and the ready status.
	while (priv.rx_eoc != priv.rx_head) {
		rx[priv.rx_eoc].frame_size = BUF_LEN;
		wmb();
		rx[priv.rx_eoc].cstat = CSTAT_READY;
		priv.rx_eoc = (priv.rx_eoc + 1) % RX_LISTS;
	}
	return got;
}

static void tlan_irq(legacy_nic*, int) {}

static const legacy_nic_operations tlan_operations = {
	.connect = legacy_dummy_connect,
	.poll = tlan_poll,
	.transmit = tlan_transmit,
	.irq = tlan_irq,
};

// ---- probe --------------------------------------------------------------------------------------

static void tlan_lists_init() {
	tlan_dma* b = &tlan_bufs;
	memset(b->tx, 0, sizeof(b->tx));
	memset(b->rx, 0, sizeof(b->rx));
	for (unsigned i = 0; i < TX_LISTS; i++)
		b->tx[i].cstat = CSTAT_UNUSED;
	for (unsigned i = 0; i < RX_LISTS; i++) {
		tlan_list* l = &b->rx[i];
		// Closes the ring: list 3 points back to list 0. Poll never rewrites these links.
		l->forward = bus32(&b->rx[(i + 1) % RX_LISTS]);
		l->cstat = CSTAT_READY;
		l->frame_size = BUF_LEN;
		l->buffer[0].count = LAST_BUFFER | BUF_LEN;
		l->buffer[0].address = bus32(b->rxb[i]);
	}
	wmb();
	priv.tx_list = b->tx;
	priv.rx_head = priv.rx_eoc = 0;
	priv.tx_head = priv.tx_tail = priv.tx_in_progress = 0;
	// Clears the duplex flag, so probe may set a forced duplex only after this call.
	priv.full_duplex = priv.phy_online = 0;
}

// Fills priv.phy and chooses phy_num. An external PHY is preferred to the internal one, and the
// lowest address wins among several.
static void tlan_phy_scan() {
	uint16_t v;
	tlan_mii_read_reg(TLAN_PHY_INTERNAL, MII_PHYSID1, &v);
	priv.phy[0] = v != 0xffff ? TLAN_PHY_INTERNAL : TLAN_PHY_NONE;
	priv.phy[1] = TLAN_PHY_NONE;
	for (unsigned addr = 0; addr <= TLAN_PHY_MAX_ADDR; addr++) {
		uint16_t control, id1, id2;
		tlan_mii_read_reg(addr, MII_BMCR, &control);
		tlan_mii_read_reg(addr, MII_PHYSID1, &id1);
		tlan_mii_read_reg(addr, MII_PHYSID2, &id2);
		if (control != 0xffff || id1 != 0xffff || id2 != 0xffff) {
			printf("PHY found at %hX %hX %hX %hX\n", static_cast<unsigned short>(addr), control, id1, id2);
			if (addr != TLAN_PHY_INTERNAL && priv.phy[1] == TLAN_PHY_NONE)
				priv.phy[1] = addr;
		}
	}
	if (priv.phy[1] != TLAN_PHY_NONE) {
		priv.phy_num = 1;
	} else {
		// Also the choice when nothing was found; slot 0 then holds TLAN_PHY_NONE, so reads give
		// 0xffff and writes are dropped.
		priv.phy_num = 0;
		if (priv.phy[0] == TLAN_PHY_NONE)
			printf("TLAN:  Cannot initialize device, no PHY was found!\n");
	}
}

// Returns 1 when the adapter is ready and 0 to refuse it. The order matters: board row, station
// address, revision, lists, reset, PHY choice, configuration, link.
static int tlan_probe_body(legacy_nic* nic, pci_device* pci) {
	// I/O port numbers have 16 bits; a missing or larger address can't be used.
	if (!pci->ioaddr || pci->ioaddr > 0xffff)
		return 0;
	// Lists and buffers are handed to the chip by 32-bit address.
	if (virt_to_bus(&tlan_bufs + 1) > 0xffffffffull)
		return 0;
	// Clears what an earlier probe left, so it has to come before any field is set.
	priv = {};
	priv.regs = io_window::port(static_cast<uint16_t>(pci->ioaddr), TLAN_IO_LEN);
	priv.vendor_id = pci->vendor;
	priv.dev_id = pci->device;
	priv.node_addr = nic->node_addr;
	priv.aui = TLAN_AUI;
	priv.duplex = TLAN_DUPLEX;
	priv.speed = TLAN_SPEED;
	nic->ioaddr = static_cast<uint32_t>(pci->ioaddr);
	nic->irqno = 0;
	adjust_pci_device(pci);
	for (const tlan_board& b : tlan_boards) {
		if (b.vendor && b.vendor == pci->vendor && b.device == pci->device) {
			priv.board = &b;
			break;
		}
	}
	if (!priv.board)
		return 0;
	priv.nic_name = priv.board->name;

	const char* id_name = pci->id && pci->id->name ? pci->id->name : "";
	int err = 0;
	// The codes of the six reads are or'ed, so err shows that something failed but not always
	// which step: 1 and 2 together print as 3.
	for (unsigned i = 0; i < ETH_ALEN; i++)
		err |= tlan_ee_read_byte(static_cast<uint8_t>(priv.board->mac_offset + i), &nic->node_addr[i]);
	if (err)
		printf("TLAN: %s: Error reading MAC from eeprom: %d\n", id_name, err);

	// Read ahead of the reset, which depends on it.
	priv.revision = dio_read8(DEF_REVISION);
	printf("revision: 0x%hX\n", static_cast<unsigned short>(priv.revision));

	tlan_lists_init();
	tlan_reset_adapter();

	bool managed = !(priv.board->flags & TLAN_ADAPTER_UNMANAGED_PHY);
	if (managed)
		tlan_phy_scan();
	else
		priv.phy_num = TLAN_PHY_UNMANAGED;

	uint16_t config = CONFIG_BASE;
	if (priv.board->flags & TLAN_ADAPTER_BIT_RATE_PHY) {
		uint8_t rate = BITRATE_DEFAULT;
		if (priv.aui) {
			rate = BITRATE_AUI;
		} else if (priv.duplex == TLAN_DUPLEX_FULL) {
			rate = 0;
			priv.full_duplex = 1;
		}
		dio_write8(DIO_BITRATE, rate);
		config = CONFIG_BITRATE;
	}
	// An unmanaged board has phy_num 0xffff and so does not get the internal PHY bit.
	if (priv.phy_num == 0)
		config |= CONFIG_INTERNAL;
	dio_write16(NET_CONFIG, config);

	if (managed)
		tlan_phy_bring_up();
	else
		tlan_finish_reset();

	// tlan_finish_reset turned interrupts on; a polled driver wants them off. The 16-bit write
	// leaves the upper half of the register, with the go and acknowledge bits, alone.
	priv.regs.write16(HOST_CMD, static_cast<uint16_t>(priv.regs.read16(HOST_CMD) | HC_INTS_OFF));
	dio_write8(NET_CMD, dio_read8(NET_CMD) & ~NET_CMD_BIT4);
	// Clears address slots 1 to 3, from 0x16 to 0x27, and leaves the station address in slot 0.
	for (uint16_t a = AREG_1; a < AREG_END; a += 2)
		dio_write16(a, 0);
	// All hash bits set: every multicast group passes the filter.
	dio_write32(HASH_1, 0xffffffff);
	dio_write32(HASH_2, 0xffffffff);
	udelay(100);
	nic->nic_op = &tlan_operations;
	return 1;
}

// Resets the chip, so that it stops using the lists and buffers in tlan_bufs.
static void tlan_disable(legacy_nic*, pci_device*) { priv.regs.write32(HOST_CMD, HC_ADAPTER_RESET); }

static void* tlan_get_drvdata(pci_device* pci) { return pci_get_drvdata(pci); }

static constexpr const legacy_driver* tlan_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, tlan_get_drvdata, tlan_probe_body, tlan_disable>;

static int tlan_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, tlan_legacy); }
static void tlan_remove(pci_device* pci) { legacy_remove(pci, tlan_legacy); }

// Each entry here needs a row with the same ids in tlan_boards; without one, tlan_probe_body
// refuses the device.
static const pci_device_id tlan_nics[] = {
	{"netel10", 0x0e11, 0xae34, 0},
	{"netel100", 0x0e11, 0xae32, 0},
	{"netflex3i", 0x0e11, 0xae35, 0},
	{"thunder", 0x0e11, 0xf130, 0},
	{"netflex3b", 0x0e11, 0xf150, 0},
	{"netel100pi", 0x0e11, 0xae43, 0},
	{"netel100d", 0x0e11, 0xae40, 0},
	{"netel100i", 0x0e11, 0xb011, 0},
	{"oc2183", 0x108d, 0x0013, 0},
	{"oc2325", 0x108d, 0x0012, 0},
	{"oc2326", 0x108d, 0x0014, 0},
	{"netelligent_10_100_ws_5100", 0x0e11, 0xb030, 0},
	{"netelligent_10_t2", 0x0e11, 0xb012, 0},
};

PCI_DRIVER(PCI_ORDER_THUNDERLAN)
tlan_driver = {
	.ids = tlan_nics,
	.id_count = TARN_ARRAY_SIZE(tlan_nics),
	.probe = tlan_probe,
	.remove = tlan_remove,
};

} // namespace tarn
