#pragma once
// Component Name 2 protocol: a driver's and its controllers' names, languages as RFC 4646
// tags ("en").
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_COMPONENT_NAME2_PROTOCOL_GUID = {
	0x6a7a5cff, 0xe8d9, 0x4f70, {0xba, 0xda, 0x75, 0xab, 0x30, 0x25, 0xce, 0x14}};

struct efi_component_name2_protocol {
	efi_status(EFIAPI* get_driver_name)(efi_component_name2_protocol* self, char* language, char16_t** driver_name);
	efi_status(EFIAPI* get_controller_name)(efi_component_name2_protocol* self, efi_handle controller,
						efi_handle child, char* language, char16_t** controller_name);
	char* supported_languages;
};
static_assert(offsetof(efi_component_name2_protocol, supported_languages) == 16);

} // namespace tarn
