// SMC91C9x ISA Ethernet controllers ("SMC9000"), an old-style driver behind the legacy
// NIC wrapper. Frames live in the chip's own packet memory, handed out by its memory
// management unit; a PHY on the management interface is reset and set to negotiate.
#include "core/console.h"
#include "core/timer.h"
#include "drivers/bus/isa/isa.h"
#include "drivers/io.h"
#include "drivers/net/legacy.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "net/if_ether.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------

constexpr unsigned SMC_WINDOW_LEN = 0x10;
// Selects which bank appears at 0x00-0x0c; its high byte always reads 0x33.
constexpr unsigned BANK_SELECT = 0x0e;
constexpr uint16_t BANK_SIGNATURE = 0x33;

// Bank 0.
constexpr unsigned TCR = 0x00;
constexpr unsigned RCR = 0x04;
constexpr unsigned MIR = 0x08;        // low byte: memory size in 256-byte units
constexpr unsigned MCR = 0x0a;        // read: memory configuration; written: PHY LED and speed set-up
constexpr uint16_t TCR_ENABLE = 0x81; // transmit enabled, short frames padded
constexpr uint16_t TCR_TXENA = 0x0001;
constexpr uint16_t RCR_SOFTRESET = 0x8000;
constexpr uint16_t RCR_ENABLE = 0x0300;
constexpr unsigned MCR_MULT_SHIFT = 9;
constexpr uint16_t MCR_MULT_MASK = 0x7;
constexpr uint16_t RPCR_SETUP = 0x38ac;
constexpr uint16_t RPCR_NEGOTIATED = 0x08ac;
constexpr uint16_t RPCR_SPEED = 0x2000;
constexpr uint16_t RPCR_DUPLEX = 0x1000;

// Bank 1.
constexpr unsigned CONFIG = 0x00;
constexpr unsigned BASE = 0x02;
constexpr unsigned ADDR0 = 0x04;
constexpr uint16_t CONFIG_AUI = 0x0100;
constexpr unsigned BASE_SHIFT = 3;
constexpr uint16_t BASE_MASK = 0x3e0;

// Bank 2.
constexpr unsigned MMU_CMD = 0x00;
constexpr unsigned PNR = 0x02; // 8-bit
constexpr unsigned AR = 0x03;  // 8-bit
constexpr unsigned FIFO_PORTS = 0x04;
constexpr unsigned POINTER = 0x06;
constexpr unsigned DATA = 0x08;
constexpr unsigned INT_STAT = 0x0c; // 8-bit
constexpr unsigned INT_MASK = 0x0d; // 8-bit
constexpr uint16_t MMU_ALLOC = 0x20;
constexpr uint16_t MMU_RESET = 0x40;
constexpr uint16_t MMU_RX_RELEASE = 0x80;
constexpr uint16_t MMU_TX_RELEASE = 0xa0;
constexpr uint16_t MMU_ENQUEUE = 0xc0;
constexpr uint8_t AR_FAILED = 0x80;
constexpr uint16_t FIFO_RX_EMPTY = 0x8000;
constexpr uint16_t FIFO_TX_PACKET = 0x7f;
constexpr uint16_t PTR_TX_WRITE = 0x4000;
constexpr uint16_t PTR_TX_READ = 0x6000;
constexpr uint16_t PTR_RX_READ = 0xe000;
constexpr uint8_t INT_TX = 0x02;
constexpr uint8_t INT_ALLOC = 0x08;

// Bank 3.
constexpr unsigned MGMT = 0x08;
constexpr unsigned REVISION = 0x0a;
constexpr uint16_t MGMT_MDO = 0x01;
constexpr uint16_t MGMT_MDI = 0x02;
constexpr uint16_t MGMT_MCLK = 0x04;
constexpr uint16_t MGMT_MDOE = 0x08;
constexpr uint16_t MGMT_KEEP = 0xfff0;

// A packet in chip memory: status, byte count (all six overhead bytes counted), the
// frame, a control word whose low byte holds an odd frame's last byte.
constexpr unsigned PKT_OVERHEAD = 6;
constexpr uint16_t PKT_COUNT_MASK = 0x07ff;
constexpr uint16_t RX_ERRORS = 0xac00; // alignment, CRC, too long, too short
constexpr uint16_t TX_SUCCESS = 0x0001;
constexpr uint8_t CTRL_ODD = 0x20;
constexpr unsigned PAGE_SHIFT = 8;
constexpr unsigned MAX_PAGES = 7;

// PHY registers and bits (IEEE 802.3 clause 22 and the vendor's).
constexpr unsigned PHY_CONTROL = 0, PHY_STATUS = 1, PHY_ID1 = 2, PHY_ID2 = 3, PHY_ADVERTISE = 4;
constexpr unsigned PHY_VENDOR_STATUS = 0x12, PHY_VENDOR_MASK = 0x13;
constexpr uint16_t BMCR_RESET = 0x8000;
constexpr uint16_t BMCR_RESTART_AUTONEG = 0x1200;
constexpr uint16_t BMCR_RESTART_AFTER_FAULT = 0x3300;
constexpr uint16_t BMSR_ANEG_COMPLETE = 0x0020;
constexpr uint16_t BMSR_REMOTE_FAULT = 0x0010;
constexpr uint16_t ADVERTISE_CSMA = 0x0001;
constexpr uint16_t VENDOR_MASK_ALL = 0x3fc0;
constexpr uint16_t VENDOR_SPEED_100 = 0x0080;
constexpr uint16_t VENDOR_FULL_DUPLEX = 0x0040;
constexpr unsigned MII_BITS_READ = 64, MII_BITS_WRITE = 65;
constexpr unsigned MII_HALF_BIT_US = 50;

// Waits (busy loops on the tick counter).
constexpr unsigned long ALLOC_TIMEOUT = 5 * TICKS_PER_SEC;
constexpr unsigned long TX_TIMEOUT = 5 * TICKS_PER_SEC;
constexpr unsigned ALLOC_ATTEMPTS = 30;
constexpr unsigned PHY_RESET_READS = 6;
constexpr unsigned PHY_ANEG_READS = 20;
constexpr unsigned PHY_WAIT_MS = 500;
constexpr unsigned POLL_US = 100;

constexpr unsigned SMC9000_OBJECT = error_object(driver_object::smc9000);
constexpr int SMC9000_ENODEV = make_error(ENODEV, SMC9000_OBJECT);
constexpr int SMC9000_EINVAL = make_error(EINVAL, SMC9000_OBJECT);

static const char* const chip_names[16] = {
	nullptr,       nullptr,       nullptr, "SMC91C90/91C92", "SMC91C94", "SMC91C95", nullptr, "SMC91C100",
	"SMC91C100FD", "SMC91C11xFD", nullptr, nullptr,          nullptr,    nullptr,    nullptr, nullptr,
};

static const char* smc9000_chip_name(uint16_t revision) {
	unsigned index = (revision >> 4) & 0x0f;
	if (index == 4 && (revision & 0x0f) > 5)
		return "SMC91C96";
	return chip_names[index];
}

// One card at a time: the wrapper has room for one old-style NIC.
static io_window smc_regs;

static void smc_bank(unsigned bank) { smc_regs.write16(BANK_SELECT, uint16_t(bank)); }

// Waits until `bit` shows in the interrupt status or `timeout` ticks have passed.
static bool smc_wait_int(uint8_t bit, unsigned long timeout) {
	unsigned long start = currticks();
	while (!(smc_regs.read8(INT_STAT) & bit)) {
		if (currticks() - start > timeout)
			return false;
		udelay(POLL_US);
	}
	return true;
}

// ---- management interface --------------------------------------------------------------

// Clocks `count` line states out of `bits` and returns bit 1 of the read after each
// rising clock edge. The caller's bank survives.
static void smc9000_mii_clock(const uint8_t* bits, unsigned count, uint8_t* sampled) {
	uint16_t saved_bank = smc_regs.read16(BANK_SELECT);
	smc_bank(3);
	uint16_t keep = smc_regs.read16(MGMT) & MGMT_KEEP;
	for (unsigned i = 0; i < count; i++) {
		smc_regs.write16(MGMT, uint16_t(keep | bits[i]));
		udelay(MII_HALF_BIT_US);
		smc_regs.write16(MGMT, uint16_t(keep | bits[i] | MGMT_MCLK));
		udelay(MII_HALF_BIT_US);
		sampled[i] = (smc_regs.read16(MGMT) & MGMT_MDI) ? 1 : 0;
	}
	smc_regs.write16(MGMT, keep);
	udelay(MII_HALF_BIT_US);
	smc_bank(saved_bank & 0x3);
}

// The frame's start: 32 ones, the start bits, the opcode, the PHY and register numbers.
static unsigned smc9000_mii_header(uint8_t* bits, unsigned opcode, unsigned phy, unsigned reg) {
	unsigned n = 0;
	for (unsigned i = 0; i < 32; i++)
		bits[n++] = MGMT_MDOE | MGMT_MDO;
	unsigned header = (0x1u << 12) | (opcode << 10) | ((phy & 0x1f) << 5) | (reg & 0x1f);
	for (int i = 13; i >= 0; i--)
		bits[n++] = uint8_t(MGMT_MDOE | ((header >> i) & 1 ? MGMT_MDO : 0));
	return n;
}

static uint16_t smc9000_mii_read(unsigned phy, unsigned reg) {
	uint8_t bits[MII_BITS_READ] = {}, sampled[MII_BITS_READ];
	smc9000_mii_header(bits, 0x2, phy, reg); // the rest are undriven
	smc9000_mii_clock(bits, MII_BITS_READ, sampled);
	uint16_t value = 0;
	for (unsigned i = 47; i <= 62; i++)
		value = uint16_t((value << 1) | sampled[i]);
	return value;
}

static void smc9000_mii_write(unsigned phy, unsigned reg, uint16_t value) {
	uint8_t bits[MII_BITS_WRITE] = {}, sampled[MII_BITS_WRITE];
	unsigned n = smc9000_mii_header(bits, 0x1, phy, reg);
	n += 2; // turnaround, undriven
	for (int i = 15; i >= 0; i--)
		bits[n++] = uint8_t(MGMT_MDOE | ((value >> i) & 1 ? MGMT_MDO : 0));
	smc9000_mii_clock(bits, MII_BITS_WRITE, sampled);
}

// ---- reset and PHY set-up --------------------------------------------------------------

static void smc9000_reset() {
	smc_bank(0);
	smc_regs.write16(RCR, RCR_SOFTRESET);
	for (unsigned i = 0; i < 3; i++)
		smc_regs.read16(RCR);
	smc_regs.write16(RCR, 0);
	smc_regs.write16(TCR, 0);
	smc_bank(2);
	smc_regs.write16(MMU_CMD, MMU_RESET);
	smc_regs.write8(INT_MASK, 0);
}

static void smc9000_enable() {
	smc_bank(0);
	smc_regs.write16(TCR, TCR_ENABLE);
	smc_regs.write16(RCR, RCR_ENABLE);
}

static bool phy_id_absent(uint16_t id) { return id == 0 || id == 0xffff || id == 0x8000; }

static void smc9000_phy_setup() {
	unsigned phy = 0;
	uint16_t id1 = 0, id2 = 0;
	for (; phy < 32; phy++) {
		id1 = smc9000_mii_read(phy, PHY_ID1);
		id2 = smc9000_mii_read(phy, PHY_ID2);
		if (!phy_id_absent(id1) && !phy_id_absent(id2))
			break;
	}
	if (phy == 32) {
		printf("No PHY found\n");
		return;
	}
	if (id1 == 0x0016 && (id2 & 0xfff0) == 0xf840)
		printf("PHY=LAN83C183 (LAN91C111 Internal)\n");
	else if (id1 == 0x0282 && (id2 & 0xfff0) == 0x1c50)
		printf("PHY=LAN83C180\n");

	smc9000_mii_write(phy, PHY_CONTROL, BMCR_RESET);
	bool reset_done = false;
	for (unsigned i = 0; i < PHY_RESET_READS; i++) {
		if (!(smc9000_mii_read(phy, PHY_CONTROL) & BMCR_RESET)) {
			// Only the first five reads count; a PHY that takes longer is left alone.
			reset_done = i < PHY_RESET_READS - 1;
			break;
		}
		mdelay(PHY_WAIT_MS);
	}
	if (!reset_done)
		return;

	uint16_t vendor = smc9000_mii_read(phy, PHY_VENDOR_STATUS);
	smc9000_mii_write(phy, PHY_VENDOR_MASK, VENDOR_MASK_ALL);
	smc_bank(0);
	smc_regs.write16(MCR, RPCR_SETUP);
	// Advertise every mode the PHY can do: status bits 15-11 map to advertisement 9-5.
	uint16_t status = smc9000_mii_read(phy, PHY_STATUS);
	uint16_t advertise = uint16_t(ADVERTISE_CSMA | ((status >> 6) & 0x03e0));
	smc9000_mii_write(phy, PHY_ADVERTISE, advertise);
	smc9000_mii_write(phy, PHY_CONTROL, BMCR_RESTART_AUTONEG);
	for (unsigned i = 0; i < PHY_ANEG_READS; i++) {
		status = smc9000_mii_read(phy, PHY_STATUS);
		if (status & BMSR_ANEG_COMPLETE)
			break;
		mdelay(PHY_WAIT_MS);
		if (status & BMSR_REMOTE_FAULT)
			smc9000_mii_write(phy, PHY_CONTROL, BMCR_RESTART_AFTER_FAULT);
	}
	smc_bank(0);
	smc_regs.write16(MCR, uint16_t(RPCR_NEGOTIATED | ((vendor & VENDOR_SPEED_100) ? RPCR_SPEED : 0) |
				       ((vendor & VENDOR_FULL_DUPLEX) ? RPCR_DUPLEX : 0)));
}

// ---- transmit --------------------------------------------------------------------------

static void smc9000_transmit(legacy_nic* nic, const uint8_t* dest, unsigned int type, unsigned int size,
			     const uint8_t* data) {
	unsigned len = (size + ETH_HLEN + 1) & ~1u;
	unsigned pages = len >> PAGE_SHIFT;
	if (pages > MAX_PAGES)
		return;

	smc_bank(2);
	for (unsigned attempt = 0; attempt < ALLOC_ATTEMPTS; attempt++) {
		smc_regs.write16(MMU_CMD, uint16_t(MMU_ALLOC | pages));
		if (smc_wait_int(INT_ALLOC, ALLOC_TIMEOUT)) {
			smc_regs.write8(INT_STAT, INT_ALLOC);
			break;
		}
		printf("SMC9000: Memory allocation timed out, resetting MMU.\n");
		smc_regs.write16(MMU_CMD, MMU_RESET);
	}
	uint8_t packet = smc_regs.read8(AR);
	if (packet & AR_FAILED) {
		printf("SMC9000: Memory allocation failed. \n");
		return;
	}

	smc_regs.write8(PNR, packet);
	smc_regs.write16(POINTER, PTR_TX_WRITE);
	smc_regs.write16(DATA, 0);
	// The count covers the frame and its overhead: an odd frame's last byte shares the
	// control word, so the chip finds the control byte at the end of the count.
	unsigned frame_len = size + ETH_HLEN;
	auto count = uint16_t(frame_len + PKT_OVERHEAD - (frame_len & 1));
	smc_regs.write8(DATA, uint8_t(count));
	smc_regs.write8(DATA, uint8_t(count >> 8));
	smc_regs.write16_string(DATA, dest, ETH_ALEN / 2);
	smc_regs.write16_string(DATA, nic->node_addr, ETH_ALEN / 2);
	const uint8_t type_be[2] = {uint8_t(type >> 8), uint8_t(type)};
	smc_regs.write16_string(DATA, type_be, 1);
	smc_regs.write16_string(DATA, data, size / 2);
	if (size & 1) {
		smc_regs.write8(DATA, data[size - 1]);
		smc_regs.write8(DATA, CTRL_ODD);
	} else {
		smc_regs.write16(DATA, 0);
	}
	smc_regs.write16(MMU_CMD, MMU_ENQUEUE);

	if (!smc_wait_int(INT_TX, TX_TIMEOUT)) {
		printf("SMC9000: TX timed out, resetting board\n");
		smc9000_reset();
		// The reset leaves transmitter and receiver off; without them the card is lost.
		smc9000_enable();
		return;
	}
	smc_regs.write8(INT_STAT, INT_TX);
	smc_regs.write8(PNR, uint8_t(smc_regs.read16(FIFO_PORTS) & FIFO_TX_PACKET));
	smc_regs.write16(POINTER, PTR_TX_READ);
	if (!(smc_regs.read16(DATA) & TX_SUCCESS)) {
		// A failed transmission turns the transmitter off.
		smc_bank(0);
		smc_regs.write16(TCR, uint16_t(smc_regs.read16(TCR) | TCR_TXENA));
		smc_bank(2);
	}
	smc_regs.write16(MMU_CMD, MMU_TX_RELEASE);
}

// ---- receive ---------------------------------------------------------------------------

static int smc9000_poll(legacy_nic* nic, int retrieve) {
	smc_bank(2);
	if (smc_regs.read16(FIFO_PORTS) & FIFO_RX_EMPTY)
		return 0;
	if (!retrieve)
		return 1;
	smc_regs.write16(POINTER, PTR_RX_READ);
	uint16_t status = smc_regs.read16(DATA);
	if (status & RX_ERRORS) {
		printf("SMC9000: RX error\n");
		smc_regs.write16(MMU_CMD, MMU_RX_RELEASE);
		return 0;
	}
	unsigned n = smc_regs.read16(DATA) & PKT_COUNT_MASK;
	// The count comes from the chip: it must hold its own overhead, and the frame
	// must fit the buffer before a word of it is read.
	if (n < PKT_OVERHEAD || n - PKT_OVERHEAD > LEGACY_PACKET_LEN) {
		nic->rx_error = SMC9000_EINVAL;
		smc_regs.write16(MMU_CMD, MMU_RX_RELEASE);
		return 0;
	}
	unsigned words = (n - 4) / 2 - 1; // the frame's words, the control word apart
	smc_regs.read16_string(DATA, nic->packet, words);
	uint16_t control = smc_regs.read16(DATA);
	unsigned len = 2 * words;
	if ((control >> 8) & CTRL_ODD) {
		if (len + 1 > LEGACY_PACKET_LEN) {
			nic->rx_error = SMC9000_EINVAL;
			smc_regs.write16(MMU_CMD, MMU_RX_RELEASE);
			return 0;
		}
		nic->packet[len++] = uint8_t(control);
	}
	nic->packetlen = len;
	smc_regs.write16(MMU_CMD, MMU_RX_RELEASE);
	return 1;
}

static void smc9000_irq(legacy_nic*, int) {}

static const legacy_nic_operations smc9000_operations = {
	.connect = legacy_dummy_connect,
	.poll = smc9000_poll,
	.transmit = smc9000_transmit,
	.irq = smc9000_irq,
};

// ---- probe and remove ------------------------------------------------------------------

static int smc9000_probe(legacy_nic* nic, isa_device* isa) {
	nic->irqno = 0;
	nic->ioaddr = isa->ioaddr;
	smc_regs = io_window::port(isa->ioaddr, SMC_WINDOW_LEN);

	smc_bank(1);
	for (unsigned i = 0; i < ETH_ALEN; i += 2) {
		uint16_t w = smc_regs.read16(ADDR0 + i);
		nic->node_addr[i] = uint8_t(w);
		nic->node_addr[i + 1] = uint8_t(w >> 8);
	}
	smc_bank(0);
	uint16_t memory_config = smc_regs.read16(MCR);
	uint16_t memory_info = smc_regs.read16(MIR);
	smc_bank(3);
	uint16_t revision = smc_regs.read16(REVISION);
	const char* name = smc9000_chip_name(revision);
	if (!name)
		return 0;
	smc_bank(1);
	uint16_t config = smc_regs.read16(CONFIG);
	bool aui = config & CONFIG_AUI;

	smc9000_reset();
	printf("SMC9000 %s\n", "Version 0.99 98-09-30");
	unsigned memory = (memory_info & 0xff) * 256u * ((memory_config >> MCR_MULT_SHIFT) & MCR_MULT_MASK);
	printf("%s rev:%d I/O port:%hX Interface:%s RAM:%d bytes \n", name, revision & 0x0f, isa->ioaddr,
	       aui ? "AUI" : "TP", memory);

	smc9000_enable();
	smc_bank(1);
	smc_regs.write16(CONFIG, uint16_t(aui ? (config | CONFIG_AUI) : (config & ~CONFIG_AUI)));

	// A card without a usable PHY is still used.
	smc9000_phy_setup();
	nic->nic_op = &smc9000_operations;
	return 1;
}

static void smc9000_disable(legacy_nic*, isa_device*) {
	smc9000_reset();
	smc_bank(2);
	smc_regs.write8(INT_MASK, 0);
	smc_bank(0);
	smc_regs.write8(RCR, 0);
	smc_regs.write8(TCR, 0);
}

static constexpr const legacy_driver* smc9000_legacy =
	&legacy_driver_for<isa_device, isa_set_drvdata, isa_get_drvdata, smc9000_probe, smc9000_disable>;

static int smc9000_isa_probe(isa_device* isa) {
	io_window regs = io_window::port(isa->ioaddr, SMC_WINDOW_LEN);
	if ((regs.read16(BANK_SELECT) >> 8) != BANK_SIGNATURE)
		return SMC9000_ENODEV;
	regs.write16(BANK_SELECT, 0);
	if ((regs.read16(BANK_SELECT) >> 8) != BANK_SIGNATURE)
		return SMC9000_ENODEV;
	regs.write16(BANK_SELECT, 1);
	if (((regs.read16(BASE) >> BASE_SHIFT) & BASE_MASK) != isa->ioaddr)
		return SMC9000_ENODEV;
	regs.write16(BANK_SELECT, 3);
	if (!chip_names[(regs.read16(REVISION) >> 4) & 0x0f])
		return SMC9000_ENODEV;
	return legacy_probe(isa, &isa->dev, smc9000_legacy);
}

static void smc9000_isa_remove(isa_device* isa) { legacy_remove(isa, smc9000_legacy); }

static const uint16_t smc9000_probe_addrs[] = {
	0x200, 0x220, 0x240, 0x260, 0x280, 0x2a0, 0x2c0, 0x2e0, 0x300, 0x320, 0x340, 0x360, 0x380, 0x3a0, 0x3c0, 0x3e0,
};

ISA_DRIVER(ISA_ORDER_SMC9000)
smc9000_driver = {
	.name = "SMC9000",
	.probe_addrs = smc9000_probe_addrs,
	.addr_count = TARN_ARRAY_SIZE(smc9000_probe_addrs),
	.vendor_id = 0xd041,
	.prod_id = 0x8228,
	.probe = smc9000_isa_probe,
	.remove = smc9000_isa_remove,
};

} // namespace tarn
