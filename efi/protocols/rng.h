#pragma once
// RNG protocol: random bytes from the platform's generator.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_RNG_PROTOCOL_GUID = {
	0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};

using efi_rng_algorithm = efi_guid;

struct efi_rng_protocol {
	efi_status(EFIAPI* get_info)(efi_rng_protocol* self, uintptr_t* algorithm_list_size,
				     efi_rng_algorithm* algorithm_list);
	// A null algorithm asks for the generator's default.
	efi_status(EFIAPI* get_rng)(efi_rng_protocol* self, efi_rng_algorithm* algorithm, uintptr_t value_length,
				    uint8_t* value);
};
static_assert(sizeof(efi_rng_protocol) == 16);

} // namespace tarn
