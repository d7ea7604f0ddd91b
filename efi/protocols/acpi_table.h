/*
 * Declares the firmware's two-call table for ACPI tables: installing one stores a key through
 * table_key, and that key is what the caller later passes to remove the same table.
 */
#pragma once
// ACPI Table protocol: installs and removes ACPI tables.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_ACPI_TABLE_PROTOCOL_GUID = {
	0xffe06bdd, 0x6107, 0x46a6, {0x7b, 0xb2, 0x5a, 0x9c, 0x7e, 0xc5, 0x27, 0x5c}};

struct efi_acpi_table_protocol {
	efi_status(EFIAPI* install_acpi_table)(efi_acpi_table_protocol* self, const void* table_buffer,
					       uintptr_t table_size, uintptr_t* table_key);
	efi_status(EFIAPI* uninstall_acpi_table)(efi_acpi_table_protocol* self, uintptr_t table_key);
};
static_assert(sizeof(efi_acpi_table_protocol) == 16);

} // namespace tarn
