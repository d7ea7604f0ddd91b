#pragma once
// PCI functions reached through the firmware: configuration access through the Root
// Bridge I/O protocol of the function's segment, and the "PCI" firmware driver that
// hands a function to Tarn's PCI driver for it.
#include "drivers/bus/pci/pci.h"
#include "efi/drivers/model.h"
#include "efi/protocols/pci_root_bridge_io.h"

namespace tarn {

// The root bridge of busdevfn's segment, left open for the caller to close.
int efi_pci_root_bridge(uint32_t busdevfn, efi_handle* handle, efi_pci_root_bridge_io_protocol** root);
uint64_t efi_pci_address(uint32_t busdevfn, uint32_t offset);

// Opens the function's PCI I/O protocol with `attributes` and fills the record. Only
// `enable` turns on decoding and bus mastering: nothing is enabled on a device Tarn
// only looks at.
int efi_pci_open(efi_handle device, uint32_t attributes, pci_device* pci, bool enable);
void efi_pci_close(efi_handle device);
// Fills a record for a handle without binding or enabling it.
int efi_pci_info(efi_handle device, pci_device* pci);

int efi_pci_supported(efi_handle device);
int efi_pci_start(efi_device* efidev);
void efi_pci_stop(efi_device* efidev);

} // namespace tarn
