// Load File of every exposed device: the firmware's boot manager boots from the NIC
// through Tarn's own boot flow.
#include "efi/expose/snp.h"
#include "core/console.h"
#include "core/timer.h"
#include "efi/env.h"

namespace tarn {

static efi_status EFIAPI efi_snp_load_file(efi_load_file_protocol* load_file, efi_device_path_protocol*,
					   efi_boolean boot_policy, uintptr_t*, void*) {
	efi_snp_device* snpdev = efi_snp_owner(&efi_snp_device::load_file, load_file);
	if (!snpdev)
		return EFI_INVALID_PARAMETER;
	if (!boot_policy)
		return EFI_UNSUPPORTED;
	// The boot may remove the device; the record stays until the boot returns.
	efi_snpdev_get(snpdev);
	efi_snp_add_claim(+1);
	retry_timer_start_fixed(&efi_watchdog, 0);
	int rc = boot_main(snpdev->netdev);
	if (rc == 0)
		console_configure(nullptr);
	retry_timer_stop(&efi_watchdog);
	efi_snp_add_claim(-1);
	efi_snpdev_put(snpdev);
	return efi_snp_status(rc);
}

void efi_snp_load_file_init(efi_snp_device* snpdev) { snpdev->load_file = {.load_file = efi_snp_load_file}; }

} // namespace tarn
