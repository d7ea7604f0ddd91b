#pragma once
// PCI Root Bridge I/O protocol: configuration access for every function of one segment.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID = {
	0x2f707ebb, 0x4a1a, 0x11d4, {0x9a, 0x38, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

enum efi_pci_width : uint32_t {
	EfiPciWidthUint8 = 0,
	EfiPciWidthUint16 = 1,
	EfiPciWidthUint32 = 2,
	EfiPciWidthUint64 = 3,
};

struct efi_pci_root_bridge_io_protocol;
using efi_pci_root_bridge_io_mem = efi_status(EFIAPI*)(efi_pci_root_bridge_io_protocol* self, efi_pci_width width,
						       uint64_t address, uintptr_t count, void* buffer);
struct efi_pci_root_bridge_io_access {
	efi_pci_root_bridge_io_mem read;
	efi_pci_root_bridge_io_mem write;
};

// Root-bridge configuration address: bus << 24 | device << 16 | function << 8 |
// register, with registers above 255 in the extended-register field (bits 32-63).
struct efi_pci_root_bridge_io_protocol {
	efi_handle parent_handle;
	void* poll_mem; // slots Tarn does not call are left untyped
	void* poll_io;
	efi_pci_root_bridge_io_access mem;
	efi_pci_root_bridge_io_access io;
	efi_pci_root_bridge_io_access pci;
	void* copy_mem;
	void* map;
	void* unmap;
	void* allocate_buffer;
	void* free_buffer;
	void* flush;
	void* get_attributes;
	void* set_attributes;
	void* configuration;
	uint32_t segment_number;
};
static_assert(offsetof(efi_pci_root_bridge_io_protocol, pci) == 56);
static_assert(offsetof(efi_pci_root_bridge_io_protocol, segment_number) == 144);

} // namespace tarn
