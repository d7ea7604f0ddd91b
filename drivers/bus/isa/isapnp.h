#pragma once
// ISA Plug and Play: isolation assigns card select numbers, each card's resource data
// names its logical devices, and ISAPnP drivers claim those by id.
#include "core/device.h"
#include "core/errno.h"
#include "core/tables.h"

namespace tarn {

// The ports every card decodes; the read port is chosen by isolation.
constexpr uint16_t ISAPNP_ADDRESS = 0x279;
constexpr uint16_t ISAPNP_WRITE_DATA = 0xa79;
constexpr uint16_t ISAPNP_READ_PORT_MIN = 0x213;
constexpr uint16_t ISAPNP_READ_PORT_MAX = 0x3ff;
constexpr uint16_t ISAPNP_READ_PORT_STEP = 0x10;
constexpr uint16_t ISAPNP_READ_PORT_SKIP_MIN = 0x280; // every port up to the next is skipped
constexpr uint16_t ISAPNP_READ_PORT_SKIP_MAX = 0x380;

// Card registers.
constexpr uint8_t ISAPNP_READPORT = 0x00;
constexpr uint8_t ISAPNP_SERIALISOLATION = 0x01;
constexpr uint8_t ISAPNP_CONFIGCONTROL = 0x02;
constexpr uint8_t ISAPNP_WAKE = 0x03;
constexpr uint8_t ISAPNP_RESOURCEDATA = 0x04;
constexpr uint8_t ISAPNP_STATUS = 0x05;
constexpr uint8_t ISAPNP_CARDSELECTNUMBER = 0x06;
constexpr uint8_t ISAPNP_LOGICALDEVICENUMBER = 0x07;
constexpr uint8_t ISAPNP_ACTIVATE = 0x30;
constexpr uint8_t ISAPNP_IOBASE_HI = 0x60;
constexpr uint8_t ISAPNP_IOBASE_LO = 0x61;
constexpr uint8_t ISAPNP_IRQNO = 0x70;

constexpr uint8_t ISAPNP_CONFIG_WAIT_FOR_KEY = 0x02;
constexpr uint8_t ISAPNP_CONFIG_RESET_CSN = 0x04;
constexpr uint8_t ISAPNP_STATUS_READY = 0x01;

constexpr unsigned ISAPNP_KEY_LEN = 32;
constexpr uint8_t ISAPNP_LFSR_SEED = 0x6a;
constexpr unsigned ISAPNP_SERIAL_LEN = 9; // 64 identifier bits and their checksum

// Resource data items.
constexpr uint8_t ISAPNP_IS_LARGE = 0x80;
constexpr uint8_t ISAPNP_SMALL_NAME(uint8_t tag) { return (tag >> 3) & 0x0f; }
constexpr uint8_t ISAPNP_SMALL_LEN(uint8_t tag) { return tag & 0x07; }
constexpr uint8_t ISAPNP_TAG_LOGDEVID = 0x02;
constexpr uint8_t ISAPNP_TAG_END = 0x0f;
// No card's resource data comes near this; a card that never sends its end item is
// not followed further.
constexpr unsigned ISAPNP_RESOURCE_MAX = 4096;

struct isapnp_device;

struct isapnp_device_id {
	const char* name;
	uint16_t vendor_id, prod_id; // in the byte order of the card's EISA-style id
};

struct isapnp_driver {
	const isapnp_device_id* ids;
	uint32_t id_count;
	int (*probe)(isapnp_device* isapnp); // 0 when claimed
	void (*remove)(isapnp_device* isapnp);
};

struct isapnp_device {
	struct device dev;
	uint16_t vendor_id, prod_id;
	uint16_t ioaddr;
	uint8_t irqno;
	uint8_t csn;
	uint8_t logdev;
	const isapnp_driver* driver;
	void* priv;
};

inline void isapnp_set_drvdata(isapnp_device* isapnp, void* priv) { isapnp->priv = priv; }
inline void* isapnp_get_drvdata(isapnp_device* isapnp) { return isapnp->priv; }

// The ISAPnP driver table: "01" 3c515.
TARN_TABLE_DECLARE(isapnp_driver, isapnp_drivers);
#define ISAPNP_DRIVER(order) TARN_TABLE_ENTRY(isapnp_drivers, order)

constexpr unsigned ISAPNP_OBJECT = error_object(driver_object::isapnp);
constexpr int ISAPNP_ENOMEM = make_error(ENOMEM, ISAPNP_OBJECT);
static_assert(ISAPNP_ENOMEM == -0x31024089);

// The read port isolation settled on, 0 while none has been found. It stays for the run.
extern uint16_t isapnp_read_port;

// The bus probe (isolation while no read port is known, then enumeration) and remove
// over any table of ISAPnP drivers (the "ISAPnP" root uses the linked one).
int isapnp_probe_drivers(root_device* root, table_range<isapnp_drivers_table_type> drivers);
void isapnp_remove_devices(root_device* root);

// Drivers call this from their probe: 1 activates the logical device, 0 deactivates it.
void isapnp_device_activation(isapnp_device* isapnp, int activation);

} // namespace tarn
