#pragma once
// The ThunderX board configuration protocol: the platform firmware's answers about the
// board, of which Tarn asks only for each LMAC's MAC address.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_THUNDER_CONFIG_PROTOCOL_GUID = {
	0xc12b1873, 0xac17, 0x4176, {0xac, 0x77, 0x7e, 0xcb, 0x4d, 0xef, 0xff, 0xec}};

// A configuration item of an LMAC, and its size in bytes.
constexpr uintptr_t EFI_THUNDER_CONFIG_MAC = 2;
constexpr uintptr_t EFI_THUNDER_CONFIG_MAC_SIZE = 8;

struct efi_thunder_config_protocol {
	void* reserved[2]; // slots Tarn does not use
	efi_status(EFIAPI* get_config)(efi_thunder_config_protocol* self, uintptr_t node, uintptr_t bgx, uintptr_t lmac,
				       uintptr_t item, uintptr_t size, void* result);
};

} // namespace tarn
