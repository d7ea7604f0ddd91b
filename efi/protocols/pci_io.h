/*
 * Describes the firmware's call table for a PCI function and the resource descriptors it returns.
 * A driver reaches registers through the mem and io accessors, maps buffers before the device uses
 * them for DMA, and switches decoding and bus mastering through attributes. Slot order is the
 * binary interface, so even untyped entries have to stay in place.
 */
#pragma once
// PCI I/O protocol: the firmware's handle of one PCI function.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = {
	0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

enum efi_pci_io_width : uint32_t {
	EfiPciIoWidthUint8 = 0,
	EfiPciIoWidthUint16 = 1,
	EfiPciIoWidthUint32 = 2,
	EfiPciIoWidthUint64 = 3,
};

enum efi_pci_io_operation : uint32_t {
	EfiPciIoOperationBusMasterRead = 0,  // the device reads system memory
	EfiPciIoOperationBusMasterWrite = 1, // the device writes system memory
	// Both sides use the buffer while it is mapped; the standard requires such memory to come from
	// the protocol's own allocate_buffer.
	EfiPciIoOperationBusMasterCommonBuffer = 2,
};

// Get and Supported answer through the result pointer; Set, Enable and Disable act on the
// attributes argument instead.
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

struct efi_pci_io_protocol;

// Memory and I/O space of one BAR.
struct efi_pci_io_access {
	// count is in units of width, not bytes: with EfiPciIoWidthUint32 a count of 4 moves 16 bytes.
	efi_status(EFIAPI* read)(efi_pci_io_protocol* self, efi_pci_io_width width, uint8_t bar_index, uint64_t offset,
				 uintptr_t count, void* buffer);
	efi_status(EFIAPI* write)(efi_pci_io_protocol* self, efi_pci_io_width width, uint8_t bar_index, uint64_t offset,
				  uintptr_t count, void* buffer);
};

struct efi_pci_io_protocol {
	void* poll_mem; // slots Tarn does not call are left untyped
	void* poll_io;
	efi_pci_io_access mem;
	efi_pci_io_access io;
	void* pci[2];
	void* copy_mem;
	// number_of_bytes goes both ways: the firmware may map less than was asked, so compare it
	// afterwards. Keep the mapping value, since unmap needs it to end the transfer.
	efi_status(EFIAPI* map)(efi_pci_io_protocol* self, efi_pci_io_operation operation, void* host_address,
				uintptr_t* number_of_bytes, efi_physical_address* device_address, void** mapping);
	efi_status(EFIAPI* unmap)(efi_pci_io_protocol* self, void* mapping);
	void* allocate_buffer;
	void* free_buffer;
	void* flush;
	efi_status(EFIAPI* get_location)(efi_pci_io_protocol* self, uintptr_t* segment, uintptr_t* bus,
					 uintptr_t* device, uintptr_t* function);
	efi_status(EFIAPI* attributes)(efi_pci_io_protocol* self, efi_pci_io_attribute_operation operation,
				       uint64_t attributes, uint64_t* result);
	// Resources come back as ACPI address-space descriptors in pool memory.
	efi_status(EFIAPI* get_bar_attributes)(efi_pci_io_protocol* self, uint8_t bar_index, uint64_t* supports,
					       void** resources);
	void* set_bar_attributes;
	uint64_t rom_size;
	void* rom_image;
};
static_assert(offsetof(efi_pci_io_protocol, mem) == 16);
static_assert(offsetof(efi_pci_io_protocol, io) == 32);
// Two slots (16), two accessor pairs (32), pci (16) and copy_mem (8) come before it: 72 bytes.
static_assert(offsetof(efi_pci_io_protocol, map) == 72);
static_assert(offsetof(efi_pci_io_protocol, unmap) == 80);
static_assert(offsetof(efi_pci_io_protocol, get_location) == 112);
static_assert(offsetof(efi_pci_io_protocol, get_bar_attributes) == 128);
static_assert(sizeof(efi_pci_io_protocol) == 160);

// The ACPI QWORD address-space descriptor GetBarAttributes returns.
struct __attribute__((packed)) efi_acpi_address_space_descriptor {
	uint8_t desc; // 0x8a
	// Excludes desc and len itself, so a full descriptor holds 46 - 3 = 43 here.
	uint16_t len;
	uint8_t res_type;
	uint8_t gen_flag;
	uint8_t specific_flag;
	uint64_t addr_space_granularity;
	uint64_t addr_range_min;
	uint64_t addr_range_max;
	uint64_t addr_translation_offset;
	uint64_t addr_len;
};
// 1 + 2 + 3 + 5 * 8 = 46; without the packed attribute, padding would shift the fields after desc.
static_assert(sizeof(efi_acpi_address_space_descriptor) == 46);
constexpr uint8_t ACPI_ADDRESS_SPACE_DESCRIPTOR = 0x8a;
constexpr uint8_t ACPI_ADDRESS_SPACE_TYPE_MEM = 0;
constexpr uint8_t ACPI_ADDRESS_SPACE_TYPE_IO = 1;

} // namespace tarn
