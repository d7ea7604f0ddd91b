#pragma once
// Network Interface Identifier protocol, revision 3.1: where a NIC's UNDI lives.
#include "efi/types.h"

namespace tarn {

// The older GUID names the same record; UNDI providers install both.
constexpr efi_guid EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID = {
	0xe18541cd, 0xf755, 0x4f73, {0x92, 0x8d, 0x64, 0x3c, 0x8a, 0x79, 0xb2, 0x29}};
constexpr efi_guid EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31 = {
	0x1aced566, 0x76ed, 0x4218, {0xbc, 0x81, 0x76, 0x7f, 0x1f, 0x97, 0x7a, 0x89}};

struct efi_network_interface_identifier_protocol {
	uint64_t revision;
	uint64_t id; // address of the "!PXE" structure of a UNDI
	uint64_t image_addr;
	uint32_t image_size;
	char string_id[4]; // "UNDI"
	uint8_t type;
	uint8_t major_ver;
	uint8_t minor_ver;
	efi_boolean ipv6_supported;
	uint16_t if_num;
};
constexpr uint64_t EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_REVISION = 0x00020000;
constexpr uint8_t EFI_NETWORK_INTERFACE_UNDI = 1;

static_assert(offsetof(efi_network_interface_identifier_protocol, image_size) == 24);
static_assert(offsetof(efi_network_interface_identifier_protocol, type) == 32);
static_assert(offsetof(efi_network_interface_identifier_protocol, if_num) == 36);
static_assert(sizeof(efi_network_interface_identifier_protocol) == 40);

} // namespace tarn
