// TEMPORARY: weak stand-ins for what the exposed devices call in units that have not
// landed yet: the configuration forms (an exposed device simply has none), and the
// device list host tests fall back to when no driver model binds their handles.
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

__attribute__((weak)) int efi_snp_hii_install(efi_snp_device*) { return make_error(ENOTSUP, EFI_STAND_IN_OBJECT, 2); }
__attribute__((weak)) void efi_snp_hii_uninstall(efi_snp_device*) {}

} // namespace tarn
