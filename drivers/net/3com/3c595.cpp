// The 3c59x-class PCI boards ("3c590" and kin) driven as EtherLink III boards in
// programmed-I/O mode, with the connector chosen from the internal configuration.
#include "core/console.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/net/3com/etherlink3.h"
#include "libc/stdio.h"
#include "net/if_ether.h"

namespace tarn {

// Runs PCI boards through port I/O, leaving transmit and receive to the shared EtherLink III
// operations. The probe resets the board, reads which connectors it has and which one is
// configured, and fetches the station address from the EEPROM. nic3c595_reset then programs all of
// this and starts the board. The static nic3c595 carries the base and connector from the probe to
// later resets, so it and nic->node_addr must be filled before the first one. Registers are
// banked, so a window must be selected before its registers are used.
constexpr unsigned EEPROM_POLLS = 1000;
constexpr unsigned EEPROM_POLL_US = 1000;
constexpr unsigned TRANSCEIVER_SETTLE_US = 8000;
constexpr unsigned CONNECTOR_COUNT = 8;
constexpr unsigned CONNECTOR_AUTO = 0x10; // in the field as read: automatic selection
constexpr uint16_t CONNECTOR_UTP = 0, CONNECTOR_BNC = 3, CONNECTOR_TX = 4, CONNECTOR_FX = 5;

struct connector_entry {
	uint16_t mask; // its bit among the available connectors
	const char* name;
};
// Indexed by the connector number from the internal configuration. Entries 2 and 7 have mask 0, so
// they never count as available.
static const connector_entry connectors[CONNECTOR_COUNT] = {
	{0x08, "utp"}, {0x20, "aui"}, {0, "???"}, {0x10, "bnc"}, {0x02, "tx"}, {0x04, "fx"}, {0x40, "mii"}, {0, "???"},
};

// One board at a time: the wrapper has room for one old-style NIC.
static struct {
	uint16_t ioaddr;
	uint16_t available;
	uint16_t connector;
} nic3c595;

// Polls up to 1000 times, 1000 microseconds apart, so a stuck EEPROM costs about a second before
// false is returned.
static bool nic3c595_eeprom_wait(const io_window& regs) {
	for (unsigned i = 0; i < EEPROM_POLLS; i++) {
		if (!(regs.read16(EL3_W0_EEPROM_CMD) & EL3_EEPROM_BUSY))
			return true;
		udelay(EEPROM_POLL_US);
	}
	printf("3c595: eeprom is busy.\n");
	return false;
}

// The first wait lets an earlier command finish, the second lets this word arrive. A timeout in
// either returns 0xffff in place of data. Window 0 stays selected afterwards.
static uint16_t nic3c595_read_eeprom(const io_window& regs, unsigned index) {
	etherlink3_select_window(regs, 0);
	if (!nic3c595_eeprom_wait(regs))
		return 0xffff;
	regs.write16(EL3_W0_EEPROM_CMD, uint16_t(EL3_EEPROM_READ + index));
	if (!nic3c595_eeprom_wait(regs))
		return 0xffff;
	return regs.read16(EL3_W0_EEPROM_DATA);
}

// Stops both directions, resets them, reloads the station address and filter, selects the
// connector and only then enables receive and transmit. It relies on nic3c595.connector being 0 to
// 7, since that value indexes the table directly. Window 1 is selected on return.
static void nic3c595_reset(legacy_nic* nic) {
	io_window regs = etherlink3_window(nic3c595.ioaddr);
	regs.write16(EL3_COMMAND, EL3_CMD_RX_DISABLE);
	etherlink3_command_wait(regs, EL3_CMD_RX_DISCARD);
	regs.write16(EL3_COMMAND, EL3_CMD_TX_DISABLE);
	etherlink3_command_wait(regs, EL3_CMD_STOP_COAX);
	udelay(TRANSCEIVER_SETTLE_US);
	etherlink3_command_wait(regs, EL3_CMD_RX_RESET);
	etherlink3_command_wait(regs, EL3_CMD_TX_RESET);
	etherlink3_commands(
		regs, {uint16_t(EL3_CMD_ACK_INTR | EL3_ACK_LATCH), EL3_CMD_SET_READ_ZERO_MASK, EL3_CMD_SET_INTR_MASK});
	etherlink3_command_wait(regs, EL3_CMD_SET_RX_FILTER);

	etherlink3_select_window(regs, 0);
	etherlink3_select_window(regs, 2);
	for (unsigned i = 0; i < ETH_ALEN; i++)
		regs.write8(EL3_W2_STATION + i, nic->node_addr[i]);
	etherlink3_command_wait(regs, EL3_CMD_RX_RESET);
	etherlink3_command_wait(regs, EL3_CMD_TX_RESET);
	etherlink3_select_window(regs, 1);
	etherlink3_clear_tx_status(regs);
	etherlink3_commands(
		regs,
		{uint16_t(EL3_CMD_SET_READ_ZERO_MASK | EL3_CAUSES_PCI),
		 uint16_t(EL3_CMD_SET_INTR_MASK | EL3_CAUSES_PCI), uint16_t(EL3_CMD_ACK_INTR | EL3_ACK_ALL),
		 uint16_t(EL3_CMD_SET_RX_FILTER | EL3_FILTER_STATION | EL3_FILTER_MULTICAST | EL3_FILTER_BROADCAST)});

	// An EEPROM may name a connector the board lacks; the stored choice stays.
	uint16_t connector = nic3c595.connector;
	const char* reason = "default";
	// With available 0x0a (utp and tx) and connector 5 (fx, mask 0x04), the AND is 0, so utp is
	// forced. Connector 4 (tx, mask 0x02) would be kept.
	if (!(connectors[connector].mask & nic3c595.available)) {
		printf("warning: %s\n", "strange connector type in EEPROM.");
		connector = CONNECTOR_UTP;
		reason = "forced";
	}
	printf("selected %s. (%s)\n", connectors[connector].name, reason);

	etherlink3_select_window(regs, 3);
	// Both the old connector and the automatic selection bit are cleared before the new number is
	// merged in; otherwise old bits would mix with it. The other configuration bits are kept.
	uint32_t config = regs.read32(EL3_W3_INTERNAL_CONFIG) & ~(EL3_CONNECTOR_FIELD | EL3_AUTO_SELECT);
	regs.write32(EL3_W3_INTERNAL_CONFIG, config | (uint32_t(connector) << EL3_CONNECTOR_SHIFT));
	regs.write16(EL3_COMMAND, EL3_CMD_STOP_COAX);
	udelay(TRANSCEIVER_SETTLE_US);
	etherlink3_select_window(regs, 4);
	regs.write16(EL3_W4_MEDIA, 0);

	// The media register was just zeroed, so each branch turns on only what its connector needs.
	// aui and mii match no branch and keep the zero.
	if (connector == CONNECTOR_UTP) {
		etherlink3_select_window(regs, 4);
		regs.write16(EL3_W4_MEDIA, EL3_MEDIA_TP);
	} else if (connector == CONNECTOR_BNC) {
		regs.write16(EL3_COMMAND, EL3_CMD_START_COAX);
		udelay(TRANSCEIVER_SETTLE_US);
	} else if (connector == CONNECTOR_TX || connector == CONNECTOR_FX) {
		etherlink3_select_window(regs, 4);
		regs.write16(EL3_W4_MEDIA, EL3_MEDIA_LINK_BEAT);
	}
	etherlink3_select_window(regs, 1);
	regs.write16(EL3_COMMAND, EL3_CMD_RX_ENABLE);
	regs.write16(EL3_COMMAND, EL3_CMD_TX_ENABLE);
}

static int nic3c595_probe_body(legacy_nic* nic, pci_device* pci) {
	// The register block is 16 ports; a BAR beyond the port space is no I/O base.
	if (pci->ioaddr == 0 || pci->ioaddr > 0xffff - EL3_WINDOW_LEN)
		return 0;
	nic3c595.ioaddr = uint16_t(pci->ioaddr);
	nic->ioaddr = nic3c595.ioaddr;
	nic->irqno = 0;
	io_window regs = etherlink3_window(nic3c595.ioaddr);

	etherlink3_select_window(regs, 0);
	etherlink3_command_wait(regs, EL3_CMD_GLOBAL_RESET);

	etherlink3_select_window(regs, 3);
	nic3c595.available = regs.read16(EL3_W3_AVAILABLE) & EL3_AVAILABLE_MASK;
	if (!nic3c595.available) {
		printf("no connectors!");
	} else {
		const char* separator = "";
		// Lists the fitted connectors in table order: available 0x0a prints "utp/tx".
		for (const connector_entry& c : connectors) {
			if (c.mask & nic3c595.available) {
				printf("%s%s", separator, c.name);
				separator = "/";
			}
		}
		uint32_t config = regs.read32(EL3_W3_INTERNAL_CONFIG);
		// The mask 0x17 keeps the automatic bit and the three-bit number. A field of 0x14 is
		// automatic selection with connector 4, so tx is stored and the user is told to turn
		// automatic selection off.
		uint16_t connector = (config >> EL3_CONNECTOR_SHIFT) & (CONNECTOR_AUTO | (CONNECTOR_COUNT - 1));
		if (connector & CONNECTOR_AUTO) {
			connector &= CONNECTOR_COUNT - 1;
			printf("[*%s*]: disable 'auto select' with DOS util!", connectors[connector].name);
		} else {
			printf("[*%s*]", connectors[connector].name);
		}
		nic3c595.connector = connector;
	}

	// Each EEPROM word holds two address bytes, high byte first: 0x1234 becomes 0x12, 0x34.
	for (unsigned i = 0; i < ETH_ALEN / 2; i++) {
		uint16_t word = nic3c595_read_eeprom(regs, EL3_EEPROM_PCI_STATION + i);
		nic->node_addr[2 * i] = uint8_t(word >> 8);
		nic->node_addr[2 * i + 1] = uint8_t(word);
	}

	// Must follow the connector and address reads, because the reset writes both to the board.
	nic3c595_reset(nic);
	// The PCI boards transmit and receive as every EtherLink III does.
	nic->nic_op = &etherlink3_operations;
	return 1;
}

static void nic3c595_disable(legacy_nic* nic, pci_device*) {
	nic3c595_reset(nic);
	io_window regs = etherlink3_window(nic3c595.ioaddr);
	// The reset leaves the board receiving; a removed board must go quiet.
	regs.write16(EL3_COMMAND, EL3_CMD_RX_DISABLE);
	regs.write16(EL3_COMMAND, EL3_CMD_TX_DISABLE);
	regs.write16(EL3_COMMAND, EL3_CMD_STOP_COAX);
	udelay(TRANSCEIVER_SETTLE_US);
	etherlink3_select_window(regs, 4);
	regs.write16(EL3_W4_MEDIA, 0);
	etherlink3_select_window(regs, 1);
}

static constexpr const legacy_driver* nic3c595_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, pci_get_drvdata, nic3c595_probe_body, nic3c595_disable>;

static int nic3c595_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, nic3c595_legacy); }
static void nic3c595_remove(pci_device* pci) { legacy_remove(pci, nic3c595_legacy); }

static const pci_device_id nic3c595_nics[] = {
	{"3c590", 0x10b7, 0x5900, 0},           {"3c595", 0x10b7, 0x5950, 0},
	{"3c595-1", 0x10b7, 0x5951, 0},         {"3c595-2", 0x10b7, 0x5952, 0},
	{"3c900-tpo", 0x10b7, 0x9000, 0},       {"3c900-t4", 0x10b7, 0x9001, 0},
	{"3c900b-tpo", 0x10b7, 0x9004, 0},      {"3c900b-combo", 0x10b7, 0x9005, 0},
	{"3c900b-tpb2", 0x10b7, 0x9006, 0},     {"3c900b-fl", 0x10b7, 0x900a, 0},
	{"3c980-cyclone-1", 0x10b7, 0x9800, 0}, {"3c9805-1", 0x10b7, 0x9805, 0},
	{"3csoho100-tx-1", 0x10b7, 0x7646, 0},  {"3c450-1", 0x10b7, 0x4500, 0},
};

PCI_DRIVER(PCI_ORDER_ETHERLINK3_PCI)
nic3c595_driver = {
	.ids = nic3c595_nics,
	.id_count = TARN_ARRAY_SIZE(nic3c595_nics),
	.class_code = 0,
	.class_mask = 0,
	.probe = nic3c595_probe,
	.remove = nic3c595_remove,
};

} // namespace tarn
