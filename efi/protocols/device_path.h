#pragma once
// Device Path protocol: a packed run of nodes, each starting with this header, the
// last one the end node. Lengths are little-endian and include the header.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_DEVICE_PATH_PROTOCOL_GUID = {
	0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct efi_device_path_protocol {
	uint8_t type;
	uint8_t sub_type;
	uint8_t length[2];
};
static_assert(sizeof(efi_device_path_protocol) == 4);

constexpr uint8_t HARDWARE_DEVICE_PATH = 0x01;
constexpr uint8_t ACPI_DEVICE_PATH = 0x02;
constexpr uint8_t MESSAGING_DEVICE_PATH = 0x03;
constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;
constexpr uint8_t END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

inline size_t efi_devpath_node_len(const efi_device_path_protocol* node) {
	return static_cast<size_t>(node->length[0]) | (static_cast<size_t>(node->length[1]) << 8);
}
inline bool efi_devpath_is_end(const efi_device_path_protocol* node) {
	return node->type == END_DEVICE_PATH_TYPE && node->sub_type == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

} // namespace tarn
