// TEMPORARY: stand-ins for the PCI information and the exposed network devices until
// their units land. Delete this file when efi_pci_info and efi_snp_find_by_handle are
// linked (efi_pci_describe then moves to efi_driver.cpp over efi_pci_info).
#include "core/device.h"
#include "core/errno.h"
#include "efi/efi_driver.h"

namespace tarn {

int efi_pci_describe(efi_handle, device*) { return make_error(ENOTSUP, EFI_DRIVER_OBJECT, 0x1f); }

struct efi_snp_device;
efi_snp_device* efi_snp_find_by_handle(efi_handle) { return nullptr; }

} // namespace tarn
