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
constexpr unsigned CS_TX_DATA = 0x00;
constexpr unsigned CS_TX_COMMAND = 0x04;
constexpr unsigned CS_TX_LENGTH = 0x06;
// Registers are reached indirectly: the pointer port picks one and the data port then reads or
// writes it. The chosen register stays selected until the next pointer write, which the signature
// check in cs89x0_probe_addr depends on.
constexpr unsigned CS_PP_POINTER = 0x0a; // PacketPage pointer
constexpr unsigned CS_PP_DATA = 0x0c;
constexpr uint16_t CS_POINTER_SIGNATURE = 0x3000; // the pointer's top bits read as ones

// PacketPage registers.
constexpr uint16_t CS_PRODUCT_ID = 0x0000;
constexpr uint16_t CS_PRODUCT_CODE = 0x0002;
constexpr uint16_t CS_EEPROM_COMMAND = 0x0040;
constexpr uint16_t CS_EEPROM_DATA = 0x0042;
constexpr uint16_t CS_RX_CONFIG = 0x0102;
constexpr uint16_t CS_RX_CONTROL = 0x0104;
constexpr uint16_t CS_TX_CONFIG = 0x0106;
constexpr uint16_t CS_BUFFER_CONFIG = 0x010a;
constexpr uint16_t CS_LINE_CONTROL = 0x0112;
constexpr uint16_t CS_SELF_CONTROL = 0x0114;
constexpr uint16_t CS_BUS_CONTROL = 0x0116;
constexpr uint16_t CS_AUTONEG_CONTROL = 0x011c;
constexpr uint16_t CS_TX_EVENT = 0x0128;
constexpr uint16_t CS_LINE_STATUS = 0x0134;
constexpr uint16_t CS_SELF_STATUS = 0x0136;
constexpr uint16_t CS_BUS_STATUS = 0x0138;
constexpr uint16_t CS_AUTONEG_STATUS = 0x013e;
constexpr uint16_t CS_INDIVIDUAL_ADDRESS = 0x0158;
constexpr uint16_t CS8920_MEMORY_BASE = 0x0348;
constexpr uint16_t CS8920_INTERRUPT = 0x0370;

constexpr uint16_t CS_PRODUCT_SIGNATURE = 0x630e;
constexpr uint16_t CS_REVISION = 0x1f00;
constexpr unsigned CS_REVISION_SHIFT = 8;
constexpr uint16_t CS_TYPE_CS8900 = 0x0000, CS_TYPE_CS8920M = 0x6000; // every other type is a CS8920

constexpr uint16_t CS_EEPROM_READ = 0x0200;
constexpr uint16_t CS_LINE_RX_ON = 0x0040;
constexpr uint16_t CS_LINE_TX_ON = 0x0080;
constexpr uint16_t CS_LINE_AUI_ONLY = 0x0100;
constexpr uint16_t CS_LINE_AUTO_SELECT = 0x0200;
constexpr uint16_t CS_LINE_LOW_SQUELCH = 0x4000;
constexpr uint16_t CS_SELF_RESET = 0x0040;
constexpr uint16_t CS_SELF_DC_DC_DRIVE = 0x2000;
constexpr uint16_t CS_SELF_DC_DC_HIGH = 0x8000;
// Two bits are tested together and only one may be set: a status of 0x0100 under the 0x0140 mask
// counts as sent, while 0x0140 or 0x0000 counts as failed.
constexpr uint16_t CS_TX_EVENT_RESULT = 0x0140, CS_TX_EVENT_SENT = 0x0100;
constexpr uint16_t CS_LINE_LINK_OK = 0x0080;
constexpr uint16_t CS_SELF_INIT_DONE = 0x0080;
constexpr uint16_t CS_SELF_EEPROM_BUSY = 0x0100;
constexpr uint16_t CS_SELF_EEPROM_PRESENT = 0x0200;
constexpr uint16_t CS_BUS_READY_FOR_TX = 0x0100;
constexpr uint16_t CS_AUTONEG_BUSY = 0x0080;
constexpr uint16_t CS_AUTONEG_FULL_DUPLEX = 0x8000;
constexpr uint16_t CS_RX_STATION_AND_BROADCAST = 0x0d00;
constexpr uint16_t CS_TX_START_AFTER_ALL = 0x00c0;

// EEPROM contents.
constexpr unsigned CS_EEPROM_START = 0x1c;
// The EE_ indexes count from CS_EEPROM_START, so EE_ISA_CONFIG, index 3, is the word at EEPROM
// address 0x1f. The last word read, index 19, is at 0x2f.
constexpr unsigned CS_EEPROM_WORDS = 20;
constexpr unsigned EE_ISA_CONFIG = 3, EE_MEMORY_BASE = 4, EE_AUTONEG_CONFIG = 7, EE_ADAPTER_CONFIG = 8;
constexpr uint16_t ISA_IRQ_SELECTOR = 0x000f;
// Negotiation is chosen only when the mode bits equal 0x0100 exactly. A configuration word of
// 0x8100 gives 0x8100 under the mode mask, so the driver writes it to the chip but does not wait
// for a negotiation.
constexpr uint16_t AUTONEG_CONTROL_BITS = 0x83c0, AUTONEG_MODE = 0x8300, AUTONEG_NEGOTIATE = 0x0100;
constexpr uint16_t AUTONEG_USE_CONFIGURED = 0x0040; // use the configured medium even without a cable
constexpr uint16_t ADAPTER_10BASE_T = 0x0001, ADAPTER_AUI = 0x0002, ADAPTER_10BASE_2 = 0x0004;
constexpr uint16_t ADAPTER_MEDIUM = 0x0060;
constexpr uint16_t ADAPTER_MEDIUM_AUTO = 0x0000, ADAPTER_MEDIUM_10BASE_T = 0x0020, ADAPTER_MEDIUM_AUI = 0x0040,
		   ADAPTER_MEDIUM_10BASE_2 = 0x0060;
constexpr uint16_t ADAPTER_DC_DC_POLARITY = 0x0080;
constexpr uint16_t ADAPTER_LOW_SQUELCH = 0x4000, ADAPTER_EXTENDED_10BASE_2 = 0x8000;

// Indexed by the EEPROM's interrupt selector, CS8900 only: selector 0 is IRQ 10 and selector 3 is
// IRQ 5.
constexpr uint8_t cs8900_irqs[] = {10, 11, 12, 5};
// Lies outside both the 0 to 15 selector range and the 1 to 14 register range, so it cannot be
// mistaken for an interrupt number.
constexpr uint16_t CS_NO_IRQ = 0xffff;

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
// Pins the error number: a change to the object's id or to the encoding stops the build instead of
// silently altering the reported code.
static_assert(CS89X0_ENODEV == -0x2c224087);

// ---- state (one chip at a time) --------------------------------------------------------

enum cs_medium { CS_MEDIUM_NONE, CS_MEDIUM_10BASE_T, CS_MEDIUM_AUI, CS_MEDIUM_10BASE_2 };

// Filled in by cs89x0_probe as it learns about the card, then read by the reset and the medium
// detection. The probe must set a field before calling a helper that uses it.
struct cs89x0_state {
	io_window regs;
	uint16_t chip_type;
	uint16_t adapter_config;
	uint16_t autoneg_config;
	// Base value for the line control register, either 0 or the low-squelch bit. Medium and enable
	// bits are added at each write and not stored here.
	uint16_t line_control;
	uint16_t irq;
	// Zero means the EEPROM gives no memory base, and the reset then leaves that register alone.
	uint64_t memory_base;
	// Borrowed from the nic's node_addr, not a copy. The address appears here when the probe fills
	// node_addr, and the nic must stay alive as long as cs89x0_disable can still be called.
	const uint8_t* mac;
};
// Each probe clears and refills this one instance, so a later disable works on the chip probed
// last.
static cs89x0_state cs;

// Takes two port accesses and moves the shared pointer, so nothing else may touch the pointer
// between them.
static uint16_t cs89x0_read(uint16_t reg) {
	cs.regs.write16(CS_PP_POINTER, reg);
	return cs.regs.read16(CS_PP_DATA);
}

static void cs89x0_write(uint16_t reg, uint16_t value) {
	cs.regs.write16(CS_PP_POINTER, reg);
	cs.regs.write16(CS_PP_DATA, value);
}

// The unsigned difference stays right when the tick counter wraps. The start usually falls inside
// a tick, so a wait of 2 lasts between one and two full tick periods.
static void cs89x0_wait_ticks(unsigned long ticks) {
	unsigned long start = currticks();
	while (currticks() - start < ticks)
		udelay(POLL_US);
}

// Waits until (register AND mask) equals `want`; false after `ticks`.
static bool cs89x0_wait(uint16_t reg, uint16_t mask, uint16_t want, unsigned long ticks) {
	// The register is tested before the clock, so a condition that already holds succeeds without
	// delay. The comparison is strict: with a limit of 2, the wait gives up once 3 ticks have been
	// counted.
	unsigned long start = currticks();
	while ((cs89x0_read(reg) & mask) != want) {
		if (currticks() - start > ticks)
			return false;
		udelay(POLL_US);
	}
	return true;
}

// Uses carriage returns rather than a newline, so each attempt's progress text is overwritten by
// the next message on the same console line.
static void cs89x0_clear_line() { printf("\r%79s\rcs: ", ""); }

static void cs89x0_rx_tx(bool on) {
	// Starts from the register and not from cs.line_control, so the medium bits left by the last
	// detection survive when the receiver and transmitter are switched.
	uint16_t v = cs89x0_read(CS_LINE_CONTROL);
	cs89x0_write(CS_LINE_CONTROL,
		     on ? uint16_t(v | CS_LINE_RX_ON | CS_LINE_TX_ON) : uint16_t(v & ~(CS_LINE_RX_ON | CS_LINE_TX_ON)));
}

// ---- the chip --------------------------------------------------------------------------

static void cs89x0_reset() {
	// The caller must have set chip_type, irq, memory_base and the station address, since the
	// steps below write them to the chip once the reset has been requested.
	cs89x0_write(CS_SELF_CONTROL, uint16_t(cs89x0_read(CS_SELF_CONTROL) | CS_SELF_RESET));
	cs89x0_wait_ticks(RESET_WAIT);
	if (cs.chip_type != CS_TYPE_CS8900) {
		if (cs.irq != CS_NO_IRQ)
			cs89x0_write(CS8920_INTERRUPT, cs.irq);
		if (cs.memory_base) {
			// The base goes out as two byte writes, to the data port and the port after it, so the
			// pointer is set by hand; cs89x0_write handles only whole words.
			cs.regs.write16(CS_PP_POINTER, CS8920_MEMORY_BASE);
			cs.regs.write8(CS_PP_DATA, uint8_t(cs.memory_base >> 8));
			cs.regs.write8(CS_PP_DATA + 1, uint8_t(cs.memory_base >> 24));
		}
	}
	cs89x0_wait(CS_SELF_STATUS, CS_SELF_INIT_DONE, CS_SELF_INIT_DONE, RESET_WAIT);
	cs89x0_write(CS_BUS_CONTROL, 0);
	// Address bytes go in pairs, the first in the low half: 00:11 is written as 0x1100. This is
	// the same order in which the probe unpacks them from the EEPROM.
	for (unsigned i = 0; i < ETH_ALEN; i += 2)
		cs89x0_write(uint16_t(CS_INDIVIDUAL_ADDRESS + i), uint16_t(cs.mac[i] | (cs.mac[i + 1] << 8)));
	cs89x0_write(CS_RX_CONTROL, CS_RX_STATION_AND_BROADCAST);
	cs89x0_write(CS_RX_CONFIG, 0);
	cs89x0_write(CS_TX_CONFIG, 0);
	cs89x0_write(CS_BUFFER_CONFIG, 0);
	// Leaves the pointer on the product ID, where a later probe of an even address expects it.
	cs.regs.write16(CS_PP_POINTER, 0);
}

static void cs89x0_dc_dc(bool on) {
	bool polarity = cs.adapter_config & ADAPTER_DC_DC_POLARITY;
	// The output level depends on the board's polarity bit. With the bit clear, "on" drives high
	// and "off" low; with it set, "on" drives low and "off" high. The whole register is written,
	// so its other bits become zero.
	cs89x0_write(CS_SELF_CONTROL, uint16_t(CS_SELF_DC_DC_DRIVE | (polarity != on ? CS_SELF_DC_DC_HIGH : 0)));
	cs89x0_wait_ticks(DC_DC_WAIT);
}

static bool cs89x0_detect_tp() {
	cs89x0_clear_line();
	printf("attempting %s:", "TP");
	// Built from cs.line_control, so this also drops the receive and transmit enables and
	// auto-select. cs89x0_rx_tx switches the enables back on after a medium is chosen.
	cs89x0_write(CS_LINE_CONTROL, uint16_t(cs.line_control & ~CS_LINE_AUI_ONLY));
	cs89x0_dc_dc(false);
	cs89x0_wait_ticks(LINK_SETTLE);
	// Taken after the settling delay, so the negotiation limit below does not include the time
	// spent on the converter and the link.
	unsigned long settled = currticks();
	if (!(cs89x0_read(CS_LINE_STATUS) & CS_LINE_LINK_OK))
		return false;
	// Negotiation is handled only for the other types; on a CS8900 the link bit alone decides.
	if (cs.chip_type == CS_TYPE_CS8900)
		return true;
	cs89x0_write(CS_AUTONEG_CONTROL, uint16_t(cs.autoneg_config & AUTONEG_CONTROL_BITS));
	if ((cs.autoneg_config & AUTONEG_MODE) == AUTONEG_NEGOTIATE) {
		printf(" negotiating duplex... ");
		while (cs89x0_read(CS_AUTONEG_STATUS) & CS_AUTONEG_BUSY) {
			// A timeout only ends the wait. The link was already found good, so the function still
			// returns true and reports the duplex from the status as it stands.
			if (currticks() - settled > NEGOTIATE_WAIT) {
				printf("time out ");
				break;
			}
			udelay(POLL_US);
		}
		printf((cs89x0_read(CS_AUTONEG_STATUS) & CS_AUTONEG_FULL_DUPLEX) ? "using full duplex"
										 : "using half duplex");
	}
	return true;
}

// A frame to ourselves: sent on a connected AUI or coax segment, it comes back OK.
static bool cs89x0_send_test_frame() {
	uint8_t frame[TEST_FRAME_LEN] = {};
	memcpy(frame, cs.mac, ETH_ALEN);
	memcpy(frame + ETH_ALEN, cs.mac, ETH_ALEN);
	// Length 0x2e is 46 bytes of payload, which with the 14-byte header makes the 60 bytes of
	// TEST_FRAME_LEN. Changing one means changing the other.
	frame[12] = 0x00, frame[13] = 0x2e;                   // 802.3 length
	frame[14] = 0x00, frame[15] = 0x00, frame[16] = 0xf3; // LLC test command, poll bit
	// Needed here because the detection has just written line control without the transmit enable.
	cs89x0_write(CS_LINE_CONTROL, uint16_t(cs89x0_read(CS_LINE_CONTROL) | CS_LINE_TX_ON));
	// The chip wants command and length first, then signals that it has buffer space; only after
	// that may the frame be copied in.
	cs.regs.write16(CS_TX_COMMAND, CS_TX_START_AFTER_ALL);
	cs.regs.write16(CS_TX_LENGTH, TEST_FRAME_LEN);
	if (!cs89x0_wait(CS_BUS_STATUS, CS_BUS_READY_FOR_TX, CS_BUS_READY_FOR_TX, TX_READY_WAIT))
		return false;
	// The count is in 16-bit words, so the 60 bytes go out as 30 writes. An odd frame length would
	// lose its last byte.
	cs.regs.write16_string(CS_TX_DATA, frame, TEST_FRAME_LEN / 2);
	printf(" sending test packet ");
	cs89x0_wait_ticks(TX_RESULT_WAIT);
	bool ok = (cs89x0_read(CS_TX_EVENT) & CS_TX_EVENT_RESULT) == CS_TX_EVENT_SENT;
	printf(ok ? "succeeded" : "failed");
	return ok;
}

static bool cs89x0_detect_aui_or_bnc(bool bnc) {
	cs89x0_clear_line();
	printf("attempting %s:", bnc ? "BNC" : "AUI");
	// The converter is switched on for coax and off for AUI, and cs89x0_dc_dc waits before
	// returning, so the supply has had time to change when the test frame is sent.
	cs89x0_dc_dc(bnc);
	cs89x0_write(CS_LINE_CONTROL, uint16_t((cs.line_control & ~CS_LINE_AUTO_SELECT) | CS_LINE_AUI_ONLY));
	return cs89x0_send_test_frame();
}

static bool cs89x0_detect(cs_medium medium) {
	switch (medium) {
	case CS_MEDIUM_10BASE_T:
		return cs89x0_detect_tp();
	case CS_MEDIUM_AUI:
		return cs89x0_detect_aui_or_bnc(false);
	case CS_MEDIUM_10BASE_2:
		return cs89x0_detect_aui_or_bnc(true);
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
// Used in two ways: the probe searches it by cnf and later indexes it by cs_medium, so the rows
// must stay in enum order. The names leave a parenthesis open that the printing code closes: row 2
// prints as "10Base-5 (AUI)". The first row has no name and must not be printed.
static const cs_medium_row media[] = {
	{ADAPTER_MEDIUM_AUTO, ADAPTER_10BASE_T | ADAPTER_AUI | ADAPTER_10BASE_2, CS_MEDIUM_NONE, nullptr},
	{ADAPTER_MEDIUM_10BASE_T, ADAPTER_10BASE_T, CS_MEDIUM_10BASE_T, "10Base-T (RJ-45"},
	{ADAPTER_MEDIUM_AUI, ADAPTER_AUI, CS_MEDIUM_AUI, "10Base-5 (AUI"},
	{ADAPTER_MEDIUM_10BASE_2, ADAPTER_10BASE_2, CS_MEDIUM_10BASE_2, "10Base-2 (BNC"},
};

// ---- the probe -------------------------------------------------------------------------

// The 20 configuration words, each read once the EEPROM is idle.
static bool cs89x0_read_eeprom(uint16_t (&eeprom)[CS_EEPROM_WORDS]) {
	for (unsigned i = 0; i < CS_EEPROM_WORDS; i++) {
		// The first wait lets any earlier command finish before a new one is issued; the second,
		// below, lets this word arrive before it is read. Word 3 uses command 0x021f. On false the
		// array is only partly filled and must not be used.
		if (!cs89x0_wait(CS_SELF_STATUS, CS_SELF_EEPROM_BUSY, 0, EEPROM_WAIT))
			return false;
		cs89x0_write(CS_EEPROM_COMMAND, uint16_t(CS_EEPROM_READ | (CS_EEPROM_START + i)));
		if (!cs89x0_wait(CS_SELF_STATUS, CS_SELF_EEPROM_BUSY, 0, EEPROM_WAIT))
			return false;
		eeprom[i] = cs89x0_read(CS_EEPROM_DATA);
	}
	return true;
}

// Every outcome is "not found": the driver cannot move frames.
static int cs89x0_fail() {
	// Selects the product ID again, so a later read of the data port at an even address can still
	// find the signature.
	cs.regs.write16(CS_PP_POINTER, 0);
	return 0;
}

static int cs89x0_probe(legacy_nic* nic, isa_device* isa) {
	cs = cs89x0_state{};
	// Bit 0 is only a flag for cs89x0_probe_addr; 0x301 means ports from 0x300.
	uint16_t base = uint16_t(isa->ioaddr & ~1u);
	cs.regs = io_window::port(base, CS_WINDOW_LEN);
	cs.mac = nic->node_addr;
	cs.irq = CS_NO_IRQ;
	nic->ioaddr = base;

	uint16_t rev = cs89x0_read(CS_PRODUCT_CODE);
	// The product code holds type and revision together: 0x6300 splits into type 0x6000 and
	// revision 3, printed as "cs8920M rev D".
	cs.chip_type = uint16_t(rev & ~CS_REVISION);
	char letter = char('A' + ((rev & CS_REVISION) >> CS_REVISION_SHIFT));
	printf("\ncs: cs89%c0%s rev %c, base %#hX", cs.chip_type == CS_TYPE_CS8900 ? '0' : '2',
	       cs.chip_type == CS_TYPE_CS8920M ? "M" : "", letter, base);

	if (!(cs89x0_read(CS_SELF_STATUS) & CS_SELF_EEPROM_PRESENT)) {
		printf("\ncs: no EEPROM...\n");
		return cs89x0_fail();
	}
	uint16_t eeprom[CS_EEPROM_WORDS];
	if (!cs89x0_read_eeprom(eeprom)) {
		printf("\ncs: EEPROM read failed...\n");
		return cs89x0_fail();
	}
	uint16_t sum = 0;
	// The words must add up to zero modulo 65536, so one of them balances the rest: if the others
	// sum to 0x1234, it has to be 0xedcc.
	for (uint16_t w : eeprom)
		sum = uint16_t(sum + w);
	if (sum) {
		printf("\ncs: EEPROM checksum bad...\n");
		return cs89x0_fail();
	}

	cs.autoneg_config = eeprom[EE_AUTONEG_CONFIG];
	cs.adapter_config = eeprom[EE_ADAPTER_CONFIG];
	cs.memory_base = uint64_t(eeprom[EE_MEMORY_BASE]) << 8;
	uint16_t isa_config = eeprom[EE_ISA_CONFIG];
	printf("%s%s%s, addr ", (cs.adapter_config & ADAPTER_10BASE_T) ? ", RJ-45" : "",
	       (cs.adapter_config & ADAPTER_AUI) ? ", AUI" : "", (cs.adapter_config & ADAPTER_10BASE_2) ? ", BNC" : "");

	uint16_t irq = CS_NO_IRQ;
	if (cs.chip_type != CS_TYPE_CS8900) {
		unsigned v = cs89x0_read(CS8920_INTERRUPT) & 0xff;
		// An interrupt number already in the chip's register, from 1 to 14, takes precedence over
		// the EEPROM. Other values fall through to the EEPROM selector.
		if (v >= 1 && v <= 14)
			irq = uint16_t(v);
	}
	if (irq == CS_NO_IRQ) {
		unsigned selector = isa_config & ISA_IRQ_SELECTOR;
		if (cs.chip_type == CS_TYPE_CS8900) {
			// The array has one-byte elements, so sizeof is also its length. Selectors 0 to 3 are
			// looked up; a larger one is reported and used as the number itself.
			if (selector < sizeof(cs8900_irqs))
				irq = cs8900_irqs[selector];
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

	// Fills the buffer cs.mac points to, so it must come before cs89x0_reset, which loads the
	// address into the chip, and before the test frame is built.
	for (unsigned i = 0; i < ETH_ALEN; i += 2) {
		nic->node_addr[i] = uint8_t(eeprom[i / 2]);
		nic->node_addr[i + 1] = uint8_t(eeprom[i / 2] >> 8);
	}

	// Low squelch needs both bits: an adapter word of 0xc060 gives 0x4000, while 0x4060 gives 0.
	cs.line_control = (cs.adapter_config & (ADAPTER_EXTENDED_10BASE_2 | ADAPTER_LOW_SQUELCH)) ==
					  (ADAPTER_EXTENDED_10BASE_2 | ADAPTER_LOW_SQUELCH)
				  ? CS_LINE_LOW_SQUELCH
				  : 0;

	const cs_medium_row* configured = media;
	while ((cs.adapter_config & ADAPTER_MEDIUM) != configured->cnf)
		configured++; // the four rows cover every value of the two bits
	// The configured medium needs its own connector: 0x0042 asks for AUI and has it, while 0x0041
	// asks for AUI with only RJ-45 fitted and is refused. Auto accepts any of the three.
	if (!(cs.adapter_config & configured->present)) {
		printf("cs: EEPROM is configured for unavailable media\n");
		cs89x0_rx_tx(false);
		return cs89x0_fail();
	}

	cs89x0_reset();

	cs_medium medium = CS_MEDIUM_NONE;
	if (configured->medium == CS_MEDIUM_NONE) {
		cs89x0_write(CS_LINE_CONTROL, uint16_t(cs.line_control | CS_LINE_AUTO_SELECT));
		// Tried in order RJ-45, AUI, BNC, and the first success ends the search, leaving line
		// control set for that medium. A connector the EEPROM does not list is skipped without
		// touching the line.
		if ((cs.adapter_config & ADAPTER_10BASE_T) && cs89x0_detect_tp())
			medium = CS_MEDIUM_10BASE_T;
		else if ((cs.adapter_config & ADAPTER_AUI) && cs89x0_detect_aui_or_bnc(false))
			medium = CS_MEDIUM_AUI;
		else if ((cs.adapter_config & ADAPTER_10BASE_2) && cs89x0_detect_aui_or_bnc(true))
			medium = CS_MEDIUM_10BASE_2;
		if (medium == CS_MEDIUM_NONE) {
			cs89x0_clear_line();
			printf("no media detected\n");
			cs89x0_rx_tx(false);
			return cs89x0_fail();
		}
	} else {
		if (cs89x0_detect(configured->medium)) {
			medium = configured->medium;
		} else {
			cs89x0_clear_line();
			printf("%s%s", configured->name, ") has no cable\n");
			// With this bit set the medium is kept although detection failed, and line control
			// still holds what that attempt wrote.
			if (cs.autoneg_config & AUTONEG_USE_CONFIGURED)
				medium = configured->medium;
		}
	}

	cs89x0_clear_line();
	if (medium == CS_MEDIUM_NONE) {
		printf("no network cable attached to configured media\n");
		cs89x0_rx_tx(false);
		return cs89x0_fail();
	}
	// Safe to index because CS_MEDIUM_NONE, whose row has no name, has returned above.
	printf("using %s)\n", media[medium].name);
	cs89x0_rx_tx(true);
	return 0;
}

// Works through the shared state, so a probe must have set the register window and the address
// first.
static void cs89x0_disable(legacy_nic*, isa_device*) { cs89x0_reset(); }

// Probe and remove must pass this same descriptor, which ties the ISA driver data accessors to
// this driver's probe and disable.
static constexpr const legacy_driver* cs89x0_legacy =
	&legacy_driver_for<isa_device, isa_set_drvdata, isa_get_drvdata, cs89x0_probe, cs89x0_disable>;

static int cs89x0_probe_addr(isa_device* isa) {
	// An odd address asks for the pointer to be checked and reset first.
	io_window regs = io_window::port(uint16_t(isa->ioaddr & ~1u), CS_WINDOW_LEN);
	// An even address is tested by reading alone, trusting the pointer to be on the product ID
	// already. An odd one may write the pointer, but only after its top bits look like this
	// chip's.
	if (isa->ioaddr & 1) {
		if ((regs.read16(CS_PP_POINTER) & CS_POINTER_SIGNATURE) != CS_POINTER_SIGNATURE)
			return CS89X0_ENODEV;
		regs.write16(CS_PP_POINTER, CS_PRODUCT_ID);
	}
	if (regs.read16(CS_PP_DATA) != CS_PRODUCT_SIGNATURE)
		return CS89X0_ENODEV;
	return legacy_probe(isa, &isa->dev, cs89x0_legacy);
}

static void cs89x0_remove(isa_device* isa) { legacy_remove(isa, cs89x0_legacy); }

// The second row repeats the first row's eleven bases with bit 0 set, which selects the pointer
// check and reset; a base added to one row belongs in the other too.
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
