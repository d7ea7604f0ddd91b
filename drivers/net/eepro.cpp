// EtherExpress Pro/10 ISA cards and the EtherExpress 10 ISA variant, an old-style
// driver behind the legacy NIC wrapper. The card's 32 KiB of memory holds a receive
// ring and a transmit area, reached through a host-address register and a data port.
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

constexpr unsigned EEPRO_WINDOW_LEN = 0x10;
// Offset 0 in every bank: the command, with the bank in bits 6-7.
constexpr unsigned COMMAND = 0x00;
constexpr uint8_t BANK0 = 0x00, BANK1 = 0x40, BANK2 = 0x80;
constexpr uint8_t CMD_TRANSMIT = 0x04;
constexpr uint8_t CMD_RCV_ENABLE = 0x08;
constexpr uint8_t CMD_RCV_STOP = 0x0b;
constexpr uint8_t CMD_RESET = 0x0e;
constexpr uint8_t CMD_SEL_RESET = 0x1e;

// Bank 0.
constexpr unsigned INT_MASK = 0x01;
constexpr unsigned ID_REG = 0x02;
constexpr unsigned RCV_BAR = 0x04;
constexpr unsigned RCV_STOP = 0x06;
constexpr unsigned XMT_BAR = 0x0a;
constexpr unsigned HOST_ADDRESS = 0x0c;
constexpr unsigned IO_PORT = 0x0e;
constexpr uint8_t INT_MASK_ALL = 0x0f;
constexpr uint8_t ID_MASK = 0x2c, ID_SIG = 0x24;
constexpr unsigned ID_COUNTER_SHIFT = 6;

// Bank 1.
constexpr unsigned STATUS_10ISA = 0x01;
constexpr unsigned RCV_LOWER_LIMIT = 0x08;
constexpr unsigned RCV_UPPER_LIMIT = 0x09;

// Bank 2.
constexpr unsigned CONFIG1 = 0x01, CONFIG2 = 0x02, CONFIG3 = 0x03;
constexpr unsigned STATION_ADDR = 0x04;
constexpr uint8_t CONFIG1_SET = 0xe0; // chaining interrupt, stop on error, discard bad frames
constexpr uint8_t CONFIG2_SET = 0x14;
constexpr uint8_t CONFIG3_KEEP = 0x3f;
constexpr uint8_t EE_SK = 0x01, EE_CS = 0x02, EE_DI = 0x04;
constexpr unsigned EE_DO_BIT = 3;
constexpr uint8_t EE_TURN_OFF_ENABLE = 0x10;
constexpr unsigned EE_READ_CMD = 0x180;
constexpr unsigned EE_HALF_PERIOD_US = 40;

// Card memory.
constexpr unsigned CARD_MEMORY = 0x8000;
constexpr unsigned RCV_SIZE = 0x6000;
constexpr unsigned XMT_SIZE = 0x2000;
constexpr unsigned RCV_START_PRO10 = 0x0000, RCV_START_10ISA = 0x2000;
constexpr uint16_t RCV_DONE = 0x0008;
constexpr uint16_t RCV_OK_MASK = 0x2d81, RCV_OK = 0x2000;
constexpr uint16_t RCV_COUNT_MASK = 0x3fff;
constexpr unsigned RCV_HEADER = 8;
constexpr uint16_t XMT_CMD = 0x0004;
constexpr uint16_t XMT_DONE = 0x0080;
constexpr unsigned XMT_HEADER = 8;
constexpr unsigned XMT_WAIT_POLLS = 20;
constexpr unsigned XMT_WAIT_US = 40;

// EEPROM words.
constexpr unsigned EE_MAC_WORD = 2; // words 2-4, in reverse order
constexpr unsigned EE_CONNECTOR = 5;
constexpr uint16_t EE_BNC = 0x0001;

constexpr uint16_t DELAY_PORT = 0x80;
constexpr unsigned DISABLE_WAIT_US = 255;

constexpr unsigned EEPRO_OBJECT = error_object(driver_object::eepro);
constexpr int EEPRO_ENODEV = make_error(ENODEV, EEPRO_OBJECT);
constexpr int EEPRO_EINVAL = make_error(EINVAL, EEPRO_OBJECT);
constexpr int EEPRO_EMSGSIZE = make_error(EMSGSIZE, EEPRO_OBJECT);
static_assert(EEPRO_ENODEV == -0x2c234087);

// ---- state (one card at a time) --------------------------------------------------------

struct eepro_state {
	io_window regs;
	unsigned variant;       // 3 for the EtherExpress 10 ISA
	unsigned eeprom_reg;    // bank 2
	unsigned xmt_lower_reg; // bank 1
	unsigned xmt_upper_reg;
	unsigned rcv_start;
	unsigned rx_cur; // the receive frame poll looks at next
	unsigned tx_end; // where the last transmit block ended
};
static eepro_state ep;

static unsigned xmt_start() { return (ep.rcv_start + RCV_SIZE) % CARD_MEMORY; }
static unsigned xmt_upper_limit() { return (xmt_start() + XMT_SIZE - 2) & 0xff00; }
static unsigned rcv_stop_init() { return ((ep.rcv_start + RCV_SIZE - 2) & 0xff00) | 0xfe; }
static bool in_rcv_area(unsigned addr) { return addr >= ep.rcv_start && addr < ep.rcv_start + RCV_SIZE; }

static void eepro_bank(uint8_t bank) { ep.regs.write8(COMMAND, bank); }

// ---- EEPROM ----------------------------------------------------------------------------

static uint16_t eepro_read_eeprom(unsigned word) {
	const io_window& regs = ep.regs;
	if (ep.variant == 3) {
		eepro_bank(BANK1);
		regs.write8(STATUS_10ISA, 0);
	}
	eepro_bank(BANK2);
	regs.write8(ep.eeprom_reg, EE_CS);
	unsigned cmd = EE_READ_CMD | (word & 0x3f);
	for (int i = 8; i >= 0; i--) {
		auto v = uint8_t(EE_CS | ((cmd >> i) & 1 ? EE_DI : 0));
		regs.write8(ep.eeprom_reg, v);
		regs.write8(ep.eeprom_reg, v | EE_SK);
		udelay(EE_HALF_PERIOD_US);
		regs.write8(ep.eeprom_reg, v);
		udelay(EE_HALF_PERIOD_US);
	}
	regs.write8(ep.eeprom_reg, EE_CS);
	uint16_t value = 0;
	for (unsigned i = 0; i < 16; i++) {
		regs.write8(ep.eeprom_reg, EE_CS | EE_SK);
		udelay(EE_HALF_PERIOD_US);
		value = uint16_t((value << 1) | ((regs.read8(ep.eeprom_reg) >> EE_DO_BIT) & 1));
		regs.write8(ep.eeprom_reg, EE_CS);
		udelay(EE_HALF_PERIOD_US);
	}
	regs.write8(ep.eeprom_reg, EE_SK);
	udelay(EE_HALF_PERIOD_US);
	regs.write8(ep.eeprom_reg, 0);
	udelay(EE_HALF_PERIOD_US);
	eepro_bank(BANK0);
	return value;
}

// ---- receive ---------------------------------------------------------------------------

// Starts the receive ring afresh: the card's pointers no longer name a frame.
static void eepro_rx_restart() {
	const io_window& regs = ep.regs;
	eepro_bank(BANK0);
	regs.write8(COMMAND, CMD_RCV_STOP);
	ep.rx_cur = ep.rcv_start & ~0xffu;
	regs.write16(RCV_BAR, uint16_t(ep.rx_cur));
	regs.write16(RCV_STOP, uint16_t(rcv_stop_init()));
	regs.write16(HOST_ADDRESS, uint16_t(ep.rcv_start));
	regs.write16(IO_PORT, 0);
	regs.write8(COMMAND, CMD_RCV_ENABLE);
}

// Frees the card memory up to and including `last` and moves to the frame at `next`.
static void eepro_rx_advance(unsigned last, unsigned next) {
	// The ring wraps: a frame that ran round its end ends near its start.
	if (last >= ep.rcv_start + RCV_SIZE)
		last -= RCV_SIZE;
	else if (last < ep.rcv_start)
		last += RCV_SIZE;
	ep.rx_cur = next;
	ep.regs.write16(RCV_STOP, uint16_t(last));
}

// A frame the driver cannot take is stepped over, or the ring restarted when its
// next-frame address leaves the receive area.
static int eepro_rx_drop(legacy_nic* nic, int rc, unsigned next) {
	nic->rx_error = rc;
	if (in_rcv_area(next) && next != ep.rx_cur)
		eepro_rx_advance(next - 1, next);
	else
		eepro_rx_restart();
	return 0;
}

static int eepro_poll(legacy_nic* nic, int retrieve) {
	const io_window& regs = ep.regs;
	regs.write16(HOST_ADDRESS, uint16_t(ep.rx_cur));
	if (regs.read16(IO_PORT) != RCV_DONE)
		return 0;
	if (!retrieve)
		return 1;
	uint16_t status = regs.read16(IO_PORT);
	unsigned next = regs.read16(IO_PORT);
	unsigned size = regs.read16(IO_PORT) & RCV_COUNT_MASK;
	if ((status & RCV_OK_MASK) != RCV_OK) {
		printf("Receive error %hX\n", status);
		return eepro_rx_drop(nic, EEPRO_EINVAL, next);
	}
	// The count comes from the card: a frame larger than the buffer is not taken.
	if (size > LEGACY_PACKET_LEN)
		return eepro_rx_drop(nic, EEPRO_EMSGSIZE, next);
	if (!in_rcv_area(next))
		return eepro_rx_drop(nic, EEPRO_EINVAL, next);
	regs.read16_string(IO_PORT, nic->packet, size / 2);
	if (size & 1)
		nic->packet[size - 1] = uint8_t(regs.read16(IO_PORT));
	nic->packetlen = size;
	eepro_rx_advance(ep.rx_cur + RCV_HEADER + size - 1, next);
	return 1;
}

// ---- transmit --------------------------------------------------------------------------

static void eepro_transmit(legacy_nic* nic, const uint8_t* dest, unsigned int type, unsigned int size,
			   const uint8_t* data) {
	const io_window& regs = ep.regs;
	unsigned length = size + ETH_HLEN;
	unsigned reserved = ((length + 3) & ~1u) + XMT_HEADER;
	// Nothing larger than the transmit area can be sent.
	if (reserved > XMT_SIZE)
		return;
	unsigned start = ep.tx_end;
	unsigned end = start + reserved;
	if (end >= xmt_upper_limit()) {
		start = xmt_start();
		end = start + reserved;
	}

	regs.write16(HOST_ADDRESS, uint16_t(start));
	const uint16_t header[4] = {XMT_CMD, 0, uint16_t(end), uint16_t(length)};
	regs.write16_string(IO_PORT, header, 4);
	regs.write16_string(IO_PORT, dest, ETH_ALEN / 2);
	regs.write16_string(IO_PORT, nic->node_addr, ETH_ALEN / 2);
	const uint8_t type_be[2] = {uint8_t(type >> 8), uint8_t(type)};
	regs.write16_string(IO_PORT, type_be, 1);
	regs.write16_string(IO_PORT, data, size / 2);
	if (size & 1)
		regs.write16(IO_PORT, data[size - 1]);

	regs.read16(IO_PORT); // the card's write pipeline is flushed by a read
	regs.write16(XMT_BAR, uint16_t(start));
	regs.write8(COMMAND, CMD_TRANSMIT);
	ep.tx_end = end;

	// The block's status word shows the transmission done.
	for (unsigned i = 0; i < XMT_WAIT_POLLS; i++) {
		regs.write16(HOST_ADDRESS, uint16_t(start + 2));
		if (regs.read16(IO_PORT) & XMT_DONE)
			break;
		udelay(XMT_WAIT_US);
	}
}

static void eepro_irq(legacy_nic*, int) {}

static const legacy_nic_operations eepro_operations = {
	.connect = legacy_dummy_connect,
	.poll = eepro_poll,
	.transmit = eepro_transmit,
	.irq = eepro_irq,
};

// ---- probe and remove ------------------------------------------------------------------

static int eepro_probe(legacy_nic* nic, isa_device* isa) {
	nic->ioaddr = isa->ioaddr;
	nic->irqno = 0;
	ep = eepro_state{};
	ep.regs = io_window::port(isa->ioaddr, EEPRO_WINDOW_LEN);
	ep.eeprom_reg = 0x0a;
	ep.xmt_lower_reg = 0x0a;
	ep.xmt_upper_reg = 0x0b;
	ep.rcv_start = RCV_START_PRO10;
	const io_window& regs = ep.regs;

	uint16_t w2 = eepro_read_eeprom(EE_MAC_WORD);
	if (w2 == 0x0000 || w2 == 0xffff) {
		// The 10 ISA keeps its EEPROM lines and transmit limits elsewhere.
		ep.variant = 3;
		ep.eeprom_reg = 0x0b;
		ep.xmt_lower_reg = 0x0b;
		ep.xmt_upper_reg = 0x0a;
		ep.rcv_start = RCV_START_10ISA;
		w2 = eepro_read_eeprom(EE_MAC_WORD);
	}
	uint16_t w3 = eepro_read_eeprom(EE_MAC_WORD + 1);
	uint16_t w4 = eepro_read_eeprom(EE_MAC_WORD + 2);
	const uint16_t words[3] = {w4, w3, w2};
	for (unsigned i = 0; i < 3; i++) {
		nic->node_addr[2 * i] = uint8_t(words[i] >> 8);
		nic->node_addr[2 * i + 1] = uint8_t(words[i]);
	}
	printf(", Rx mem %dK, if %s\n", RCV_SIZE / 1024, (eepro_read_eeprom(EE_CONNECTOR) & EE_BNC) ? "BNC" : "TP");

	eepro_bank(BANK2);
	uint8_t ee = regs.read8(ep.eeprom_reg);
	if (ee & EE_TURN_OFF_ENABLE)
		regs.write8(ep.eeprom_reg, uint8_t(ee & ~EE_TURN_OFF_ENABLE));
	for (unsigned i = 0; i < ETH_ALEN; i++)
		regs.write8(STATION_ADDR + i, nic->node_addr[i]);
	regs.write8(CONFIG1, uint8_t(regs.read8(CONFIG1) | CONFIG1_SET));
	regs.write8(CONFIG2, uint8_t(regs.read8(CONFIG2) | CONFIG2_SET));
	regs.write8(CONFIG3, uint8_t(regs.read8(CONFIG3) & CONFIG3_KEEP));

	eepro_bank(BANK1);
	regs.write8(RCV_LOWER_LIMIT, uint8_t(ep.rcv_start >> 8));
	regs.write8(RCV_UPPER_LIMIT, uint8_t((ep.rcv_start + RCV_SIZE - 2) >> 8));
	regs.write8(ep.xmt_lower_reg, uint8_t((xmt_start() >> 8) & 0x7f));
	regs.write8(ep.xmt_upper_reg, uint8_t((xmt_start() + XMT_SIZE - 2) >> 8));

	eepro_bank(BANK0);
	regs.write8(INT_MASK, INT_MASK_ALL);
	ep.rx_cur = ep.rcv_start & ~0xffu;
	regs.write16(RCV_BAR, uint16_t(ep.rx_cur));
	regs.write16(RCV_STOP, uint16_t(rcv_stop_init()));
	regs.write16(HOST_ADDRESS, uint16_t(ep.rcv_start));
	regs.write16(IO_PORT, 0); // clears the first frame's event word
	regs.write16(XMT_BAR, uint16_t(xmt_start()));
	regs.write8(COMMAND, CMD_SEL_RESET);
	io_window::port(DELAY_PORT, 1).read8(0);
	io_window::port(DELAY_PORT, 1).read8(0);
	ep.tx_end = xmt_start();
	regs.write8(COMMAND, CMD_RCV_ENABLE);

	nic->nic_op = &eepro_operations;
	return 1;
}

static void eepro_disable(legacy_nic*, isa_device*) {
	eepro_bank(BANK0);
	ep.regs.write8(COMMAND, CMD_RCV_STOP);
	ep.tx_end = xmt_start();
	ep.regs.write8(COMMAND, CMD_RESET);
	udelay(DISABLE_WAIT_US);
}

static constexpr const legacy_driver* eepro_legacy =
	&legacy_driver_for<isa_device, isa_set_drvdata, isa_get_drvdata, eepro_probe, eepro_disable>;

static int eepro_probe_addr(isa_device* isa) {
	io_window regs = io_window::port(isa->ioaddr, EEPRO_WINDOW_LEN);
	// The identification register's counter advances by one on every read.
	uint8_t id = regs.read8(ID_REG);
	if ((id & ID_MASK) != ID_SIG)
		return EEPRO_ENODEV;
	uint8_t again = regs.read8(ID_REG);
	if ((again >> ID_COUNTER_SHIFT) != (((id >> ID_COUNTER_SHIFT) + 1) & 3))
		return EEPRO_ENODEV;
	return legacy_probe(isa, &isa->dev, eepro_legacy);
}

static void eepro_remove(isa_device* isa) { legacy_remove(isa, eepro_legacy); }

static const uint16_t eepro_probe_addrs[] = {0x300, 0x210, 0x240, 0x280, 0x2c0, 0x200, 0x320, 0x340, 0x360};

ISA_DRIVER(ISA_ORDER_EEPRO)
eepro_driver = {
	.name = "eepro",
	.probe_addrs = eepro_probe_addrs,
	.addr_count = TARN_ARRAY_SIZE(eepro_probe_addrs),
	.vendor_id = 0xd041,
	.prod_id = 0x828a,
	.probe = eepro_probe_addr,
	.remove = eepro_remove,
};

} // namespace tarn
