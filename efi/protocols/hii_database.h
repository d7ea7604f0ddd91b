#pragma once
// HII Database protocol: located at start; Tarn adds and removes package lists with it.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_HII_DATABASE_PROTOCOL_GUID = {
	0xef9fc172, 0xa1b2, 0x4693, {0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42}};

using efi_hii_handle = void*;

struct efi_hii_package_list_header {
	efi_guid package_list_guid;
	uint32_t package_length; // of the whole list, this header included
};
static_assert(sizeof(efi_hii_package_list_header) == 20);

// Each package starts with a 24-bit length (header included) and an 8-bit type.
constexpr uint8_t EFI_HII_PACKAGE_FORMS = 0x02;
constexpr uint8_t EFI_HII_PACKAGE_STRINGS = 0x04;
constexpr uint8_t EFI_HII_PACKAGE_END = 0xdf;

struct efi_hii_database_protocol {
	efi_status(EFIAPI* new_package_list)(const efi_hii_database_protocol* self,
					     const efi_hii_package_list_header* package_list, efi_handle driver_handle,
					     efi_hii_handle* handle);
	efi_status(EFIAPI* remove_package_list)(const efi_hii_database_protocol* self, efi_hii_handle handle);
	// Update, list, export, notifications and keyboard layouts: never called by Tarn.
	void* update_package_list;
	void* list_package_lists;
	void* export_package_lists;
	void* register_package_notify;
	void* unregister_package_notify;
	void* find_keyboard_layouts;
	void* get_keyboard_layout;
	void* set_keyboard_layout;
	void* get_package_list_handle;
};

} // namespace tarn
