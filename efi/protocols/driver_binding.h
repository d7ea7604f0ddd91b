#pragma once
// Driver Binding protocol: how the firmware asks a driver to test, start and stop its
// control of a handle.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_DRIVER_BINDING_PROTOCOL_GUID = {
	0x18a031ab, 0xb443, 0x4d1a, {0xa5, 0xc0, 0x0c, 0x09, 0x26, 0x1e, 0x9f, 0x71}};

struct efi_driver_binding_protocol {
	efi_status(EFIAPI* supported)(efi_driver_binding_protocol* self, efi_handle controller,
				      efi_device_path_protocol* remaining_device_path);
	efi_status(EFIAPI* start)(efi_driver_binding_protocol* self, efi_handle controller,
				  efi_device_path_protocol* remaining_device_path);
	efi_status(EFIAPI* stop)(efi_driver_binding_protocol* self, efi_handle controller, uintptr_t number_of_children,
				 efi_handle* child_handle_buffer);
	uint32_t version;
	efi_handle image_handle;
	efi_handle driver_binding_handle;
};
static_assert(offsetof(efi_driver_binding_protocol, version) == 24);
static_assert(offsetof(efi_driver_binding_protocol, image_handle) == 32);
static_assert(offsetof(efi_driver_binding_protocol, driver_binding_handle) == 40);

} // namespace tarn
