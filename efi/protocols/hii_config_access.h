#pragma once
// HII Config Access protocol: the firmware's forms browser reads and writes a form's
// values through it as configuration strings ("NAME=hex&NAME=hex...").
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID = {
	0x330d4706, 0xf2a0, 0x4e4f, {0xa3, 0x69, 0xb6, 0x6f, 0xa8, 0xd5, 0x43, 0x85}};

struct efi_hii_config_access_protocol {
	efi_status(EFIAPI* extract_config)(const efi_hii_config_access_protocol* self, const char16_t* request,
					   char16_t** progress, char16_t** results);
	efi_status(EFIAPI* route_config)(const efi_hii_config_access_protocol* self, const char16_t* configuration,
					 char16_t** progress);
	efi_status(EFIAPI* callback)(const efi_hii_config_access_protocol* self, uintptr_t action, uint16_t question_id,
				     uint8_t type, void* value, uintptr_t* action_request);
};

} // namespace tarn
