#pragma once
// Micro Channel: eight slots, each read through its POS registers while it is selected
// for setup.
#include "core/device.h"
#include "core/errno.h"
#include "core/tables.h"

namespace tarn {

constexpr unsigned MCA_MAX_SLOT_NR = 8;
constexpr uint16_t MCA_MOTHERBOARD_SETUP_REG = 0x94;
constexpr uint16_t MCA_ADAPTER_SETUP_REG = 0x96;
constexpr uint16_t MCA_POS_REG_BASE = 0x100; // POS registers 0-7 of the selected slot
constexpr uint16_t MCA_IO_DELAY_PORT = 0x80;
constexpr uint8_t MCA_ADAPTER_SETUP = 0x08;
constexpr unsigned MCA_POS_COUNT = 8;
constexpr uint16_t MCA_VENDOR = 0x6134; // every MCA device's vendor in its description

struct mca_device;

struct mca_device_id {
	const char* name;
	uint16_t id; // the adapter id
};

struct mca_driver {
	const mca_device_id* ids;
	uint32_t id_count;
	int (*probe)(mca_device* mca); // 0 when claimed
	void (*remove)(mca_device* mca);
};

struct mca_device {
	struct device dev;
	uint32_t slot;
	uint8_t pos[MCA_POS_COUNT];
	const mca_driver* driver;
	void* priv;
};

inline uint16_t mca_adapter_id(const mca_device* mca) { return static_cast<uint16_t>(mca->pos[1] << 8 | mca->pos[0]); }
inline void mca_set_drvdata(mca_device* mca, void* priv) { mca->priv = priv; }
inline void* mca_get_drvdata(mca_device* mca) { return mca->priv; }

// The MCA driver table: "01" the 3c529 front end.
TARN_TABLE_DECLARE(mca_driver, mca_drivers);
#define MCA_DRIVER(order) TARN_TABLE_ENTRY(mca_drivers, order)

constexpr unsigned MCA_OBJECT = error_object(driver_object::mca);
constexpr int MCA_ENOMEM = make_error(ENOMEM, MCA_OBJECT);
static_assert(MCA_ENOMEM == -0x31034089);

int mca_probe_drivers(root_device* root, table_range<mca_drivers_table_type> drivers);
void mca_remove_devices(root_device* root);

} // namespace tarn
