#pragma once
// Load File protocol: a device that can produce a boot image on request.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_LOAD_FILE_PROTOCOL_GUID = {
	0x56ec3091, 0x954c, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct efi_load_file_protocol {
	efi_status(EFIAPI* load_file)(efi_load_file_protocol* self, efi_device_path_protocol* file_path,
				      efi_boolean boot_policy, uintptr_t* buffer_size, void* buffer);
};

} // namespace tarn
