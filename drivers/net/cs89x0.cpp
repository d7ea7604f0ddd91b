// Crystal CS8900, CS8920 and CS8920M ISA controllers: detection behind the legacy NIC
// wrapper. The probe finds the chip by its PacketPage signature, checks its EEPROM,
// configures it and detects the connected medium, and reports what it found; the
// driver has no transmit or receive path, so every card ends "not found".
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

constexpr unsigned CS_WINDOW_LEN = 0x10;
constexpr unsigned TX_FRAME_PORT = 0x00;
constexpr unsigned TX_CMD_PORT = 0x04;
constexpr unsigned TX_LEN_PORT = 0x06;
constexpr unsigned ADD_PORT = 0x0a; // PacketPage pointer
constexpr unsigned DATA_PORT = 0x0c;
constexpr uint16_t ADD_SIG_MASK = 0x3000; // the pointer's top bits read as ones

// PacketPage registers.
constexpr uint16_t PP_ChipID = 0x0000;
constexpr uint16_t PP_ChipRev = 0x0002;
constexpr uint16_t PP_EECMD = 0x0040;
constexpr uint16_t PP_EEData = 0x0042;
constexpr uint16_t PP_RxCFG = 0x0102;
constexpr uint16_t PP_RxCTL = 0x0104;
constexpr uint16_t PP_TxCFG = 0x0106;
constexpr uint16_t PP_BufCFG = 0x010a;
constexpr uint16_t PP_LineCTL = 0x0112;
constexpr uint16_t PP_SelfCTL = 0x0114;
constexpr uint16_t PP_BusCTL = 0x0116;
constexpr uint16_t PP_AutoNegCTL = 0x011c;
constexpr uint16_t PP_TxEvent = 0x0128;
constexpr uint16_t PP_LineST = 0x0134;
constexpr uint16_t PP_SelfST = 0x0136;
constexpr uint16_t PP_BusST = 0x0138;
constexpr uint16_t PP_AutoNegST = 0x013e;
constexpr uint16_t PP_IA = 0x0158;
constexpr uint16_t PP_CS8920_ISAMemB = 0x0348;
constexpr uint16_t PP_CS8920_ISAINT = 0x0370;

constexpr uint16_t CHIP_EISA_ID_SIG = 0x630e;
constexpr uint16_t REVISION_MASK = 0x1f00;
constexpr unsigned REVISION_SHIFT = 8;
constexpr uint16_t CS8900 = 0x0000, CS8920M = 0x6000; // every other type is a CS8920

constexpr uint16_t EEPROM_READ_CMD = 0x0200;
constexpr uint16_t SERIAL_RX_ON = 0x0040;
constexpr uint16_t SERIAL_TX_ON = 0x0080;
constexpr uint16_t AUI_ONLY = 0x0100;
constexpr uint16_t AUTO_AUI_10BASET = 0x0200;
constexpr uint16_t LOW_RX_SQUELCH = 0x4000;
constexpr uint16_t POWER_ON_RESET = 0x0040;
constexpr uint16_t HCB1_ENBL = 0x2000;
constexpr uint16_t HCB1 = 0x8000;
constexpr uint16_t TX_SEND_OK_BITS = 0x0140, TX_OK = 0x0100;
constexpr uint16_t LINK_OK = 0x0080;
constexpr uint16_t INIT_DONE = 0x0080;
constexpr uint16_t SI_BUSY = 0x0100;
constexpr uint16_t EEPROM_PRESENT = 0x0200;
constexpr uint16_t READY_FOR_TX_NOW = 0x0100;
constexpr uint16_t AUTO_NEG_BUSY = 0x0080;
constexpr uint16_t FDX_ACTIVE = 0x8000;
constexpr uint16_t RX_OK_IA_BROADCAST = 0x0d00;
constexpr uint16_t TX_AFTER_ALL = 0x00c0;

// EEPROM contents.
constexpr unsigned EEPROM_OFFSET = 0x1c;
constexpr unsigned EEPROM_WORDS = 20;
constexpr unsigned ISA_CNF_OFFSET = 3, MEM_BASE_OFFSET = 4, AUTO_NEG_CNF_OFFSET = 7, ADAPTER_CNF_OFFSET = 8;
constexpr uint16_t IRQ_MAP_MASK = 0x000f;
constexpr uint16_t AUTO_NEG_BITS = 0x83c0, AUTO_NEG_MASK = 0x8300, AUTO_NEG_ENABLE = 0x0100;
constexpr uint16_t IMM_BIT = 0x0040; // use the configured medium even without a cable
constexpr uint16_t A_CNF_10B_T = 0x0001, A_CNF_AUI = 0x0002, A_CNF_10B_2 = 0x0004;
constexpr uint16_t A_CNF_MEDIA_TYPE = 0x0060;
constexpr uint16_t A_CNF_MEDIA_AUTO = 0x0000, A_CNF_MEDIA_10B_T = 0x0020, A_CNF_MEDIA_AUI = 0x0040,
		   A_CNF_MEDIA_10B_2 = 0x0060;
constexpr uint16_t A_CNF_DC_DC_POLARITY = 0x0080;
constexpr uint16_t A_CNF_LOW_RX_SQUELCH = 0x4000, A_CNF_EXTND_10B_2 = 0x8000;

constexpr uint8_t cs8900_irq_map[] = {10, 11, 12, 5};
constexpr uint16_t NO_IRQ = 0xffff;

// Waits, in ticks: busy loops on the tick counter.
constexpr unsigned long EEPROM_WAIT = 4096;
constexpr unsigned long RESET_WAIT = 2;
constexpr unsigned long DC_DC_WAIT = 1024;
constexpr unsigned long LINK_SETTLE = 4;
constexpr unsigned long NEGOTIATE_WAIT = 40960;
constexpr unsigned long TX_READY_WAIT = 2;
constexpr unsigned long TX_RESULT_WAIT = 2;
constexpr unsigned POLL_US = 100;
constexpr unsigned TEST_FRAME_LEN = 60;

constexpr unsigned CS89X0_OBJECT = error_object(driver_object::cs89x0);
constexpr int CS89X0_ENODEV = make_error(ENODEV, CS89X0_OBJECT);
static_assert(CS89X0_ENODEV == -0x2c224087);

// ---- state (one chip at a time) --------------------------------------------------------

enum cs_medium { MEDIUM_NONE, MEDIUM_10BASET, MEDIUM_AUI, MEDIUM_10BASE2 };

struct cs89x0_state {
	io_window regs;
	uint16_t chip_type;
	uint16_t adapter_cnf;
	uint16_t auto_neg_cnf;
	uint16_t linectl;
	uint16_t irq;
	uint64_t mem_start;
	const uint8_t* mac;
};
static cs89x0_state cs;

static uint16_t readreg(uint16_t reg) {
	cs.regs.write16(ADD_PORT, reg);
	return cs.regs.read16(DATA_PORT);
}

static void writereg(uint16_t reg, uint16_t value) {
	cs.regs.write16(ADD_PORT, reg);
	cs.regs.write16(DATA_PORT, value);
}

static void wait_ticks(unsigned long ticks) {
	unsigned long start = currticks();
	while (currticks() - start < ticks)
		udelay(POLL_US);
}

// Waits until (register AND mask) equals `want`; false after `ticks`.
static bool wait_reg(uint16_t reg, uint16_t mask, uint16_t want, unsigned long ticks) {
	unsigned long start = currticks();
	while ((readreg(reg) & mask) != want) {
		if (currticks() - start > ticks)
			return false;
		udelay(POLL_US);
	}
	return true;
}

static void clrline() { printf("\r%79s\rcs: ", ""); }

static void rx_tx(bool on) {
	uint16_t v = readreg(PP_LineCTL);
	writereg(PP_LineCTL,
		 on ? uint16_t(v | SERIAL_RX_ON | SERIAL_TX_ON) : uint16_t(v & ~(SERIAL_RX_ON | SERIAL_TX_ON)));
}

// ---- the chip --------------------------------------------------------------------------

static void cs89x0_reset() {
	writereg(PP_SelfCTL, uint16_t(readreg(PP_SelfCTL) | POWER_ON_RESET));
	wait_ticks(RESET_WAIT);
	if (cs.chip_type != CS8900) {
		if (cs.irq != NO_IRQ)
			writereg(PP_CS8920_ISAINT, cs.irq);
		if (cs.mem_start) {
			cs.regs.write16(ADD_PORT, PP_CS8920_ISAMemB);
			cs.regs.write8(DATA_PORT, uint8_t(cs.mem_start >> 8));
			cs.regs.write8(DATA_PORT + 1, uint8_t(cs.mem_start >> 24));
		}
	}
	wait_reg(PP_SelfST, INIT_DONE, INIT_DONE, RESET_WAIT);
	writereg(PP_BusCTL, 0);
	for (unsigned i = 0; i < ETH_ALEN; i += 2)
		writereg(uint16_t(PP_IA + i), uint16_t(cs.mac[i] | (cs.mac[i + 1] << 8)));
	writereg(PP_RxCTL, RX_OK_IA_BROADCAST);
	writereg(PP_RxCFG, 0);
	writereg(PP_TxCFG, 0);
	writereg(PP_BufCFG, 0);
	cs.regs.write16(ADD_PORT, 0);
}

static void control_dc_dc(bool on) {
	bool polarity = cs.adapter_cnf & A_CNF_DC_DC_POLARITY;
	writereg(PP_SelfCTL, uint16_t(HCB1_ENBL | (polarity != on ? HCB1 : 0)));
	wait_ticks(DC_DC_WAIT);
}

static bool detect_tp() {
	clrline();
	printf("attempting %s:", "TP");
	writereg(PP_LineCTL, uint16_t(cs.linectl & ~AUI_ONLY));
	control_dc_dc(false);
	wait_ticks(LINK_SETTLE);
	unsigned long settled = currticks();
	if (!(readreg(PP_LineST) & LINK_OK))
		return false;
	if (cs.chip_type == CS8900)
		return true;
	writereg(PP_AutoNegCTL, uint16_t(cs.auto_neg_cnf & AUTO_NEG_BITS));
	if ((cs.auto_neg_cnf & AUTO_NEG_MASK) == AUTO_NEG_ENABLE) {
		printf(" negotiating duplex... ");
		while (readreg(PP_AutoNegST) & AUTO_NEG_BUSY) {
			if (currticks() - settled > NEGOTIATE_WAIT) {
				printf("time out ");
				break;
			}
			udelay(POLL_US);
		}
		printf((readreg(PP_AutoNegST) & FDX_ACTIVE) ? "using full duplex" : "using half duplex");
	}
	return true;
}

// A frame to ourselves: sent on a connected AUI or coax segment, it comes back OK.
static bool send_test_pkt() {
	uint8_t frame[TEST_FRAME_LEN] = {};
	memcpy(frame, cs.mac, ETH_ALEN);
	memcpy(frame + ETH_ALEN, cs.mac, ETH_ALEN);
	frame[12] = 0x00, frame[13] = 0x2e;                   // 802.3 length
	frame[14] = 0x00, frame[15] = 0x00, frame[16] = 0xf3; // LLC test command, poll bit
	writereg(PP_LineCTL, uint16_t(readreg(PP_LineCTL) | SERIAL_TX_ON));
	cs.regs.write16(TX_CMD_PORT, TX_AFTER_ALL);
	cs.regs.write16(TX_LEN_PORT, TEST_FRAME_LEN);
	if (!wait_reg(PP_BusST, READY_FOR_TX_NOW, READY_FOR_TX_NOW, TX_READY_WAIT))
		return false;
	cs.regs.write16_string(TX_FRAME_PORT, frame, TEST_FRAME_LEN / 2);
	printf(" sending test packet ");
	wait_ticks(TX_RESULT_WAIT);
	bool ok = (readreg(PP_TxEvent) & TX_SEND_OK_BITS) == TX_OK;
	printf(ok ? "succeeded" : "failed");
	return ok;
}

static bool detect_aui_or_bnc(bool bnc) {
	clrline();
	printf("attempting %s:", bnc ? "BNC" : "AUI");
	control_dc_dc(bnc);
	writereg(PP_LineCTL, uint16_t((cs.linectl & ~AUTO_AUI_10BASET) | AUI_ONLY));
	return send_test_pkt();
}

static bool detect(cs_medium medium) {
	switch (medium) {
	case MEDIUM_10BASET:
		return detect_tp();
	case MEDIUM_AUI:
		return detect_aui_or_bnc(false);
	case MEDIUM_10BASE2:
		return detect_aui_or_bnc(true);
	default:
		return false;
	}
}

// The configured medium, the connector it needs and its name in the result line.
struct cs_medium_row {
	uint16_t cnf;
	uint16_t present;
	cs_medium medium;
	const char* name;
};
static const cs_medium_row media[] = {
	{A_CNF_MEDIA_AUTO, A_CNF_10B_T | A_CNF_AUI | A_CNF_10B_2, MEDIUM_NONE, nullptr},
	{A_CNF_MEDIA_10B_T, A_CNF_10B_T, MEDIUM_10BASET, "10Base-T (RJ-45"},
	{A_CNF_MEDIA_AUI, A_CNF_AUI, MEDIUM_AUI, "10Base-5 (AUI"},
	{A_CNF_MEDIA_10B_2, A_CNF_10B_2, MEDIUM_10BASE2, "10Base-2 (BNC"},
};

// ---- the probe -------------------------------------------------------------------------

// The 20 configuration words, each read once the EEPROM is idle.
static bool cs89x0_read_eeprom(uint16_t (&eeprom)[EEPROM_WORDS]) {
	for (unsigned i = 0; i < EEPROM_WORDS; i++) {
		if (!wait_reg(PP_SelfST, SI_BUSY, 0, EEPROM_WAIT))
			return false;
		writereg(PP_EECMD, uint16_t(EEPROM_READ_CMD | (EEPROM_OFFSET + i)));
		if (!wait_reg(PP_SelfST, SI_BUSY, 0, EEPROM_WAIT))
			return false;
		eeprom[i] = readreg(PP_EEData);
	}
	return true;
}

// Every outcome is "not found": the driver cannot move frames.
static int cs89x0_fail() {
	cs.regs.write16(ADD_PORT, 0);
	return 0;
}

static int cs89x0_probe(legacy_nic* nic, isa_device* isa) {
	cs = cs89x0_state{};
	uint16_t base = uint16_t(isa->ioaddr & ~1u);
	cs.regs = io_window::port(base, CS_WINDOW_LEN);
	cs.mac = nic->node_addr;
	cs.irq = NO_IRQ;
	nic->ioaddr = base;

	uint16_t rev = readreg(PP_ChipRev);
	cs.chip_type = uint16_t(rev & ~REVISION_MASK);
	char letter = char('A' + ((rev & REVISION_MASK) >> REVISION_SHIFT));
	printf("\ncs: cs89%c0%s rev %c, base %#hX", cs.chip_type == CS8900 ? '0' : '2',
	       cs.chip_type == CS8920M ? "M" : "", letter, base);

	if (!(readreg(PP_SelfST) & EEPROM_PRESENT)) {
		printf("\ncs: no EEPROM...\n");
		return cs89x0_fail();
	}
	uint16_t eeprom[EEPROM_WORDS];
	if (!cs89x0_read_eeprom(eeprom)) {
		printf("\ncs: EEPROM read failed...\n");
		return cs89x0_fail();
	}
	uint16_t sum = 0;
	for (uint16_t w : eeprom)
		sum = uint16_t(sum + w);
	if (sum) {
		printf("\ncs: EEPROM checksum bad...\n");
		return cs89x0_fail();
	}

	cs.auto_neg_cnf = eeprom[AUTO_NEG_CNF_OFFSET];
	cs.adapter_cnf = eeprom[ADAPTER_CNF_OFFSET];
	cs.mem_start = uint64_t(eeprom[MEM_BASE_OFFSET]) << 8;
	uint16_t isa_cnf = eeprom[ISA_CNF_OFFSET];
	printf("%s%s%s, addr ", (cs.adapter_cnf & A_CNF_10B_T) ? ", RJ-45" : "",
	       (cs.adapter_cnf & A_CNF_AUI) ? ", AUI" : "", (cs.adapter_cnf & A_CNF_10B_2) ? ", BNC" : "");

	uint16_t irq = NO_IRQ;
	if (cs.chip_type != CS8900) {
		unsigned v = readreg(PP_CS8920_ISAINT) & 0xff;
		if (v >= 1 && v <= 14)
			irq = uint16_t(v);
	}
	if (irq == NO_IRQ) {
		unsigned selector = isa_cnf & IRQ_MAP_MASK;
		if (cs.chip_type == CS8900) {
			if (selector < sizeof(cs8900_irq_map))
				irq = cs8900_irq_map[selector];
			else {
				printf("\ncs: BUG: isa_config is %d\n", selector);
				irq = uint16_t(selector);
			}
		} else {
			irq = uint16_t(selector);
		}
	}
	cs.irq = irq;
	nic->irqno = uint8_t(irq);

	for (unsigned i = 0; i < ETH_ALEN; i += 2) {
		nic->node_addr[i] = uint8_t(eeprom[i / 2]);
		nic->node_addr[i + 1] = uint8_t(eeprom[i / 2] >> 8);
	}

	cs.linectl = (cs.adapter_cnf & (A_CNF_EXTND_10B_2 | A_CNF_LOW_RX_SQUELCH)) ==
				     (A_CNF_EXTND_10B_2 | A_CNF_LOW_RX_SQUELCH)
			     ? LOW_RX_SQUELCH
			     : 0;

	const cs_medium_row* configured = media;
	while ((cs.adapter_cnf & A_CNF_MEDIA_TYPE) != configured->cnf)
		configured++; // the four rows cover every value of the two bits
	if (!(cs.adapter_cnf & configured->present)) {
		printf("cs: EEPROM is configured for unavailable media\n");
		rx_tx(false);
		return cs89x0_fail();
	}

	cs89x0_reset();

	cs_medium medium = MEDIUM_NONE;
	if (configured->medium == MEDIUM_NONE) {
		writereg(PP_LineCTL, uint16_t(cs.linectl | AUTO_AUI_10BASET));
		if ((cs.adapter_cnf & A_CNF_10B_T) && detect_tp())
			medium = MEDIUM_10BASET;
		else if ((cs.adapter_cnf & A_CNF_AUI) && detect_aui_or_bnc(false))
			medium = MEDIUM_AUI;
		else if ((cs.adapter_cnf & A_CNF_10B_2) && detect_aui_or_bnc(true))
			medium = MEDIUM_10BASE2;
		if (medium == MEDIUM_NONE) {
			clrline();
			printf("no media detected\n");
			rx_tx(false);
			return cs89x0_fail();
		}
	} else {
		if (detect(configured->medium)) {
			medium = configured->medium;
		} else {
			clrline();
			printf("%s%s", configured->name, ") has no cable\n");
			if (cs.auto_neg_cnf & IMM_BIT)
				medium = configured->medium;
		}
	}

	clrline();
	if (medium == MEDIUM_NONE) {
		printf("no network cable attached to configured media\n");
		rx_tx(false);
		return cs89x0_fail();
	}
	printf("using %s)\n", media[medium].name);
	rx_tx(true);
	return 0;
}

static void cs89x0_disable(legacy_nic*, isa_device*) { cs89x0_reset(); }

static constexpr const legacy_driver* cs89x0_legacy =
	&legacy_driver_for<isa_device, isa_set_drvdata, isa_get_drvdata, cs89x0_probe, cs89x0_disable>;

static int cs89x0_probe_addr(isa_device* isa) {
	// An odd address asks for the pointer to be checked and reset first.
	io_window regs = io_window::port(uint16_t(isa->ioaddr & ~1u), CS_WINDOW_LEN);
	if (isa->ioaddr & 1) {
		if ((regs.read16(ADD_PORT) & ADD_SIG_MASK) != ADD_SIG_MASK)
			return CS89X0_ENODEV;
		regs.write16(ADD_PORT, PP_ChipID);
	}
	if (regs.read16(DATA_PORT) != CHIP_EISA_ID_SIG)
		return CS89X0_ENODEV;
	return legacy_probe(isa, &isa->dev, cs89x0_legacy);
}

static void cs89x0_remove(isa_device* isa) { legacy_remove(isa, cs89x0_legacy); }

static const uint16_t cs89x0_probe_addrs[] = {
	0x300, 0x320, 0x340, 0x200, 0x220, 0x240, 0x260, 0x280, 0x2a0, 0x2c0, 0x2e0,
	0x301, 0x321, 0x341, 0x201, 0x221, 0x241, 0x261, 0x281, 0x2a1, 0x2c1, 0x2e1,
};

ISA_DRIVER(ISA_ORDER_CS89X0)
cs89x0_driver = {
	.name = "cs89x0",
	.probe_addrs = cs89x0_probe_addrs,
	.addr_count = TARN_ARRAY_SIZE(cs89x0_probe_addrs),
	.vendor_id = 0x630e,
	.prod_id = 0x0007,
	.probe = cs89x0_probe_addr,
	.remove = cs89x0_remove,
};

} // namespace tarn
