/*
 * Lays out the calls and records used to reach files through the firmware. open_volume yields the
 * root directory as an efi_file_protocol, and open on a handle yields further handles, so
 * directories and files share one type. The function tables are called by slot, which makes member
 * order and width part of the interface; the static_asserts pin the offsets for 64-bit pointers.
 * get_info and set_info take a GUID that says which record the buffer holds.
 */
#pragma once
// Simple File System protocol and the File protocol it opens, with the two information
// records a file answers for.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
	0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid EFI_FILE_INFO_ID = {0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid EFI_FILE_SYSTEM_INFO_ID = {
	0x09576e93, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr uint64_t EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;
constexpr uint64_t EFI_FILE_PROTOCOL_REVISION = 0x00010000;

// Modes combine by OR: creating a file takes create, read and write together, 0x8000000000000003.
constexpr uint64_t EFI_FILE_MODE_READ = 0x0000000000000001ULL;
constexpr uint64_t EFI_FILE_MODE_WRITE = 0x0000000000000002ULL;
constexpr uint64_t EFI_FILE_MODE_CREATE = 0x8000000000000000ULL;

constexpr uint64_t EFI_FILE_READ_ONLY = 0x01;
constexpr uint64_t EFI_FILE_HIDDEN = 0x02;
constexpr uint64_t EFI_FILE_SYSTEM = 0x04;
constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;
constexpr uint64_t EFI_FILE_ARCHIVE = 0x20;

// A warning, not an error: the file was closed but not deleted.
constexpr efi_status EFI_WARN_DELETE_FAILURE = 2;

struct efi_file_protocol {
	uint64_t revision;
	efi_status(EFIAPI* open)(efi_file_protocol* self, efi_file_protocol** new_handle, char16_t* file_name,
				 uint64_t open_mode, uint64_t attributes);
	efi_status(EFIAPI* close)(efi_file_protocol* self);
	// The handle is closed whatever the status, so it must not be used or closed again.
	efi_status(EFIAPI* delete_file)(efi_file_protocol* self);
	// On a directory a read yields one efi_file_info entry, and a returned size of zero marks the
	// end.
	efi_status(EFIAPI* read)(efi_file_protocol* self, uintptr_t* buffer_size, void* buffer);
	efi_status(EFIAPI* write)(efi_file_protocol* self, uintptr_t* buffer_size, void* buffer);
	efi_status(EFIAPI* get_position)(efi_file_protocol* self, uint64_t* position);
	// A position of all ones seeks to the end of the file, which is how to append.
	efi_status(EFIAPI* set_position)(efi_file_protocol* self, uint64_t position);
	// buffer_size carries the capacity in and the record's size out, also when the buffer is too
	// small, so a first call can measure and a second fetch.
	efi_status(EFIAPI* get_info)(efi_file_protocol* self, const efi_guid* information_type, uintptr_t* buffer_size,
				     void* buffer);
	efi_status(EFIAPI* set_info)(efi_file_protocol* self, const efi_guid* information_type, uintptr_t buffer_size,
				     void* buffer);
	efi_status(EFIAPI* flush)(efi_file_protocol* self);
	// Revision 2 only.
	void* open_ex;
	void* read_ex;
	void* write_ex;
	void* flush_ex;
};
static_assert(offsetof(efi_file_protocol, open) == 8);
static_assert(offsetof(efi_file_protocol, flush) == 80);
static_assert(sizeof(efi_file_protocol) == 120);

struct efi_simple_file_system_protocol {
	uint64_t revision;
	efi_status(EFIAPI* open_volume)(efi_simple_file_system_protocol* self, efi_file_protocol** root);
};
static_assert(sizeof(efi_simple_file_system_protocol) == 16);

// Both records end in a NUL-terminated UTF-16 name that runs past the fixed part.
struct efi_file_info {
	uint64_t size; // of the whole record, name included
	uint64_t file_size;
	uint64_t physical_size;
	efi_time create_time;
	efi_time last_access_time;
	efi_time modification_time;
	uint64_t attribute;
	char16_t file_name[1];
};
// sizeof cannot stand in for this: tail padding makes the struct 88 bytes, while a record named
// "a" takes 80 + 4 = 84.
constexpr size_t EFI_FILE_INFO_HEADER = 80;
static_assert(offsetof(efi_file_info, attribute) == 72 && offsetof(efi_file_info, file_name) == EFI_FILE_INFO_HEADER);

struct efi_file_system_info {
	uint64_t size;
	efi_boolean read_only;
	uint64_t volume_size;
	uint64_t free_space;
	uint32_t block_size;
	char16_t volume_label[1];
};
// The label starts at 36 although sizeof rounds up to 40, so label bytes are size minus 36.
constexpr size_t EFI_FILE_SYSTEM_INFO_HEADER = 36;
static_assert(offsetof(efi_file_system_info, volume_size) == 16 && offsetof(efi_file_system_info, block_size) == 32);
static_assert(offsetof(efi_file_system_info, volume_label) == EFI_FILE_SYSTEM_INFO_HEADER);

} // namespace tarn
