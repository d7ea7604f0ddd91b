// TEMPORARY: a stand-in for the lookup of the network devices Tarn exposes to the
// firmware until that unit lands: none is exposed yet. Delete this file when
// efi_snp_find_by_handle is linked.
#include "efi/efi_driver.h"

namespace tarn {

struct efi_snp_device;
efi_snp_device* efi_snp_find_by_handle(efi_handle) { return nullptr; }

} // namespace tarn
