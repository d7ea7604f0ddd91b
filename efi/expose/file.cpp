// The image file system: a read-only Simple File System whose root directory lists the
// registered images by name, with a dummy Block I/O and Disk I/O beside it so that the
// handle looks like a disk without exposing any blocks.
#include "efi/expose/file.h"
#include "core/image.h"
#include "core/malloc.h"
#include "efi/env.h"
#include "efi/expose/snp.h"
#include "efi/owner.h"
#include "efi/protocols/block_io.h"
#include "efi/protocols/disk_io.h"
#include "efi/protocols/simple_file_system.h"
#include "libc/ctype.h"
#include "libc/string.h"
#include "support/utility.h"

namespace tarn {

struct efi_file {
	efi_file_protocol file;
	image* img;     // referenced; none for the root directory
	size_t pos;     // byte offset in a file, index of the next entry in the root
	list_head list; // in efi_files from open to close; the root is never on it
};

static list_head efi_files = LIST_HEAD_INIT(efi_files);

static const char efi_file_volume_label[] = "Tarn";

static efi_status EFIAPI efi_file_open(efi_file_protocol* self, efi_file_protocol** new_handle, char16_t* name,
				       uint64_t mode, uint64_t attributes);
static efi_status EFIAPI efi_file_close(efi_file_protocol* self);
static efi_status EFIAPI efi_file_delete(efi_file_protocol* self);
static efi_status EFIAPI efi_file_read(efi_file_protocol* self, uintptr_t* size, void* buffer);
static efi_status EFIAPI efi_file_write(efi_file_protocol* self, uintptr_t* size, void* buffer);
static efi_status EFIAPI efi_file_get_position(efi_file_protocol* self, uint64_t* position);
static efi_status EFIAPI efi_file_set_position(efi_file_protocol* self, uint64_t position);
static efi_status EFIAPI efi_file_get_info(efi_file_protocol* self, const efi_guid* type, uintptr_t* size,
					   void* buffer);
static efi_status EFIAPI efi_file_set_info(efi_file_protocol* self, const efi_guid* type, uintptr_t size, void* buffer);
static efi_status EFIAPI efi_file_flush(efi_file_protocol* self);

// The one root directory; every opened file starts as a copy of its protocol instance.
static efi_file efi_file_root = {
	.file =
		{
			.revision = EFI_FILE_PROTOCOL_REVISION,
			.open = efi_file_open,
			.close = efi_file_close,
			.delete_file = efi_file_delete,
			.read = efi_file_read,
			.write = efi_file_write,
			.get_position = efi_file_get_position,
			.set_position = efi_file_set_position,
			.get_info = efi_file_get_info,
			.set_info = efi_file_set_info,
			.flush = efi_file_flush,
			.open_ex = nullptr,
			.read_ex = nullptr,
			.write_ex = nullptr,
			.flush_ex = nullptr,
		},
	.img = nullptr,
	.pos = 0,
	.list = {},
};

// The root, or a file opened and not yet closed; null for any other pointer.
static efi_file* efi_file_of(efi_file_protocol* self) {
	return self == &efi_file_root.file ? &efi_file_root : efi_owner(&efi_files, &efi_file::file, self);
}
static bool efi_file_is_root(const efi_file* f) { return f == &efi_file_root; }

// Copies `len` bytes into a caller's buffer that may be unaligned.
static void efi_file_put(void* buffer, size_t offset, const void* data, size_t len) {
	memcpy(static_cast<uint8_t*>(buffer) + offset, data, len);
}

static void efi_file_put_name(void* buffer, size_t offset, const char* name) {
	size_t len = strlen(name);
	for (size_t i = 0; i <= len; i++) {
		char16_t c = static_cast<uint8_t>(name[i]);
		efi_file_put(buffer, offset + 2 * i, &c, sizeof(c));
	}
}

// Either the record fits and is written, or the call fails and says how much it needs.
static efi_status efi_file_fits(uintptr_t* size, void* buffer, size_t needed) {
	if (!size)
		return EFI_INVALID_PARAMETER;
	uintptr_t have = *size;
	*size = needed;
	if (have < needed)
		return EFI_BUFFER_TOO_SMALL;
	return buffer ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// The EFI_FILE_INFO of an image, or of the root directory when img is null.
static efi_status efi_file_describe(const image* img, uintptr_t* size, void* buffer) {
	const char* name = img ? img->name : "";
	efi_status st = efi_file_fits(size, buffer, EFI_FILE_INFO_HEADER + 2 * (strlen(name) + 1));
	if (st != EFI_SUCCESS)
		return st;
	efi_file_info info{};
	info.size = *size;
	info.file_size = info.physical_size = img ? img->len : 0;
	info.attribute = img ? EFI_FILE_READ_ONLY : (EFI_FILE_READ_ONLY | EFI_FILE_DIRECTORY);
	efi_file_put(buffer, 0, &info, EFI_FILE_INFO_HEADER);
	efi_file_put_name(buffer, EFI_FILE_INFO_HEADER, name);
	return EFI_SUCCESS;
}

static efi_status efi_file_describe_volume(uintptr_t* size, void* buffer) {
	efi_status st =
		efi_file_fits(size, buffer, EFI_FILE_SYSTEM_INFO_HEADER + 2 * (strlen(efi_file_volume_label) + 1));
	if (st != EFI_SUCCESS)
		return st;
	efi_file_system_info info{};
	info.size = *size;
	info.read_only = 1;
	for_each_image(img)
		info.volume_size += img->len;
	efi_file_put(buffer, 0, &info, EFI_FILE_SYSTEM_INFO_HEADER);
	efi_file_put_name(buffer, EFI_FILE_SYSTEM_INFO_HEADER, efi_file_volume_label);
	return EFI_SUCCESS;
}

// Case-blind comparison of a firmware name with an image name. A character that does
// not fit in eight bits matches nothing rather than a truncated look-alike.
static bool efi_file_name_is(const char16_t* name, const char* image_name) {
	for (;; name++, image_name++) {
		if (*name > 0xff)
			return false;
		if (tolower(*name) != tolower(static_cast<uint8_t>(*image_name)))
			return false;
		if (!*name)
			return true;
	}
}

static efi_status EFIAPI efi_file_open(efi_file_protocol* self, efi_file_protocol** new_handle, char16_t* name,
				       uint64_t mode, uint64_t) {
	efi_file* from = efi_file_of(self);
	if (!from || !new_handle || !name)
		return EFI_INVALID_PARAMETER;
	efi_tpl_callback tpl;
	while (*name == u'\\') {
		from = &efi_file_root;
		name++;
	}
	if (!*name || *name == u'.') {
		*new_handle = &efi_file_root.file;
		return EFI_SUCCESS;
	}
	if (!efi_file_is_root(from))
		return EFI_NOT_FOUND;
	image* found = nullptr;
	for_each_image(img) {
		if (img->name && efi_file_name_is(name, img->name)) {
			found = img;
			break;
		}
	}
	if (!found)
		return EFI_NOT_FOUND;
	if (mode != EFI_FILE_MODE_READ)
		return EFI_WRITE_PROTECTED;
	auto* f = static_cast<efi_file*>(zalloc(sizeof(efi_file)));
	if (!f)
		return EFI_OUT_OF_RESOURCES;
	f->file = efi_file_root.file;
	f->img = image_get(found);
	f->pos = 0;
	list_add(&f->list, &efi_files);
	*new_handle = &f->file;
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_file_close(efi_file_protocol* self) {
	efi_file* f = efi_file_of(self);
	if (!f)
		return EFI_INVALID_PARAMETER;
	efi_tpl_callback tpl;
	if (efi_file_is_root(f))
		return EFI_SUCCESS;
	list_del(&f->list);
	image_put(f->img);
	free(f);
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_file_delete(efi_file_protocol* self) {
	efi_status st = efi_file_close(self);
	return efi_is_error(st) ? st : EFI_WARN_DELETE_FAILURE;
}

// The root directory lists one entry per call; the image at the position's index.
static efi_status efi_file_read_dir(efi_file* dir, uintptr_t* size, void* buffer) {
	size_t index = 0;
	for_each_image(img) {
		if (index++ != dir->pos)
			continue;
		efi_status st = efi_file_describe(img, size, buffer);
		if (st == EFI_SUCCESS)
			dir->pos++;
		return st;
	}
	*size = 0;
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_file_read(efi_file_protocol* self, uintptr_t* size, void* buffer) {
	efi_file* f = efi_file_of(self);
	if (!f || !size)
		return EFI_INVALID_PARAMETER;
	efi_tpl_callback tpl;
	if (efi_file_is_root(f))
		return efi_file_read_dir(f, size, buffer);
	size_t left = f->pos < f->img->len ? f->img->len - f->pos : 0;
	size_t n = *size < left ? *size : left;
	if (n && !buffer)
		return EFI_INVALID_PARAMETER;
	memcpy(buffer, static_cast<const uint8_t*>(f->img->data) + f->pos, n);
	f->pos += n;
	*size = n;
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_file_write(efi_file_protocol*, uintptr_t*, void*) { return EFI_WRITE_PROTECTED; }

static efi_status EFIAPI efi_file_get_position(efi_file_protocol* self, uint64_t* position) {
	efi_file* f = efi_file_of(self);
	if (!f || !position)
		return EFI_INVALID_PARAMETER;
	*position = f->pos;
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_file_set_position(efi_file_protocol* self, uint64_t position) {
	efi_file* f = efi_file_of(self);
	if (!f)
		return EFI_INVALID_PARAMETER;
	if (efi_file_is_root(f)) {
		// Any position restarts the listing.
		f->pos = 0;
		return EFI_SUCCESS;
	}
	if (position == ~0ULL)
		position = f->img->len;
	if (position > f->img->len)
		return EFI_UNSUPPORTED;
	f->pos = position;
	return EFI_SUCCESS;
}

static efi_status EFIAPI efi_file_get_info(efi_file_protocol* self, const efi_guid* type, uintptr_t* size,
					   void* buffer) {
	efi_file* f = efi_file_of(self);
	if (!f || !type || !size)
		return EFI_INVALID_PARAMETER;
	efi_tpl_callback tpl;
	if (*type == EFI_FILE_INFO_ID)
		return efi_file_describe(f->img, size, buffer);
	if (*type == EFI_FILE_SYSTEM_INFO_ID)
		return efi_file_describe_volume(size, buffer);
	return EFI_UNSUPPORTED;
}

static efi_status EFIAPI efi_file_set_info(efi_file_protocol*, const efi_guid*, uintptr_t, void*) {
	return EFI_WRITE_PROTECTED;
}

static efi_status EFIAPI efi_file_flush(efi_file_protocol*) { return EFI_SUCCESS; }

static efi_status EFIAPI efi_file_open_volume(efi_simple_file_system_protocol*, efi_file_protocol** root) {
	if (!root)
		return EFI_INVALID_PARAMETER;
	*root = &efi_file_root.file;
	return EFI_SUCCESS;
}

static efi_simple_file_system_protocol efi_simple_file_system = {.revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION,
								 .open_volume = efi_file_open_volume};

// The dummy disk: present, read-only and empty.
static efi_status EFIAPI efi_block_io_reset(efi_block_io_protocol*, efi_boolean) { return EFI_SUCCESS; }
static efi_status EFIAPI efi_block_io_rw(efi_block_io_protocol*, uint32_t, efi_lba, uintptr_t, void*) {
	return EFI_NO_MEDIA;
}
static efi_status EFIAPI efi_block_io_flush(efi_block_io_protocol*) { return EFI_SUCCESS; }

static efi_block_io_media efi_block_io_media_record = {
	.media_id = 0x5461726e, // "Tarn"
	.removable_media = 0,
	.media_present = 1,
	.logical_partition = 0,
	.read_only = 1,
	.write_caching = 0,
	.block_size = 1,
	.io_align = 0,
	.last_block = 0,
};
static efi_block_io_protocol efi_block_io = {
	.revision = EFI_BLOCK_IO_PROTOCOL_REVISION,
	.media = &efi_block_io_media_record,
	.reset = efi_block_io_reset,
	.read_blocks = efi_block_io_rw,
	.write_blocks = efi_block_io_rw,
	.flush_blocks = efi_block_io_flush,
};

static efi_status EFIAPI efi_disk_io_rw(efi_disk_io_protocol*, uint32_t, uint64_t, uintptr_t, void*) {
	return EFI_NO_MEDIA;
}
static efi_disk_io_protocol efi_disk_io = {
	.revision = EFI_DISK_IO_PROTOCOL_REVISION, .read_disk = efi_disk_io_rw, .write_disk = efi_disk_io_rw};

constexpr unsigned EFI_FILE_OBJECT = error_object(platform_object::efi_file);

static void efi_file_uninstall_protocols(efi_handle handle) {
	efi_systab->boot_services->uninstall_multiple_protocol_interfaces(
		handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &efi_block_io, &EFI_DISK_IO_PROTOCOL_GUID, &efi_disk_io,
		&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &efi_simple_file_system, nullptr);
}

int efi_file_install(efi_handle handle) {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_file_root.pos = 0;
	efi_status st = bs->install_multiple_protocol_interfaces(
		&handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &efi_block_io, &EFI_DISK_IO_PROTOCOL_GUID, &efi_disk_io,
		&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &efi_simple_file_system, nullptr);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_FILE_OBJECT, 1);
	// Holding the dummy disk ourselves keeps the firmware's disk and file-system
	// drivers from binding to it.
	void* intf;
	st = bs->open_protocol(handle, &EFI_DISK_IO_PROTOCOL_GUID, &intf, efi_image_handle, handle,
			       EFI_OPEN_PROTOCOL_BY_DRIVER);
	if (efi_is_error(st)) {
		efi_file_uninstall_protocols(handle);
		return make_platform_error(st, EFI_FILE_OBJECT, 2);
	}
	return 0;
}

void efi_file_uninstall(efi_handle handle) {
	efi_boot_services* bs = efi_systab->boot_services;
	bs->close_protocol(handle, &EFI_DISK_IO_PROTOCOL_GUID, efi_image_handle, handle);
	efi_file_uninstall_protocols(handle);
}

} // namespace tarn
