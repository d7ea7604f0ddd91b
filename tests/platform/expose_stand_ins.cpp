// TEMPORARY: weak stand-ins for what the exposed devices call in units that have not
// landed yet: the device list host tests fall back to when no driver model binds their
// handles.
#include "core/list.h"
#include "efi/expose/download.h"
#include "efi/drivers/model.h"
#include "efi/env.h"
#include "efi/expose/pxe.h"

namespace tarn {

// Devices on firmware handles, as the driver model will record them. Host tests add
// theirs here until the driver model binds them itself.
static list_head efi_stand_in_devices = LIST_HEAD_INIT(efi_stand_in_devices);
__attribute__((weak)) void efidev_stand_in_add(efi_device* efidev) {
	list_add(&efidev->dev.siblings, &efi_stand_in_devices);
}
__attribute__((weak)) void efidev_stand_in_del(efi_device* efidev) { list_del(&efidev->dev.siblings); }

} // namespace tarn
