/*
 * Declares byte-addressed disk reads and writes: offset and buffer_size count bytes and need not
 * fall on block boundaries, while media_id must still match the medium present, as it must for
 * block transfers.
 */
#pragma once
// Disk I/O protocol: a disk as bytes at offsets.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_DISK_IO_PROTOCOL_GUID = {
	0xce345171, 0xba0b, 0x11d2, {0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr uint64_t EFI_DISK_IO_PROTOCOL_REVISION = 0x00010000;

struct efi_disk_io_protocol {
	uint64_t revision;
	efi_status(EFIAPI* read_disk)(efi_disk_io_protocol* self, uint32_t media_id, uint64_t offset,
				      uintptr_t buffer_size, void* buffer);
	efi_status(EFIAPI* write_disk)(efi_disk_io_protocol* self, uint32_t media_id, uint64_t offset,
				       uintptr_t buffer_size, void* buffer);
};
static_assert(sizeof(efi_disk_io_protocol) == 24);

} // namespace tarn
