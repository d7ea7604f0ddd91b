// The EtherLink III core the ISA, EISA, MCA, ISAPnP and PCI front ends share: EEPROM
// reads, the probe and reset of the board, and programmed-I/O transmit and receive
// through the window-1 FIFO. Nothing uses interrupts or DMA.
#include "drivers/net/3com/etherlink3.h"
#include "core/console.h"
#include "core/timer.h"
#include "libc/stdio.h"
#include "net/if_ether.h"

namespace tarn {

// Waits. The board finishes a command in microseconds and drains a full FIFO onto a
// 10 Mb/s wire in about 2 ms, so each bound leaves a wide margin.
constexpr unsigned EEPROM_POLLS = 1000;
constexpr unsigned COMMAND_POLLS = 10000;
constexpr unsigned COMMAND_POLL_US = 10;
constexpr unsigned FIFO_POLLS = 10000;
constexpr unsigned FIFO_POLL_US = 10;
constexpr unsigned RX_FRAGMENT_WAITS = 100;
constexpr unsigned RX_FRAGMENT_US = 1000;
constexpr unsigned COAX_START_US = 1000;
constexpr unsigned TP_SETTLE_MS = 2000;
constexpr unsigned DISABLE_SETTLE_US = 1000;

// The FIFO's framing: a length word and a reserved word before the frame, and the
// whole padded to 32 bits.
constexpr unsigned TX_PREAMBLE = 4;

constexpr int ETHERLINK3_EINVAL = make_error(EINVAL, ETHERLINK3_OBJECT);
constexpr int ETHERLINK3_ETIMEDOUT = make_error(ETIMEDOUT, ETHERLINK3_OBJECT);
constexpr int ETHERLINK3_EMSGSIZE = make_error(EMSGSIZE, ETHERLINK3_OBJECT);

// The connector the shared probe chose for the board it is bringing up.
enum class el3_connector { none, bnc, tp };

io_window etherlink3_window(uint32_t ioaddr) { return io_window::port(ioaddr, EL3_WINDOW_LEN); }

void etherlink3_select_window(const io_window& regs, unsigned window) {
	regs.write16(EL3_COMMAND, uint16_t(EL3_CMD_SELECT_WINDOW | window));
}

bool etherlink3_wait(const io_window& regs) {
	for (unsigned i = 0; i < COMMAND_POLLS; i++) {
		if (!(regs.read16(EL3_STATUS) & EL3_STATUS_CMD_IN_PROGRESS))
			return true;
		udelay(COMMAND_POLL_US);
	}
	return false;
}

bool etherlink3_command_wait(const io_window& regs, uint16_t command) {
	regs.write16(EL3_COMMAND, command);
	return etherlink3_wait(regs);
}

void etherlink3_clear_tx_status(const io_window& regs) {
	for (unsigned i = 0; i < EL3_TX_STATUS_DEPTH; i++)
		regs.read8(EL3_W1_TX_STATUS);
}

static bool eeprom_idle(const io_window& regs) {
	for (unsigned i = 0; i < EEPROM_POLLS; i++)
		if (!(regs.read16(EL3_W0_EEPROM_CMD) & EL3_EEPROM_BUSY))
			return true;
	return false;
}

uint16_t etherlink3_read_eeprom(uint32_t ioaddr, unsigned index) {
	io_window regs = etherlink3_window(ioaddr);
	etherlink3_select_window(regs, 0);
	if (!eeprom_idle(regs))
		return 0xffff;
	regs.write16(EL3_W0_EEPROM_CMD, uint16_t(EL3_EEPROM_READ + index));
	if (!eeprom_idle(regs))
		return 0xffff;
	return regs.read16(EL3_W0_EEPROM_DATA);
}

void etherlink3_disable(legacy_nic* nic) {
	io_window regs = etherlink3_window(nic->ioaddr);
	regs.write16(EL3_COMMAND, EL3_CMD_RX_DISABLE);
	etherlink3_command_wait(regs, EL3_CMD_RX_DISCARD);
	regs.write16(EL3_COMMAND, EL3_CMD_TX_DISABLE);
	regs.write16(EL3_COMMAND, EL3_CMD_STOP_COAX);
	udelay(DISABLE_SETTLE_US);
	etherlink3_commands(regs, {EL3_CMD_RX_RESET, EL3_CMD_TX_RESET, uint16_t(EL3_CMD_ACK_INTR | EL3_ACK_LATCH),
				   EL3_CMD_SET_READ_ZERO_MASK, EL3_CMD_SET_INTR_MASK, EL3_CMD_SET_RX_FILTER});
	etherlink3_wait(regs);
	etherlink3_select_window(regs, 0);
	regs.write16(EL3_W0_CONFIG_CTRL, 0);
	regs.write16(EL3_W0_RESOURCE_CONFIG, EL3_RESOURCE_DISABLED);
}

const legacy_nic_operations etherlink3_operations = {
	.connect = legacy_dummy_connect,
	.poll = etherlink3_poll,
	.transmit = etherlink3_transmit,
	.irq = etherlink3_irq,
};

int etherlink3_probe(legacy_nic* nic, uint16_t id, uint16_t mask) {
	uint16_t product = etherlink3_read_eeprom(nic->ioaddr, EL3_EEPROM_PRODUCT);
	if ((product & mask) != id) {
		printf("EEPROM Product ID is incorrect (%hx & %hx != %hx)\n", product, mask, id);
		return 0;
	}

	io_window regs = etherlink3_window(nic->ioaddr);
	etherlink3_select_window(regs, 0);
	uint16_t config = regs.read16(EL3_W0_CONFIG_CTRL);
	uint16_t xcvr = regs.read16(EL3_W0_ADDR_CONFIG) >> EL3_XCVR_SHIFT;
	el3_connector connector;
	switch (xcvr) {
	case EL3_XCVR_TP:
		if (!(config & EL3_CONFIG_TP)) {
			printf("10baseT not present\n");
			return 0;
		}
		printf("10baseT\n");
		connector = el3_connector::tp;
		break;
	case EL3_XCVR_AUI:
		if (!(config & EL3_CONFIG_AUI)) {
			printf("10base5 not present\n");
			return 0;
		}
		printf("10base5\n");
		connector = el3_connector::none;
		break;
	case EL3_XCVR_BNC:
		if (!(config & EL3_CONFIG_BNC)) {
			printf("10base2 not present\n");
			return 0;
		}
		printf("10base2\n");
		connector = el3_connector::bnc;
		break;
	default:
		printf("unknown connector\n");
		return 0;
	}

	for (unsigned i = 0; i < ETH_ALEN / 2; i++) {
		uint16_t word = etherlink3_read_eeprom(nic->ioaddr, EL3_EEPROM_STATION + i);
		nic->node_addr[2 * i] = uint8_t(word >> 8);
		nic->node_addr[2 * i + 1] = uint8_t(word);
	}

	etherlink3_disable(nic);
	etherlink3_select_window(regs, 0);
	regs.write16(EL3_W0_CONFIG_CTRL, EL3_CONFIG_ENABLE);
	etherlink3_select_window(regs, 2);
	for (unsigned i = 0; i < ETH_ALEN; i++)
		regs.write8(EL3_W2_STATION + i, nic->node_addr[i]);
	regs.write16(EL3_COMMAND, EL3_CMD_RX_RESET);
	regs.write16(EL3_COMMAND, EL3_CMD_TX_RESET);
	etherlink3_select_window(regs, 1);
	etherlink3_clear_tx_status(regs);
	etherlink3_commands(regs, {uint16_t(EL3_CMD_ACK_INTR | EL3_ACK_ALL),
				   uint16_t(EL3_CMD_SET_READ_ZERO_MASK | EL3_CAUSES_ALL), EL3_CMD_SET_INTR_MASK,
				   uint16_t(EL3_CMD_SET_RX_FILTER | EL3_FILTER_STATION | EL3_FILTER_MULTICAST |
					    EL3_FILTER_BROADCAST)});

	if (connector == el3_connector::bnc) {
		regs.write16(EL3_COMMAND, EL3_CMD_START_COAX);
		udelay(COAX_START_US);
	} else if (connector == el3_connector::tp) {
		etherlink3_select_window(regs, 4);
		regs.write16(EL3_W4_MEDIA, EL3_MEDIA_TP);
		mdelay(TP_SETTLE_MS);
		etherlink3_select_window(regs, 1);
	}

	etherlink3_commands(regs, {EL3_CMD_RX_ENABLE, EL3_CMD_TX_ENABLE,
				   uint16_t(EL3_CMD_SET_RX_EARLY | EL3_RX_EARLY_THRESHOLD),
				   uint16_t(EL3_CMD_SET_TX_START | EL3_TX_START_THRESHOLD)});
	nic->nic_op = &etherlink3_operations;
	return 1;
}

// ---- transmit --------------------------------------------------------------------------

static bool wait_free_bytes(const io_window& regs, unsigned needed) {
	for (unsigned i = 0; i < FIFO_POLLS; i++) {
		if (regs.read16(EL3_W1_FREE_BYTES) >= needed)
			return true;
		udelay(FIFO_POLL_US);
	}
	return false;
}

void etherlink3_transmit(legacy_nic* nic, const uint8_t* dest, unsigned int type, unsigned int size,
			 const uint8_t* data) {
	io_window regs = etherlink3_window(nic->ioaddr);
	// A full-size frame is 1514 bytes; its pad takes it past that only inside the FIFO.
	// A longer one is dropped whole: cut short it would reach the peer as another frame.
	if (size > ETH_FRAME_LEN - ETH_HLEN) {
		nic->tx_error = ETHERLINK3_EMSGSIZE;
		return;
	}
	unsigned len = size + ETH_HLEN;
	unsigned pad = (4 - (len & 3)) & 3;

	// Each entry on the stack is one finished transmission; the stack is finite.
	for (unsigned i = 0; i <= EL3_TX_STATUS_DEPTH; i++) {
		uint8_t status = regs.read8(EL3_W1_TX_STATUS);
		if (!(status & EL3_TX_COMPLETE))
			break;
		if (status & EL3_TX_ERRORS) {
			etherlink3_command_wait(regs, EL3_CMD_TX_RESET);
			regs.write16(EL3_COMMAND, EL3_CMD_TX_ENABLE);
		}
		regs.write8(EL3_W1_TX_STATUS, 0);
	}

	if (!wait_free_bytes(regs, len + pad + TX_PREAMBLE)) {
		nic->tx_error = ETHERLINK3_ETIMEDOUT;
		return;
	}

	regs.write16(EL3_W1_FIFO, uint16_t(len));
	regs.write16(EL3_W1_FIFO, 0);
	regs.write16_string(EL3_W1_FIFO, dest, ETH_ALEN / 2);
	regs.write16_string(EL3_W1_FIFO, nic->node_addr, ETH_ALEN / 2);
	const uint8_t type_be[2] = {uint8_t(type >> 8), uint8_t(type)};
	regs.write16_string(EL3_W1_FIFO, type_be, 1);
	regs.write16_string(EL3_W1_FIFO, data, size / 2);
	if (size & 1)
		regs.write8(EL3_W1_FIFO, data[size - 1]);
	for (unsigned i = 0; i < pad; i++)
		regs.write8(EL3_W1_FIFO, 0);
	etherlink3_wait(regs);
}

// ---- receive ---------------------------------------------------------------------------

// Drops the frame at the top of the FIFO, counted when `error` says so.
static int rx_drop(legacy_nic* nic, const io_window& regs, int error) {
	nic->rx_error = error;
	etherlink3_command_wait(regs, EL3_CMD_RX_DISCARD);
	return 0;
}

int etherlink3_poll(legacy_nic* nic, int retrieve) {
	io_window regs = etherlink3_window(nic->ioaddr);
	uint16_t status = regs.read16(EL3_STATUS);
	// The causes and the latch stay until acknowledged, also while a frame is taken;
	// acknowledged before the FIFO is looked at, so a frame that lands after the look
	// sets the latch again. Only the cause bits: the rest of the word would change the
	// command.
	regs.write16(EL3_COMMAND, uint16_t(EL3_CMD_ACK_INTR | (status & EL3_STATUS_CAUSES)));
	regs.write16(EL3_COMMAND, uint16_t(EL3_CMD_ACK_INTR | EL3_ACK_LATCH));
	if (!(status & EL3_STATUS_RX_COMPLETE))
		return 0;
	uint16_t rx_status = regs.read16(EL3_W1_RX_STATUS);
	if (rx_status & EL3_RX_ERROR)
		return rx_drop(nic, regs, 0);
	if ((rx_status & EL3_RX_COUNT) == 0) {
		// Still arriving: later. Complete with no bytes: no frame has that length.
		if (rx_status & EL3_RX_INCOMPLETE)
			return 0;
		return rx_drop(nic, regs, ETHERLINK3_EINVAL);
	}
	if (!retrieve)
		return 1;

	// The count is what has arrived so far; an incomplete frame is read as it comes.
	unsigned len = 0;
	for (unsigned waits = 0;; waits++) {
		unsigned count = rx_status & EL3_RX_COUNT;
		if (count > LEGACY_PACKET_LEN - len)
			return rx_drop(nic, regs, ETHERLINK3_EINVAL);
		regs.read16_string(EL3_W1_FIFO, nic->packet + len, count / 2);
		if (count & 1)
			nic->packet[len + count - 1] = regs.read8(EL3_W1_FIFO);
		len += count;
		if (!(rx_status & EL3_RX_INCOMPLETE))
			break;
		if (waits == RX_FRAGMENT_WAITS)
			return rx_drop(nic, regs, ETHERLINK3_ETIMEDOUT);
		udelay(RX_FRAGMENT_US);
		rx_status = regs.read16(EL3_W1_RX_STATUS);
		if (rx_status & EL3_RX_ERROR)
			return rx_drop(nic, regs, 0);
	}
	etherlink3_command_wait(regs, EL3_CMD_RX_DISCARD);
	if (len < ETH_HLEN) {
		nic->rx_error = ETHERLINK3_EINVAL;
		return 0;
	}
	nic->packetlen = len;
	return 1;
}

void etherlink3_irq(legacy_nic*, int) {}

} // namespace tarn
