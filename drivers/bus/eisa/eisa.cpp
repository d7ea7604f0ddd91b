// The "EISA" root device: reads each slot's identifier and offers occupied slots to
// the EISA drivers by id.
#include "drivers/bus/eisa/eisa.h"
#include "core/timer.h"
#include "drivers/bus/enumerate.h"
#include "drivers/io.h"
#include "libc/stdio.h"

namespace tarn {

TARN_TABLE_DEFINE(eisa_drivers);

// Covers the registers from the manufacturer id through the global configuration byte, hence the +
// 1. Offsets into the window are therefore taken relative to EISA_MFG_ID.
static io_window eisa_slot_window(uint16_t ioaddr) {
	return io_window::port(static_cast<uint16_t>(ioaddr + EISA_MFG_ID), EISA_GLOBAL_CONFIG - EISA_MFG_ID + 1);
}

// XOR leaves a 1 for each differing bit and the mask drops the ignored digit: 0x1234 matches
// 0x1534 but not 0x1244.
static bool eisa_id_matches(const eisa_device_id& id, const eisa_device& eisa) {
	// The product id's revision digit (bits 8-11) does not matter.
	return id.vendor_id == eisa.manuf_id && ((id.prod_id ^ eisa.prod_id) & ~0x0f00) == 0;
}

// Empty slots are no error, and neither is a slot whose offer finds no driver; running out of
// memory is the one failure returned.
int eisa_probe_drivers(root_device* root, table_range<eisa_drivers_table_type> drivers) {
	bus_candidate<eisa_device> candidate;
	for (unsigned slot = EISA_MIN_SLOT; slot <= EISA_MAX_SLOT; slot++) {
		auto ioaddr = static_cast<uint16_t>(slot * EISA_SLOT_BASE);
		io_window regs = eisa_slot_window(ioaddr);
		// Puts all ones on the bus before the read, so that a slot without a card shows the top
		// bit set.
		regs.write8(0, 0xff);
		uint16_t manuf = regs.read16(0);
		uint16_t prod = regs.read16(EISA_PROD_ID - EISA_MFG_ID);
		// An identifier's first byte never has its top bit set: the slot is empty.
		if (manuf & 0x80)
			continue;
		eisa_device* eisa = candidate.next();
		if (!eisa) {
			// Devices from earlier slots are already linked, so they are taken down before giving
			// up.
			eisa_remove_devices(root);
			return EISA_ENOMEM;
		}
		eisa->slot = slot;
		eisa->ioaddr = ioaddr;
		eisa->manuf_id = manuf;
		eisa->prod_id = prod;
		snprintf(eisa->dev.name, sizeof(eisa->dev.name), "EISA%02x", slot);
		eisa->dev.desc.bus_type = BUS_TYPE_EISA;
		eisa->dev.desc.location = slot;
		eisa->dev.desc.vendor = manuf;
		eisa->dev.desc.device = prod;
		eisa->dev.desc.ioaddr = ioaddr;
		candidate.link(root);
		// Comes after the ids are filled in, because matching reads them, and after linking, so
		// the device is already under its root when offered.
		candidate.settle(bus_offer(eisa, drivers, eisa_id_matches));
	}
	return 0;
}

void eisa_remove_devices(root_device* root) { bus_remove_all<eisa_device>(root); }

// A reset comes first in both cases, so disabling a card resets it too. The pauses give the card a
// millisecond after each write.
void eisa_device_enabled(eisa_device* eisa, bool enabled) {
	io_window regs = eisa_slot_window(eisa->ioaddr);
	regs.write8(EISA_GLOBAL_CONFIG - EISA_MFG_ID, EISA_CMD_RESET);
	mdelay(1);
	regs.write8(EISA_GLOBAL_CONFIG - EISA_MFG_ID, enabled ? EISA_CMD_ENABLE : 0);
	mdelay(1);
}

// Supplies the table of registered drivers; eisa_probe_drivers itself works on whatever range it
// is given.
static int eisa_bus_probe(root_device* root) { return eisa_probe_drivers(root, TARN_TABLE(eisa_drivers)); }

static const root_driver eisa_root_driver = {.probe = eisa_bus_probe, .remove = eisa_remove_devices};
static root_device eisa_root_device = {
	.dev = {"EISA", nullptr, {}, {}, {}, nullptr}, .driver = &eisa_root_driver, .priv = nullptr};
ROOT_DEVICE(ROOT_DEVICE_ORDER_EISA) eisa_root_device_entry = &eisa_root_device;

} // namespace tarn
