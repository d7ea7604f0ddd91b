#pragma once
// The device core: the generic record every bus fills in, the root devices whose bus
// drivers enumerate the hardware at start-up, and the quiescers.
#include "core/interface.h"
#include "core/list.h"
#include "core/quiescer_order.h"
#include "core/root_device_order.h"
#include "core/tables.h"

namespace tarn {

// Bus types of device_description::bus_type.
constexpr uint32_t BUS_TYPE_PCI = 1;
constexpr uint32_t BUS_TYPE_ISAPNP = 2;
constexpr uint32_t BUS_TYPE_EISA = 3;
constexpr uint32_t BUS_TYPE_MCA = 4;
constexpr uint32_t BUS_TYPE_ISA = 5;
constexpr uint32_t BUS_TYPE_TAP = 6;
constexpr uint32_t BUS_TYPE_EFI = 7;
constexpr uint32_t BUS_TYPE_XEN = 8;
constexpr uint32_t BUS_TYPE_HV = 9;
constexpr uint32_t BUS_TYPE_USB = 10;

struct device_description {
	uint32_t bus_type;
	uint32_t location;
	uint32_t vendor;
	uint32_t device;
	unsigned long class_code; // the bus's class code
	unsigned long ioaddr;
	uint32_t irq;
};

constexpr size_t DEVICE_NAME_LEN = 40; // including the NUL

// Embedded at the start of every bus device record.
struct device {
	char name[DEVICE_NAME_LEN];
	const char* driver_name;
	device_description desc;
	list_head siblings; // in the parent's children
	list_head children;
	device* parent;
};

struct root_device;
struct root_driver {
	int (*probe)(root_device* rootdev);
	void (*remove)(root_device* rootdev);
};

struct root_device {
	device dev; // its name is the bus name
	const root_driver* driver;
	void* priv; // for the bus's own use
};

// The root devices, in probe order. Entries point at the (mutable) root records.
TARN_TABLE_DECLARE(root_device*, root_devices);
#define ROOT_DEVICE(order) TARN_TABLE_ENTRY(root_devices, order)

// Every root device that probed successfully, the last probed first.
extern list_head devices;

void devices_startup();
void devices_shutdown(int flags);
// devices_startup over any table of root devices.
void probe_root_devices(table_range<root_devices_table_type> roots);

// Generic operation: the hardware device beneath the object at the other end of a
// connection. Default: absent.
device* device_identify(object_interface* intf);

// Quiescers let a subsystem stand still between accesses to a SAN disk.
struct quiescer {
	void (*quiesce)();
	void (*unquiesce)();
};
TARN_TABLE_DECLARE(quiescer, quiescers);
#define QUIESCER(order) TARN_TABLE_ENTRY(quiescers, order)

void quiesce();
void unquiesce();

} // namespace tarn
