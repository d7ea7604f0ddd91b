// TEMPORARY: weak stand-ins for what the exposed devices and the EFI image type call
// in units that have not landed yet (the driver model, the configuration forms, the
// PXE and download protocols, the boot flow). Each real definition overrides its
// stand-in; delete this file once all of them are linked.
#include "core/errno.h"
#include "core/list.h"
#include "efi/efi_download.h"
#include "efi/efi_driver.h"
#include "efi/efi_env.h"
#include "efi/efi_pxe.h"
#include "efi/efi_snp.h"

namespace tarn {

constexpr unsigned EFI_STAND_IN_OBJECT = error_object(ERRCLASS_PLATFORM, 0x46);

// Devices on firmware handles, as the driver model will record them. Host tests add
// theirs here until the driver model binds them itself.
static list_head efi_stand_in_devices = LIST_HEAD_INIT(efi_stand_in_devices);
__attribute__((weak)) void efidev_stand_in_add(efi_device* efidev) {
	list_add(&efidev->dev.siblings, &efi_stand_in_devices);
}
__attribute__((weak)) void efidev_stand_in_del(efi_device* efidev) { list_del(&efidev->dev.siblings); }

__attribute__((weak)) efi_device* efidev_parent(device* dev) {
	for (device* up = dev->parent; up; up = up->parent) {
		list_for_each_entry(efidev, &efi_stand_in_devices, efi_device, dev.siblings) {
			if (&efidev->dev == up)
				return efidev;
		}
	}
	return nullptr;
}

__attribute__((weak)) int efi_child_add(efi_handle parent, efi_handle child) {
	void* intf;
	efi_status st = efi_systab->boot_services->open_protocol(parent, &EFI_DEVICE_PATH_PROTOCOL_GUID, &intf,
								 efi_image_handle, child,
								 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
	return efi_is_error(st) ? make_platform_error(st, EFI_STAND_IN_OBJECT, 1) : 0;
}

__attribute__((weak)) void efi_child_del(efi_handle parent, efi_handle child) {
	efi_systab->boot_services->close_protocol(parent, &EFI_DEVICE_PATH_PROTOCOL_GUID, efi_image_handle, child);
}

__attribute__((weak)) int efi_snp_hii_install(efi_snp_device*) { return make_error(ENOTSUP, EFI_STAND_IN_OBJECT, 2); }
__attribute__((weak)) void efi_snp_hii_uninstall(efi_snp_device*) {}

// Until they land, an image simply runs without these protocols.
__attribute__((weak)) int efi_pxe_install(efi_handle, net_device*) { return 0; }
__attribute__((weak)) void efi_pxe_uninstall(efi_handle) {}
__attribute__((weak)) int efi_download_install(efi_handle) { return 0; }
__attribute__((weak)) void efi_download_uninstall(efi_handle) {}

__attribute__((weak)) int boot_main(net_device*) { return make_error(ENOTSUP, EFI_STAND_IN_OBJECT, 3); }

} // namespace tarn
