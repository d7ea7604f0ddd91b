#pragma once
// The ThunderX board configuration protocol: only located here; its driver reads it.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_THUNDER_CONFIG_PROTOCOL_GUID = {
	0xc12b1873, 0xac17, 0x4176, {0xac, 0x77, 0x7e, 0xcb, 0x4d, 0xef, 0xff, 0xec}};
struct efi_thunder_config_protocol;

} // namespace tarn
