/*
 * Mirrors the record the firmware keeps on each loaded image's handle. A loader fills in the
 * options and, if needed, the device between LoadImage and StartImage; the started image then
 * reads them from here. The asserts pin the layout because both sides access the fields by offset.
 */
#pragma once
// Loaded Image protocol: what the firmware knows about a loaded image.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID = {
	0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr uint32_t EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

using efi_image_unload = efi_status(EFIAPI*)(efi_handle image_handle);

struct efi_loaded_image_protocol {
	uint32_t revision;
	efi_handle parent_handle;
	efi_system_table* system_table;
	efi_handle device_handle;
	efi_device_path_protocol* file_path;
	void* reserved;
	// Counts bytes, not characters: efi_image_cmdline turns the name "a" with no arguments into
	// two UTF-16 units, NUL included, so the size is 4.
	uint32_t load_options_size;
	void* load_options;
	void* image_base;
	uint64_t image_size;
	efi_memory_type image_code_type;
	efi_memory_type image_data_type;
	efi_image_unload unload;
};
static_assert(offsetof(efi_loaded_image_protocol, parent_handle) == 8);
static_assert(offsetof(efi_loaded_image_protocol, device_handle) == 24);
static_assert(offsetof(efi_loaded_image_protocol, file_path) == 32);
static_assert(offsetof(efi_loaded_image_protocol, load_options_size) == 48);
static_assert(offsetof(efi_loaded_image_protocol, load_options) == 56);
static_assert(offsetof(efi_loaded_image_protocol, image_base) == 64);
static_assert(offsetof(efi_loaded_image_protocol, image_size) == 72);
static_assert(offsetof(efi_loaded_image_protocol, image_code_type) == 80);
static_assert(offsetof(efi_loaded_image_protocol, unload) == 88);
static_assert(sizeof(efi_loaded_image_protocol) == 96);

} // namespace tarn
