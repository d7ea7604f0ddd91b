#pragma once
// Tarn's firmware drivers: each takes a kind of firmware handle (a PCI function, a NIC
// with Network Interface Identifier, a NIC with Simple Network) and binds it.
#include "core/device.h"
#include "core/errno.h"
#include "core/tables.h"
#include "efi/drivers/driver_order.h"
#include "efi/drivers/veto_order.h"
#include "efi/types.h"
#include "efi/protocols/device_path.h"

namespace tarn {

struct efi_driver;

// One firmware handle bound by Tarn. Its device's children list receives the bound
// driver's own device record.
struct efi_device {
	struct device dev;
	efi_handle device;
	efi_device_path_protocol* path; // a copy, stored behind the record
	const efi_driver* driver;
	void* priv; // pci_device for "PCI", the net_device for "NII" and "SNP"
};

struct efi_driver {
	const char* name;
	int (*supported)(efi_handle device); // 0 when the driver can drive it
	int (*start)(efi_device* efidev);
	void (*stop)(efi_device* efidev);
};

// Tried in table order.
TARN_TABLE_DECLARE(efi_driver, efi_drivers);
#define EFI_DRIVER(order) TARN_TABLE_ENTRY(efi_drivers, order)

// Firmware drivers known to get in the way, unloaded when the "EFI" root is probed.
struct efi_driver_binding_protocol;
struct efi_loaded_image_protocol;
struct efi_component_name_protocol;
struct efi_veto {
	const char* name;
	// Nonzero to unload; `old_name` is the driver's old-style Component Name, or null.
	int (*check)(efi_driver_binding_protocol* binding, efi_loaded_image_protocol* loaded,
		     efi_component_name_protocol* old_name);
};
TARN_TABLE_DECLARE(efi_veto, efi_vetoes);
#define EFI_VETO(order) TARN_TABLE_ENTRY(efi_vetoes, order)

// The binding and component name on Tarn's image handle.
int efi_driver_install();
void efi_driver_uninstall();
// Run over every firmware handle: bind Tarn, unbind it, give handles back to the
// firmware's own drivers.
int efi_driver_connect_all();
void efi_driver_disconnect_all();
void efi_driver_reconnect_all();

efi_device* efidev_find(efi_handle device);
// The nearest bound handle among the device's ancestors (the device itself excluded).
efi_device* efidev_parent(struct device* dev);

// The end node of a path (its first node of type 0x7f).
efi_device_path_protocol* efi_devpath_end(efi_device_path_protocol* path);
// The nearest handle on `device`'s own path that carries `protocol`.
int efi_locate_device(efi_handle device, const efi_guid* protocol, efi_handle* found);

// The firmware sees `child` as a child controller of `parent`.
int efi_child_add(efi_handle parent, efi_handle child);
void efi_child_del(efi_handle parent, efi_handle child);

// Names (prefix and the PCI function, or prefix and handle) and describes a device found
// on a firmware handle.
void efi_device_info(efi_handle device, const char* prefix, struct device* dev);

// Releases a protocol a driver opened on a handle. After an operating system has taken
// over nothing is closed: the firmware's bookkeeping is no longer Tarn's business.
void efi_close_protocol(efi_handle handle, const efi_guid* protocol, efi_handle controller);

int snp_supported(efi_handle device);
int nii_supported(efi_handle device);

// Errors of the driver model.
constexpr unsigned EFI_DRIVER_OBJECT = error_object(platform_object::efi_driver);

} // namespace tarn
