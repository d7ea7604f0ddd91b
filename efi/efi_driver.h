#pragma once
// Tarn's firmware drivers: each takes a kind of firmware handle (a PCI function, a NIC
// with Network Interface Identifier, a NIC with Simple Network) and binds it.
#include "core/device.h"
#include "core/tables.h"
#include "efi/efi.h"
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
// Orders: "01" PCI, "02" NII, "03" SNP.
#define EFI_DRIVER(order) TARN_TABLE_ENTRY(efi_drivers, order)

} // namespace tarn
