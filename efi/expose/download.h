#pragma once
// Tarn's download protocol on an exposed device's handle.
#include "efi/types.h"

namespace tarn {

int efi_download_install(efi_handle handle);
void efi_download_uninstall(efi_handle handle);

} // namespace tarn
