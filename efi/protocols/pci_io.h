#pragma once
// PCI I/O protocol: the firmware's handle of one PCI function.
#include "efi/efi.h"

namespace tarn {

constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = {
	0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

enum efi_pci_io_attribute_operation : uint32_t {
	EfiPciIoAttributeOperationGet = 0,
	EfiPciIoAttributeOperationSet = 1,
	EfiPciIoAttributeOperationEnable = 2,
	EfiPciIoAttributeOperationDisable = 3,
	EfiPciIoAttributeOperationSupported = 4,
};
constexpr uint64_t EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
constexpr uint64_t EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
constexpr uint64_t EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;

struct efi_pci_io_protocol {
	void* poll_mem; // slots Tarn does not call are left untyped
	void* poll_io;
	void* mem[2];
	void* io[2];
	void* pci[2];
	void* copy_mem;
	void* map;
	void* unmap;
	void* allocate_buffer;
	void* free_buffer;
	void* flush;
	efi_status(EFIAPI* get_location)(efi_pci_io_protocol* self, uintptr_t* segment, uintptr_t* bus,
					 uintptr_t* device, uintptr_t* function);
	efi_status(EFIAPI* attributes)(efi_pci_io_protocol* self, efi_pci_io_attribute_operation operation,
				       uint64_t attributes, uint64_t* result);
	void* get_bar_attributes;
	void* set_bar_attributes;
	uint64_t rom_size;
	void* rom_image;
};
static_assert(offsetof(efi_pci_io_protocol, get_location) == 112);
static_assert(sizeof(efi_pci_io_protocol) == 160);

} // namespace tarn
