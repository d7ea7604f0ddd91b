// The "ISA" root device: a candidate at every probe address of every ISA driver.
#include "drivers/bus/isa/isa.h"
#include "drivers/bus/enumerate.h"
#include "libc/stdio.h"

namespace tarn {

// Builds one device for each address in each ISA driver's list and lets that driver's own probe
// decide whether a card is there. The root device's probe hands the linked driver table to the
// shared loop, which fills in a device completely before linking and probing it.
TARN_TABLE_DEFINE(isa_drivers);

int isa_probe_drivers(root_device* root, table_range<isa_drivers_table_type> drivers) {
	bus_candidate<isa_device> candidate;
	for (const isa_driver& driver : drivers) {
		for (int32_t i = 0; i < driver.addr_count; i++) {
			isa_device* isa = candidate.next();
			if (!isa) {
				// Running out of devices undoes the whole probe: those already under the root are
				// removed before the error returns.
				isa_remove_devices(root);
				return ISA_ENOMEM;
			}
			isa->ioaddr = driver.probe_addrs[i];
			isa->driver = &driver;
			snprintf(isa->dev.name, sizeof(isa->dev.name), "ISA%04x", isa->ioaddr);
			isa->dev.driver_name = driver.name;
			isa->dev.desc.bus_type = BUS_TYPE_ISA;
			isa->dev.desc.vendor = driver.vendor_id;
			isa->dev.desc.device = driver.prod_id;
			isa->dev.desc.ioaddr = isa->ioaddr;
			candidate.link(root);
			// A nonzero probe result leaves the address unclaimed, and the loop goes on to the
			// next one.
			candidate.settle(driver.probe(isa) == 0);
		}
	}
	return 0;
}

void isa_remove_devices(root_device* root) { bus_remove_all<isa_device>(root); }

static int isa_bus_probe(root_device* root) { return isa_probe_drivers(root, TARN_TABLE(isa_drivers)); }

static const root_driver isa_root_driver = {.probe = isa_bus_probe, .remove = isa_remove_devices};
static root_device isa_root_device = {
	.dev = {"ISA", nullptr, {}, {}, {}, nullptr}, .driver = &isa_root_driver, .priv = nullptr};
ROOT_DEVICE(ROOT_DEVICE_ORDER_ISA) isa_root_device_entry = &isa_root_device;

} // namespace tarn
