#pragma once
// The PXE Base Code and NetBoot protocols on an exposed device's handle.
#include "efi/types.h"

namespace tarn {

struct net_device;
int efi_pxe_install(efi_handle handle, net_device* netdev);
void efi_pxe_uninstall(efi_handle handle);

} // namespace tarn
