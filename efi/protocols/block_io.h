/*
 * Lays out the call table of a block device and the media record it points to. A caller takes
 * block size, last block and media id from the media record, then passes that id with each
 * transfer so the firmware can refuse one meant for a medium since replaced.
 */
#pragma once
// Block I/O protocol: a disk as numbered blocks.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_BLOCK_IO_PROTOCOL_GUID = {
	0x964e5b21, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr uint64_t EFI_BLOCK_IO_PROTOCOL_REVISION = 0x00010000;
constexpr uint64_t EFI_BLOCK_IO_PROTOCOL_REVISION3 = 0x00020031;

using efi_lba = uint64_t;

struct efi_block_io_media {
	uint32_t media_id;
	efi_boolean removable_media;
	efi_boolean media_present;
	efi_boolean logical_partition;
	efi_boolean read_only;
	efi_boolean write_caching;
	uint32_t block_size;
	uint32_t io_align;
	// An address, not a count: a disk of 2048 blocks has last_block 2047, so its capacity is
	// (last_block + 1) * block_size.
	efi_lba last_block;
};
static_assert(offsetof(efi_block_io_media, block_size) == 12 && offsetof(efi_block_io_media, last_block) == 24);

// The media record of revision 3 and later: the same fields, then the alignment ones.
struct efi_block_io_media_rev3 {
	// The protocol's media pointer has this shorter type; check its revision before casting to
	// reach the later fields.
	efi_block_io_media base;
	efi_lba lowest_aligned_lba;
	uint32_t logical_blocks_per_physical_block;
	uint32_t optimal_transfer_length_granularity;
};
static_assert(offsetof(efi_block_io_media_rev3, lowest_aligned_lba) == 32 && sizeof(efi_block_io_media_rev3) == 48);

struct efi_block_io_protocol {
	uint64_t revision;
	efi_block_io_media* media;
	efi_status(EFIAPI* reset)(efi_block_io_protocol* self, efi_boolean extended_verification);
	efi_status(EFIAPI* read_blocks)(efi_block_io_protocol* self, uint32_t media_id, efi_lba lba,
					uintptr_t buffer_size, void* buffer);
	efi_status(EFIAPI* write_blocks)(efi_block_io_protocol* self, uint32_t media_id, efi_lba lba,
					 uintptr_t buffer_size, void* buffer);
	efi_status(EFIAPI* flush_blocks)(efi_block_io_protocol* self);
};
static_assert(sizeof(efi_block_io_protocol) == 48);

} // namespace tarn
