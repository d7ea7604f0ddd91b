#pragma once
// The image file system: while an image Tarn started runs, its device handle carries a
// read-only Simple File System listing the registered images.
#include "efi/types.h"

namespace tarn {

int efi_file_install(efi_handle handle);
void efi_file_uninstall(efi_handle handle);

} // namespace tarn
