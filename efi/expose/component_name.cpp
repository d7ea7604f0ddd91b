// Component Name 2 of every exposed device: the driver and controller names the
// firmware's menus show, in the one language offered.
#include "efi/expose/snp.h"
#include "efi/strings.h"
#include "net/netdevice.h"

namespace tarn {

// The caller gets a pointer into the device's own record, so the string lasts only as long as that
// record. An instance without an owning device is refused.
static efi_status EFIAPI efi_snp_get_driver_name(efi_component_name2_protocol* name2, char*, char16_t** name) {
	efi_snp_device* snpdev = efi_snp_owner(&efi_snp_device::name2, name2);
	if (!snpdev || !name)
		return EFI_INVALID_PARAMETER;
	*name = snpdev->driver_name;
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_snp_get_controller_name(efi_component_name2_protocol* name2, efi_handle, efi_handle, char*,
						     char16_t** name) {
	efi_snp_device* snpdev = efi_snp_owner(&efi_snp_device::name2, name2);
	if (!snpdev || !name)
		return EFI_INVALID_PARAMETER;
	*name = snpdev->controller_name;
	return EFI_SUCCESS;
}

static void efi_snp_init_names(efi_snp_device* snpdev) {
	net_device* netdev = snpdev->netdev;
	// A missing driver name becomes an empty string, which leaves the driver name as "Tarn" with a
	// trailing space.
	const char* driver = (netdev->dev && netdev->dev->driver_name) ? netdev->dev->driver_name : "";
	wide_snprintf(snpdev->name, sizeof(snpdev->name) / sizeof(char16_t), "%s", netdev->name);
	wide_snprintf(snpdev->driver_name, sizeof(snpdev->driver_name) / sizeof(char16_t), "%s %s", "Tarn", driver);
	wide_snprintf(snpdev->controller_name, sizeof(snpdev->controller_name) / sizeof(char16_t), "%s %s (%s, %s)",
		      "Tarn", driver, netdev->name, netdev->ll_protocol->ntoa(netdev->ll_addr));
}

// The names are formatted once, here, so netdev must already have its name and link-layer address.
// Later changes to either do not show until this runs again.
void efi_snp_name_init(efi_snp_device* snpdev) {
	snpdev->name2 = {
		.get_driver_name = efi_snp_get_driver_name,
		.get_controller_name = efi_snp_get_controller_name,
		.supported_languages = const_cast<char*>("en"),
	};
	efi_snp_init_names(snpdev);
}

} // namespace tarn
