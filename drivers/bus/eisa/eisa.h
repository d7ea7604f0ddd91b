#pragma once
// EISA: fifteen slots, each with its identifier and configuration ports at a fixed
// place in the slot's I/O range.
#include "core/device.h"
#include "core/errno.h"
#include "core/tables.h"

namespace tarn {

constexpr unsigned EISA_MIN_SLOT = 1;
constexpr unsigned EISA_MAX_SLOT = 15;
constexpr uint16_t EISA_SLOT_BASE = 0x1000; // slot n's I/O range starts at n times this
constexpr uint16_t EISA_MFG_ID = 0xc80;     // 16 bits; 0xff is written to it first
constexpr uint16_t EISA_PROD_ID = 0xc82;
constexpr uint16_t EISA_GLOBAL_CONFIG = 0xc84;
constexpr uint8_t EISA_CMD_ENABLE = 0x01;
constexpr uint8_t EISA_CMD_RESET = 0x04;

struct eisa_device;

struct eisa_device_id {
	const char* name;
	uint16_t vendor_id; // the manufacturer id as read from the slot
	uint16_t prod_id;
};

struct eisa_driver {
	const eisa_device_id* ids;
	uint32_t id_count;
	int (*probe)(eisa_device* eisa); // 0 when claimed
	void (*remove)(eisa_device* eisa);
};

struct eisa_device {
	struct device dev;
	uint32_t slot;
	uint16_t ioaddr;
	uint16_t manuf_id, prod_id;
	const eisa_driver* driver;
	void* priv;
};

inline void eisa_set_drvdata(eisa_device* eisa, void* priv) { eisa->priv = priv; }
inline void* eisa_get_drvdata(eisa_device* eisa) { return eisa->priv; }

// The EISA driver table: "01" the 3c509 EISA front end.
TARN_TABLE_DECLARE(eisa_driver, eisa_drivers);
#define EISA_DRIVER(order) TARN_TABLE_ENTRY(eisa_drivers, order)

constexpr unsigned EISA_OBJECT = error_object(driver_object::eisa);
constexpr int EISA_ENOMEM = make_error(ENOMEM, EISA_OBJECT);
static_assert(EISA_ENOMEM == -0x31004089);

int eisa_probe_drivers(root_device* root, table_range<eisa_drivers_table_type> drivers);
void eisa_remove_devices(root_device* root);

// Resets the card's configuration and enables (true) or disables it.
void eisa_device_enabled(eisa_device* eisa, bool enabled);

} // namespace tarn
