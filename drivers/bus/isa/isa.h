#pragma once
// The ISA bus has no discovery: each driver lists the I/O addresses its card may sit
// at, and the bus offers a candidate device at each of them.
#include "core/device.h"
#include "core/errno.h"
#include "core/tables.h"
#include "drivers/bus/isa/isa_order.h"

namespace tarn {

struct isa_device;

struct isa_driver {
	const char* name; // also the device's driver name
	const uint16_t* probe_addrs;
	int32_t addr_count;
	uint16_t vendor_id, prod_id;
	int (*probe)(isa_device* isa); // 0 when claimed
	void (*remove)(isa_device* isa);
};

struct isa_device {
	struct device dev;
	uint16_t ioaddr;
	const isa_driver* driver;
	void* priv;
};

inline void isa_set_drvdata(isa_device* isa, void* priv) { isa->priv = priv; }
inline void* isa_get_drvdata(isa_device* isa) { return isa->priv; }

// The ISA driver table, in probe order (drivers/bus/isa/isa_order.h).
TARN_TABLE_DECLARE(isa_driver, isa_drivers);
#define ISA_DRIVER(order) TARN_TABLE_ENTRY(isa_drivers, order)

constexpr unsigned ISA_OBJECT = error_object(driver_object::isa);
constexpr int ISA_ENOMEM = make_error(ENOMEM, ISA_OBJECT);
static_assert(ISA_ENOMEM == -0x31014089);

// The bus probe and remove over any table of ISA drivers (the "ISA" root uses the
// linked one).
int isa_probe_drivers(root_device* root, table_range<isa_drivers_table_type> drivers);
void isa_remove_devices(root_device* root);

} // namespace tarn
