// The "ISAPnP" root device: the read-port search with isolation, then the walk of each
// card's resource data for its logical devices.
#include "drivers/bus/isa/isapnp.h"
#include "core/timer.h"
#include "drivers/bus/enumerate.h"
#include "drivers/io.h"
#include "libc/stdio.h"

namespace tarn {

// Finds Plug and Play cards and offers their logical devices to the drivers. The first probe
// searches for a read port on which the cards can be isolated and numbered, and keeps it in
// isapnp_read_port, which all register reads go through. Enumeration then wakes the cards by
// number, takes ids from their resource data and reads back the configured I/O base and interrupt.
// Register access follows a fixed sequence: send the key, wake, use the registers, return to
// waiting for the key.
TARN_TABLE_DEFINE(isapnp_drivers);

uint16_t isapnp_read_port;

static constexpr io_window isapnp_address = io_window::port(ISAPNP_ADDRESS, 1);
static constexpr io_window isapnp_write_data = io_window::port(ISAPNP_WRITE_DATA, 1);

static void isapnp_delay() { mdelay(1); }

static uint8_t isapnp_read_data() { return io_window::port(isapnp_read_port, 1).read8(0); }

static void isapnp_write_byte(uint8_t reg, uint8_t value) {
	isapnp_address.write8(0, reg);
	isapnp_write_data.write8(0, value);
}

static uint8_t isapnp_read_byte(uint8_t reg) {
	isapnp_address.write8(0, reg);
	return isapnp_read_data();
}

static void isapnp_wait_for_key() { isapnp_write_byte(ISAPNP_CONFIGCONTROL, ISAPNP_CONFIG_WAIT_FOR_KEY); }
static void isapnp_wake(uint8_t csn) { isapnp_write_byte(ISAPNP_WAKE, csn); }

// Two zeros reset every card's key recogniser, then the 32 bytes of the key's LFSR.
static void isapnp_send_key() {
	isapnp_delay();
	isapnp_address.write8(0, 0x00);
	isapnp_address.write8(0, 0x00);
	uint8_t b = ISAPNP_LFSR_SEED;
	for (unsigned i = 0; i < ISAPNP_KEY_LEN; i++) {
		isapnp_address.write8(0, b);
		// Shifts right and feeds bit 0 XOR bit 1 into bit 7: 0x6a shifts to 0x35 with a feedback
		// of 1, so the second byte is 0xb5. The cards compute the same sequence and stay silent
		// unless every byte matches.
		b = static_cast<uint8_t>((b >> 1) | (((b ^ (b >> 1)) & 1) << 7));
	}
}

// Polls the ready bit up to 20 times, 1 ms apart. A timeout yields 0xff, which looks like data;
// enumeration depends on this, because bit 7 set in the first serial byte marks a missing card.
static uint8_t isapnp_read_resource_data() {
	for (unsigned i = 0; i < 20; i++) {
		if (isapnp_read_byte(ISAPNP_STATUS) & ISAPNP_STATUS_READY)
			return isapnp_read_byte(ISAPNP_RESOURCEDATA);
		isapnp_delay();
	}
	return 0xff;
}

// Runs the 64 identifier bits, lowest bit of each byte first, through the key's LFSR with the data
// bit mixed into the feedback. From 0x6a, a first bit of 0 gives 0xb5 and a first bit of 1 gives
// 0x35.
static uint8_t isapnp_checksum(const uint8_t* id) {
	uint8_t c = ISAPNP_LFSR_SEED;
	for (unsigned i = 0; i < 64; i++) {
		unsigned bit = (id[i / 8] >> (i % 8)) & 1;
		c = static_cast<uint8_t>((c >> 1) | (((c ^ (c >> 1) ^ bit) & 1) << 7));
	}
	return c;
}

// ---- isolation -------------------------------------------------------------------------

enum class isolation { cards, no_cards, bad_port };

// Isolation passes on `port` until no card answers; each card isolated gets the next
// card select number.
static isolation isapnp_isolate_at(uint16_t port) {
	isapnp_wait_for_key();
	isapnp_send_key();
	isapnp_write_byte(ISAPNP_CONFIGCONTROL, ISAPNP_CONFIG_RESET_CSN);
	mdelay(2);
	isapnp_wait_for_key();
	isapnp_send_key();
	isapnp_wake(0);
	// The register holds address bits 2 to 9, so 0x213 is sent as 0x84; the cards take the low two
	// bits as 1. isapnp_read_port must be set before the first read below.
	isapnp_write_byte(ISAPNP_READPORT, static_cast<uint8_t>(port >> 2));
	isapnp_read_port = port;

	unsigned csn = 0;
	// A card select number is a byte: no more than 255 cards can be told apart.
	while (csn < 255) {
		isapnp_delay();
		isapnp_address.write8(0, ISAPNP_SERIALISOLATION);
		isapnp_delay();
		uint8_t id[ISAPNP_SERIAL_LEN] = {};
		bool any_one = false, seen = false;
		for (unsigned i = 0; i < 8 * ISAPNP_SERIAL_LEN; i++) {
			uint8_t a = isapnp_read_data();
			isapnp_delay();
			uint8_t b = isapnp_read_data();
			isapnp_delay();
			// A card signals a 1 bit as 0x55 then 0xaa; any other pair counts as 0. Bits enter at
			// the top of the byte, so after eight shifts the first to arrive is bit 0.
			unsigned bit = (a == 0x55 && b == 0xaa);
			seen |= (a != 0xff || b != 0xff);
			any_one |= bit;
			id[i / 8] = static_cast<uint8_t>((id[i / 8] >> 1) | (bit << 7));
		}
		// A pass without a 1 bit means no card is left to number. On the first pass, a read other
		// than 0xff shows that something drives the port, so it is rejected rather than taken as
		// empty.
		if (!any_one) {
			if (csn)
				break;
			return seen ? isolation::bad_port : isolation::no_cards;
		}
		if (isapnp_checksum(id) != id[8])
			return isolation::bad_port;
		isapnp_write_byte(ISAPNP_CARDSELECTNUMBER, static_cast<uint8_t>(++csn));
		isapnp_delay();
		// Waking number 0 puts the card just numbered to sleep and returns the unnumbered ones to
		// isolation.
		isapnp_wake(0);
		isapnp_delay();
	}
	return isolation::cards;
}

static void isapnp_isolate() {
	for (unsigned port = ISAPNP_READ_PORT_MIN; port <= ISAPNP_READ_PORT_MAX; port += ISAPNP_READ_PORT_STEP) {
		if (port >= ISAPNP_READ_PORT_SKIP_MIN && port <= ISAPNP_READ_PORT_SKIP_MAX)
			continue;
		isolation result = isapnp_isolate_at(static_cast<uint16_t>(port));
		isapnp_wait_for_key();
		// Finding no cards also ends the search and keeps the port, so later probes skip isolation
		// and enumeration stops at card 1.
		if (result != isolation::bad_port)
			return;
	}
	isapnp_read_port = 0;
}

// ---- enumeration -----------------------------------------------------------------------

// Walks the woken card's resource data to its logical device `logdev`; its id bytes go
// to `ldid`. False at the end item, or when the data runs on past any real card's.
static bool isapnp_find_logdev(unsigned logdev, uint8_t (&ldid)[6]) {
	unsigned count = 0;
	for (unsigned used = 0; used < ISAPNP_RESOURCE_MAX;) {
		uint8_t tag = isapnp_read_resource_data();
		used++;
		unsigned len, name = 0;
		if (tag & ISAPNP_IS_LARGE) {
			len = isapnp_read_resource_data();
			len |= unsigned(isapnp_read_resource_data()) << 8;
			used += 2;
		} else {
			name = ISAPNP_SMALL_NAME(tag);
			len = ISAPNP_SMALL_LEN(tag);
			if (name == ISAPNP_TAG_END)
				return false;
		}
		// The count advances only on logical device items. Tag 0x15, for example, has name 2 and
		// length 5, so it is counted, and ldid[5] keeps the caller's zero.
		bool wanted = !(tag & ISAPNP_IS_LARGE) && name == ISAPNP_TAG_LOGDEVID && count++ == logdev;
		// Unwanted bytes are read as well, since the data is a stream and the next tag follows
		// them.
		for (unsigned i = 0; i < len && used < ISAPNP_RESOURCE_MAX; i++, used++) {
			uint8_t b = isapnp_read_resource_data();
			if (wanted && i < sizeof(ldid))
				ldid[i] = b;
		}
		if (wanted)
			return true;
	}
	return false;
}

static bool isapnp_id_matches(const isapnp_device_id& id, const isapnp_device& isapnp) {
	// The product id's revision digit (bits 8-11) does not matter.
	return id.vendor_id == isapnp.vendor_id && ((id.prod_id ^ isapnp.prod_id) & ~0x0f00) == 0;
}

static int isapnp_enumerate(root_device* root, table_range<isapnp_drivers_table_type> drivers) {
	bus_candidate<isapnp_device> candidate;
	for (unsigned csn = 1; csn <= 255; csn++) {
		for (unsigned logdev = 0; logdev <= 255; logdev++) {
			// Waking the card again restarts its data at the serial identifier, so the walk for
			// each logical device begins afresh, after those nine bytes.
			isapnp_wait_for_key();
			isapnp_send_key();
			isapnp_wake(static_cast<uint8_t>(csn));
			uint8_t serial[ISAPNP_SERIAL_LEN];
			for (uint8_t& b : serial)
				b = isapnp_read_resource_data();
			// Card select numbers are handed out in order: the first missing one ends it.
			if (serial[0] & 0x80) {
				isapnp_wait_for_key();
				return 0;
			}
			uint8_t ldid[6] = {};
			if (!isapnp_find_logdev(logdev, ldid)) {
				isapnp_wait_for_key();
				break;
			}
			isapnp_write_byte(ISAPNP_LOGICALDEVICENUMBER, static_cast<uint8_t>(logdev));
			uint16_t ioaddr = static_cast<uint16_t>((isapnp_read_byte(ISAPNP_IOBASE_HI) << 8) |
								isapnp_read_byte(ISAPNP_IOBASE_LO));
			uint8_t irqno = isapnp_read_byte(ISAPNP_IRQNO);
			// The cards wait for the key again before a driver's probe runs, as that may call
			// isapnp_device_activation, which sends the key itself.
			isapnp_wait_for_key();

			isapnp_device* isapnp = candidate.next();
			if (!isapnp) {
				isapnp_remove_devices(root);
				return ISAPNP_ENOMEM;
			}
			isapnp->vendor_id = static_cast<uint16_t>(ldid[0] | (ldid[1] << 8));
			isapnp->prod_id = static_cast<uint16_t>(ldid[2] | (ldid[3] << 8));
			isapnp->ioaddr = ioaddr;
			isapnp->irqno = irqno;
			isapnp->csn = static_cast<uint8_t>(csn);
			isapnp->logdev = static_cast<uint8_t>(logdev);
			snprintf(isapnp->dev.name, sizeof(isapnp->dev.name), "ISAPnP%02x:%02x", csn, logdev);
			isapnp->dev.desc.bus_type = BUS_TYPE_ISAPNP;
			isapnp->dev.desc.location = (csn << 8) | logdev;
			isapnp->dev.desc.vendor = isapnp->vendor_id;
			isapnp->dev.desc.device = isapnp->prod_id;
			isapnp->dev.desc.ioaddr = ioaddr;
			isapnp->dev.desc.irq = irqno;
			candidate.link(root);
			candidate.settle(bus_offer(isapnp, drivers, isapnp_id_matches));
		}
	}
	return 0;
}

int isapnp_probe_drivers(root_device* root, table_range<isapnp_drivers_table_type> drivers) {
	if (!isapnp_read_port)
		isapnp_isolate();
	// Without a read port there is nothing to read the cards through.
	if (!isapnp_read_port)
		return 0;
	return isapnp_enumerate(root, drivers);
}

void isapnp_remove_devices(root_device* root) { bus_remove_all<isapnp_device>(root); }

void isapnp_device_activation(isapnp_device* isapnp, int activation) {
	isapnp_wait_for_key();
	isapnp_send_key();
	isapnp_wake(isapnp->csn);
	isapnp_write_byte(ISAPNP_LOGICALDEVICENUMBER, isapnp->logdev);
	isapnp_write_byte(ISAPNP_ACTIVATE, static_cast<uint8_t>(activation));
	isapnp_delay();
	isapnp_wait_for_key();
}

static int isapnp_bus_probe(root_device* root) { return isapnp_probe_drivers(root, TARN_TABLE(isapnp_drivers)); }

static const root_driver isapnp_root_driver = {.probe = isapnp_bus_probe, .remove = isapnp_remove_devices};
static root_device isapnp_root_device = {
	.dev = {"ISAPnP", nullptr, {}, {}, {}, nullptr}, .driver = &isapnp_root_driver, .priv = nullptr};
ROOT_DEVICE(ROOT_DEVICE_ORDER_ISAPNP) isapnp_root_device_entry = &isapnp_root_device;

} // namespace tarn
