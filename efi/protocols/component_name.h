#pragma once
// Component Name protocol, the older form: the same calls as Component Name 2, with
// languages as ISO 639-2 codes ("eng").
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_COMPONENT_NAME_PROTOCOL_GUID = {
	0x107a772c, 0xd5e1, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

struct efi_component_name_protocol {
	efi_status(EFIAPI* get_driver_name)(efi_component_name_protocol* self, char* language, char16_t** driver_name);
	efi_status(EFIAPI* get_controller_name)(efi_component_name_protocol* self, efi_handle controller,
						efi_handle child, char* language, char16_t** controller_name);
	char* supported_languages;
};
static_assert(offsetof(efi_component_name_protocol, supported_languages) == 16);

} // namespace tarn
