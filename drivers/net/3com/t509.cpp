// The "3c509" root device: 3c509 boards on the ISA bus, found through their shared ID
// port. Isolation tags each board in turn; a tagged board is then selected alone and
// activated at the I/O base its EEPROM names.
#include "core/console.h"
#include "core/device.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/enumerate.h"
#include "drivers/net/3com/etherlink3.h"
#include "drivers/net/3com/t509.h"
#include "libc/stdio.h"
#include "net/if_ether.h"

namespace tarn {

constexpr uint16_t ID_PORT_FIRST = 0x110;
constexpr uint16_t ID_PORT_LAST = 0x1f0;
constexpr uint16_t ID_PORT_STEP = 0x10;

// ID-port commands.
constexpr uint8_t ID_RESET = 0x00; // also ends each exchange
constexpr uint8_t ID_READ_EEPROM = 0x80;
constexpr uint8_t ID_SET_TAG = 0xd0;
constexpr uint8_t ID_SELECT_TAG = 0xd8; // boards of another tag leave the contention
constexpr uint8_t ID_ACTIVATE = 0xe0;
constexpr unsigned ID_SEQUENCE_LEN = 255;
constexpr uint8_t ID_SEQUENCE_SEED = 0xff;
constexpr uint8_t ID_SEQUENCE_TAPS = 0xcf;
constexpr unsigned ID_EEPROM_US = 10000;
constexpr unsigned ID_EEPROM_BITS = 16;
// The ID-port commands carry a 5-bit base, in 16-port steps from 0x200.
constexpr uint16_t ISA_BASE = 0x200;
constexpr uint16_t ISA_BASE_FIELD = 0x1f;
constexpr unsigned ISA_BASE_SHIFT = 4;
// Tags are the low bits of one ID-port command.
constexpr unsigned MAX_TAGS = 7;
constexpr unsigned RESET_SETTLE_US = 1000;

constexpr int T509_ENOENT = make_error(ENOENT, ETHERLINK3_OBJECT);
constexpr int T509_ENOMEM = make_error(ENOMEM, ETHERLINK3_OBJECT);
static_assert(T509_ENOENT == -0x2d20408e && T509_ENOMEM == -0x31204089);

struct t509_device {
	struct device dev;
	uint32_t tag; // 1-based, given during isolation
	uint16_t ioaddr;
	void* priv;
};

// Found by the first root probe; the tag count outlives root probes, because the
// boards keep their tags (a removed board gets its own back).
static io_window t509_id_port;
unsigned t509_tags;

static void t509_id_write(uint8_t value) { t509_id_port.write8(0, value); }

static void t509_id_sequence() {
	t509_id_write(0x00);
	t509_id_write(0x00);
	uint8_t value = ID_SEQUENCE_SEED;
	for (unsigned i = 0; i < ID_SEQUENCE_LEN; i++) {
		t509_id_write(value);
		bool carry = value & 0x80;
		value = uint8_t(value << 1);
		if (carry)
			value ^= ID_SEQUENCE_TAPS;
	}
}

static uint16_t t509_id_read_eeprom(unsigned index) {
	t509_id_write(uint8_t(ID_READ_EEPROM + index));
	udelay(ID_EEPROM_US);
	uint16_t word = 0;
	for (unsigned i = 0; i < ID_EEPROM_BITS; i++)
		word = uint16_t((word << 1) | (t509_id_port.read8(0) & 1));
	return word;
}

static void t509_set_drvdata(t509_device* t509, void* priv) { t509->priv = priv; }
static void* t509_get_drvdata(t509_device* t509) { return t509->priv; }

static int t509_probe_body(legacy_nic* nic, t509_device* t509) {
	t509_id_sequence();
	t509_id_write(uint8_t(ID_SELECT_TAG + t509->tag));
	t509_id_write(uint8_t(ID_ACTIVATE + ((t509->ioaddr >> ISA_BASE_SHIFT) & ISA_BASE_FIELD)));
	nic->ioaddr = t509->ioaddr;
	return etherlink3_probe(nic, EL3_PRODUCT_3C509, EL3_PRODUCT_MASK);
}

static void t509_disable(legacy_nic* nic, t509_device* t509) {
	etherlink3_disable(nic);
	// The global reset sends the board back to the ID port without its tag.
	io_window regs = etherlink3_window(t509->ioaddr);
	regs.write8(EL3_COMMAND, uint8_t(EL3_CMD_GLOBAL_RESET));
	udelay(RESET_SETTLE_US);
	t509_id_sequence();
	t509_id_write(ID_SELECT_TAG);
	t509_id_write(uint8_t(ID_SET_TAG + t509->tag));
	t509_id_write(ID_RESET);
}

static constexpr const legacy_driver* t509_legacy =
	&legacy_driver_for<t509_device, t509_set_drvdata, t509_get_drvdata, t509_probe_body, t509_disable>;

static void t509_bus_remove(root_device* root) {
	list_for_each_entry_safe(t509, &root->dev.children, t509_device, dev.siblings) {
		legacy_remove(t509, t509_legacy);
		list_del(&t509->dev.siblings);
		free(t509);
	}
}

static bool t509_find_id_port() {
	for (uint16_t port = ID_PORT_FIRST; port <= ID_PORT_LAST; port = uint16_t(port + ID_PORT_STEP)) {
		io_window window = io_window::port(port, 1);
		window.write8(0, 0x00);
		window.write8(0, 0xff);
		if (window.read8(0) & 1) {
			t509_id_port = window;
			return true;
		}
	}
	return false;
}

// Each round the untagged board with the highest station address wins the contention
// and takes the next tag.
static void t509_isolate() {
	while (t509_tags < MAX_TAGS) {
		t509_id_sequence();
		t509_id_write(t509_tags == 0 ? ID_SET_TAG : ID_SELECT_TAG);
		if (t509_id_read_eeprom(EL3_EEPROM_MANUFACTURER) != EL3_MANUFACTURER_ID)
			break;
		for (unsigned i = 0; i < ETH_ALEN / 2; i++)
			t509_id_read_eeprom(EL3_EEPROM_STATION + i);
		t509_tags++;
		t509_id_write(uint8_t(ID_SET_TAG + t509_tags));
		t509_id_write(ID_RESET);
	}
}

static int t509_bus_probe(root_device* root) {
	if (!t509_find_id_port())
		return T509_ENOENT;
	t509_isolate();

	bus_candidate<t509_device> candidate;
	for (unsigned tag = 1; tag <= t509_tags; tag++) {
		t509_device* t509 = candidate.next();
		if (!t509) {
			t509_bus_remove(root);
			return T509_ENOMEM;
		}
		t509->tag = tag;
		t509_id_sequence();
		t509_id_write(uint8_t(ID_SELECT_TAG + tag));
		uint16_t config = t509_id_read_eeprom(EL3_EEPROM_ADDR_CONFIG);
		t509->ioaddr = uint16_t(ISA_BASE + ((config & ISA_BASE_FIELD) << ISA_BASE_SHIFT));
		t509_id_write(ID_RESET);

		snprintf(t509->dev.name, sizeof(t509->dev.name), "t509%02x", tag);
		t509->dev.desc = {
			.bus_type = BUS_TYPE_ISA,
			.location = tag,
			.vendor = EL3_MANUFACTURER_ID,
			.device = 0x9150,
			.class_code = 0,
			.ioaddr = t509->ioaddr,
			.irq = 0,
		};
		candidate.link(root);
		candidate.settle(legacy_probe(t509, &t509->dev, t509_legacy) == 0);
	}
	return 0;
}

static const root_driver t509_root_driver = {.probe = t509_bus_probe, .remove = t509_bus_remove};
static root_device t509_root_device = {
	.dev = {"3c509", nullptr, {}, {}, {}, nullptr}, .driver = &t509_root_driver, .priv = nullptr};
ROOT_DEVICE(ROOT_DEVICE_ORDER_3C509) t509_root_device_entry = &t509_root_device;

} // namespace tarn
