/*
 * Places a Block I/O instance and a device path in the private area of a SAN device, so that a
 * firmware call is traced back to its device by the instance's address. Reads and writes are
 * checked against the media record, then passed to the SAN layer under a network claim. Hooking
 * comes first: booting and unhooking find the drive by number and use the handle and path stored
 * then. Installed ACPI tables sit on a separate list with their keys, so describing again replaces
 * the earlier set.
 */
#include "efi/expose/block.h"
#include "core/list.h"
#include "core/malloc.h"
#include "core/uri.h"
#include "efi/env.h"
#include "efi/expose/snp.h"
#include "efi/owner.h"
#include "efi/protocols/acpi_table.h"
#include "efi/protocols/simple_file_system.h"
#include "libc/string.h"
#include "net/proto/san/acpi.h"
#include "net/proto/san/sanboot.h"

namespace tarn {

namespace {

// The two subtypes share a value but not a meaning, because a subtype is read together with its
// node's type.
constexpr uint8_t HW_VENDOR_DP = 0x04;
constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;
constexpr size_t END_NODE_LEN = sizeof(efi_device_path_protocol);
constexpr size_t DEVPATH_NODE_MAX = 0xffff;
constexpr char16_t default_boot_file[] = u"\\EFI\\BOOT\\BOOTX64.EFI";

// Error numbers carrying a firmware status, by call site.
enum : unsigned {
	SITE_INSTALL = 1,
	SITE_LOCATE,
	SITE_DEVICE_PATH,
	SITE_LOAD,
	SITE_START,
	SITE_ACPI,
};

// A failure never reaches the firmware as success, whatever its error number holds.
efi_status efi_block_status(int rc) {
	if (rc == 0)
		return EFI_SUCCESS;
	efi_status st = error_to_efi(rc);
	return efi_is_error(st) ? st : EFI_DEVICE_ERROR;
}

// The length counts this four-byte header too and is stored low byte first: 0x0130 becomes 0x30,
// 0x01. Callers keep it within DEVPATH_NODE_MAX, as higher bits would be lost.
void devpath_set(efi_device_path_protocol* node, uint8_t type, uint8_t sub_type, size_t len) {
	node->type = type;
	node->sub_type = sub_type;
	node->length[0] = static_cast<uint8_t>(len);
	node->length[1] = static_cast<uint8_t>(len >> 8);
}

efi_device_path_protocol* devpath_next(efi_device_path_protocol* node, size_t len) {
	return reinterpret_cast<efi_device_path_protocol*>(reinterpret_cast<uint8_t*>(node) + len);
}

void devpath_end(efi_device_path_protocol* node) {
	devpath_set(node, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_NODE_LEN);
}

// Device path text need not be aligned: each character goes in byte by byte.
void put_utf16(uint8_t* at, char16_t c) {
	at[0] = static_cast<uint8_t>(c);
	at[1] = static_cast<uint8_t>(c >> 8);
}

// Length of a path without its end node.
size_t devpath_prefix_len(const efi_device_path_protocol* path) {
	size_t len = efi_devpath_len(path);
	// Without the test a short length would wrap to a huge size_t, which callers hand to memcpy
	// and memcmp.
	return len >= END_NODE_LEN ? len - END_NODE_LEN : 0;
}

// The cast is unchecked: it holds for devices allocated by efi_block_hook, which reserves room for
// this record.
efi_block_data* efi_block_of(san_device* sandev) { return static_cast<efi_block_data*>(sandev->priv); }

// The owner of a Block I/O instance: only one that Tarn installed is accepted.
efi_block_data* efi_block_from_protocol(efi_block_io_protocol* block_io) {
	san_device* sandev =
		efi_owner<san_device>(&san_devices, block_io, [](san_device* s) { return &efi_block_of(s)->block_io; });
	return sandev ? efi_block_of(sandev) : nullptr;
}

// Holds the network for the time of one firmware call.
struct efi_block_claim {
	efi_block_claim() { efi_snp_add_claim(+1); }
	~efi_block_claim() { efi_snp_add_claim(-1); }
	// A copy would drop the same claim twice and unbalance the count.
	efi_block_claim(const efi_block_claim&) = delete;
	efi_block_claim& operator=(const efi_block_claim&) = delete;
};

// ---- Block I/O --------------------------------------------------------------------------

efi_status EFIAPI efi_block_io_reset(efi_block_io_protocol* self, efi_boolean) {
	efi_block_data* block = efi_block_from_protocol(self);
	if (!block)
		return EFI_INVALID_PARAMETER;
	efi_block_claim claim;
	return efi_block_status(sandev_reset(block->sandev));
}

using sandev_rw_fn = int (*)(san_device*, uint64_t, uint32_t, void*);

efi_status efi_block_io_rw(efi_block_io_protocol* self, efi_lba lba, uintptr_t size, void* buffer, sandev_rw_fn rw) {
	efi_block_data* block = efi_block_from_protocol(self);
	if (!block || !buffer)
		return EFI_INVALID_PARAMETER;
	const efi_block_io_media& media = block->media.base;
	uint64_t blksize = media.block_size;
	// Only whole blocks, at most 2^32 - 1 of them, and all of them on the disk.
	if (!blksize || size % blksize)
		return EFI_INVALID_PARAMETER;
	uint64_t count = size / blksize;
	uint64_t blocks = media.last_block + 1;
	// Testing count against blocks first keeps the subtraction from wrapping, and lba + count is
	// avoided because it could overflow. With last_block 99 and 512-byte blocks, a 4096-byte
	// transfer has count 8 and may start no later than block 92.
	if (count > 0xffffffffu || count > blocks || lba > blocks - count)
		return EFI_INVALID_PARAMETER;
	// An empty transfer still has to pass the range check, where lba may equal the number of
	// blocks.
	if (!count)
		return EFI_SUCCESS;
	// The claim lasts until the status has been computed, so it spans the whole SAN call; requests
	// refused above take none.
	efi_block_claim claim;
	return efi_block_status(rw(block->sandev, lba, static_cast<uint32_t>(count), buffer));
}

efi_status EFIAPI efi_block_io_read(efi_block_io_protocol* self, uint32_t, efi_lba lba, uintptr_t size, void* buffer) {
	return efi_block_io_rw(self, lba, size, buffer, sandev_read);
}

efi_status EFIAPI efi_block_io_write(efi_block_io_protocol* self, uint32_t, efi_lba lba, uintptr_t size, void* buffer) {
	return efi_block_io_rw(self, lba, size, buffer, sandev_write);
}

efi_status EFIAPI efi_block_io_flush(efi_block_io_protocol*) { return EFI_SUCCESS; }

// ---- hook and unhook ----------------------------------------------------------------

void efi_block_uninstall(efi_block_data* block) {
	efi_systab->boot_services->uninstall_multiple_protocol_interfaces(
		block->handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &block->block_io, &EFI_DEVICE_PATH_PROTOCOL_GUID,
		block->path, nullptr);
}

// ---- ACPI tables ----------------------------------------------------------------------

struct efi_acpi_table_record {
	list_head list;
	uintptr_t key;
};

list_head efi_acpi_tables = LIST_HEAD_INIT(efi_acpi_tables);

int efi_block_install_acpi_table(acpi_header* table) {
	// Allocated before the install, so that no table is installed without a place for the key that
	// removes it.
	auto* record = static_cast<efi_acpi_table_record*>(zalloc(sizeof(efi_acpi_table_record)));
	if (!record)
		return EFI_BLOCK_ENOMEM_TABLE;
	// The OEM ID fills its field without a terminating zero. The table ID is cleared first so that
	// the bytes after its four letters are zero.
	memcpy(table->oem_id, "HALDEN", sizeof(table->oem_id));
	memset(table->oem_table_id, 0, sizeof(table->oem_table_id));
	memcpy(table->oem_table_id, "Tarn", 4);
	// The checksum covers the bytes just changed, so it is recomputed after them and before the
	// firmware sees the table.
	acpi_fix_checksum(table);
	efi_status st = efi_acpi_table->install_acpi_table(efi_acpi_table, table, table->length, &record->key);
	if (efi_is_error(st)) {
		free(record);
		return make_platform_error(st, EFI_BLOCK_OBJECT, SITE_ACPI);
	}
	list_add_tail(&record->list, &efi_acpi_tables);
	return 0;
}

// ---- boot -----------------------------------------------------------------------------

// The file system's path, a file-path node with the name, the end node; pool memory.
efi_device_path_protocol* efi_block_boot_path(const efi_device_path_protocol* fs_path, const char* filename) {
	// The length leaves out the terminator, which node_len adds: the default name has 21
	// characters and gives a node of 4 + 22 * 2 = 48 bytes.
	size_t name_len = filename ? strlen(filename) : TARN_ARRAY_SIZE(default_boot_file) - 1;
	size_t node_len = sizeof(efi_device_path_protocol) + (name_len + 1) * sizeof(char16_t);
	// Null means a name too long for one node as well as a failed allocation; the caller reports
	// both as EFI_BLOCK_ENOMEM_PATH.
	if (node_len > DEVPATH_NODE_MAX)
		return nullptr;
	size_t prefix = devpath_prefix_len(fs_path);
	auto* path = static_cast<uint8_t*>(zalloc(prefix + node_len + END_NODE_LEN));
	if (!path)
		return nullptr;
	memcpy(path, fs_path, prefix);
	auto* node = reinterpret_cast<efi_device_path_protocol*>(path + prefix);
	devpath_set(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, node_len);
	auto* name = reinterpret_cast<uint8_t*>(node + 1);
	// Runs one step past the name to write the terminator. The uint8_t cast keeps bytes above 0x7f
	// from being sign-extended.
	for (size_t i = 0; i <= name_len; i++) {
		char16_t c = i == name_len ? 0 : filename ? static_cast<uint8_t>(filename[i]) : default_boot_file[i];
		put_utf16(name + 2 * i, c);
	}
	devpath_end(devpath_next(node, node_len));
	return reinterpret_cast<efi_device_path_protocol*>(path);
}

// Loads the boot file from one file system of the disk and runs it.
int efi_block_boot_image(efi_block_data* block, efi_handle fs, const char* filename, bool* started) {
	efi_boot_services* bs = efi_systab->boot_services;
	void* intf;
	efi_status st = bs->open_protocol(fs, &EFI_DEVICE_PATH_PROTOCOL_GUID, &intf, efi_image_handle, nullptr,
					  EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_BLOCK_OBJECT, SITE_DEVICE_PATH);
	auto* fs_path = static_cast<efi_device_path_protocol*>(intf);
	// A file system on this disk has a path that begins with the disk's own, compared without the
	// end node because further nodes may follow. The length test keeps memcmp inside fs_path.
	size_t prefix = devpath_prefix_len(block->path);
	if (devpath_prefix_len(fs_path) < prefix || memcmp(fs_path, block->path, prefix) != 0)
		return EFI_BLOCK_ENOTTY_OTHER_DISK;
	efi_device_path_protocol* path = efi_block_boot_path(fs_path, filename);
	if (!path)
		return EFI_BLOCK_ENOMEM_PATH;
	efi_handle image = nullptr;
	st = bs->load_image(0, efi_image_handle, path, nullptr, 0, &image);
	free(path);
	if (efi_is_error(st)) {
		// On a security violation the firmware can leave the image loaded and return its handle,
		// which then has to be released here.
		if (st == EFI_SECURITY_VIOLATION && image)
			bs->unload_image(image);
		return make_platform_error(st, EFI_BLOCK_OBJECT, SITE_LOAD);
	}
	// A loader that returns has been unloaded by the firmware already: unloading it
	// again could free a handle that has since been reused.
	*started = true;
	// The flag is already set, so even a loader that returns an error ends the caller's search.
	st = bs->start_image(image, nullptr, nullptr);
	return efi_is_error(st) ? make_platform_error(st, EFI_BLOCK_OBJECT, SITE_START) : 0;
}

} // namespace

int efi_block_hook(unsigned int drive, uri** uris, unsigned int count, unsigned int flags) {
	if (!count)
		return EFI_BLOCK_ENOTTY_NO_URI;
	efi_snp_device* snpdev = efi_snp_last_opened();
	if (!snpdev || !snpdev->path)
		return EFI_BLOCK_ENODEV_NETDEV;

	// The firmware and the booted system can read the device path: keep any password out.
	uri shown = *uris[0];
	// Only this copy loses the password; sandev_alloc still receives the original URIs.
	shown.password = nullptr;
	size_t uri_len = uri_format(&shown, nullptr, 0);
	// Header, GUID and terminated UTF-16 text: a 30-character URI takes 4 + 16 + 31 * 2 = 82
	// bytes.
	size_t vendor_len = sizeof(efi_device_path_protocol) + sizeof(efi_guid) + (uri_len + 1) * sizeof(char16_t);
	if (vendor_len > DEVPATH_NODE_MAX)
		return EFI_BLOCK_ENAMETOOLONG;
	size_t prefix = devpath_prefix_len(snpdev->path);
	size_t path_len = prefix + vendor_len + END_NODE_LEN;

	// One allocation holds the record and the path behind it, so the path is never freed
	// separately.
	san_device* sandev = sandev_alloc(uris, count, sizeof(efi_block_data) + path_len);
	if (!sandev)
		return EFI_BLOCK_ENOMEM;
	efi_block_data* block = efi_block_of(sandev);
	block->sandev = sandev;
	efi_block_io_media& media = block->media.base;
	media.media_present = 1;
	block->media.logical_blocks_per_physical_block = 1;
	block->block_io = {
		.revision = EFI_BLOCK_IO_PROTOCOL_REVISION3,
		.media = &media,
		.reset = efi_block_io_reset,
		.read_blocks = efi_block_io_read,
		.write_blocks = efi_block_io_write,
		.flush_blocks = efi_block_io_flush,
	};

	auto* path = reinterpret_cast<uint8_t*>(block + 1);
	block->path = reinterpret_cast<efi_device_path_protocol*>(path);
	memcpy(path, snpdev->path, prefix);
	auto* vendor = reinterpret_cast<efi_device_path_protocol*>(path + prefix);
	devpath_set(vendor, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, vendor_len);
	memcpy(vendor + 1, &EFI_BLOCK_VENDOR_GUID, sizeof(efi_guid));
	auto* text = static_cast<char*>(malloc(uri_len + 1));
	// The device is not registered yet, so dropping the reference is enough.
	if (!text) {
		sandev_put(sandev);
		return EFI_BLOCK_ENOMEM;
	}
	uri_format(&shown, text, uri_len + 1);
	auto* wide = reinterpret_cast<uint8_t*>(vendor + 1) + sizeof(efi_guid);
	for (size_t i = 0; i <= uri_len; i++)
		put_utf16(wide + 2 * i, static_cast<uint8_t>(text[i]));
	free(text);
	devpath_end(devpath_next(vendor, vendor_len));

	int rc = sandev_register(sandev, drive, flags);
	if (rc != 0) {
		sandev_put(sandev);
		return rc;
	}
	// The disk's own size decides the media record; the device layer checked it.
	media.block_size = static_cast<uint32_t>(sandev_blksize(sandev));
	// This is an index, not a count: a disk of 1000 blocks ends at 999.
	media.last_block = sandev_capacity(sandev) - 1;

	efi_boot_services* bs = efi_systab->boot_services;
	// Installed only once the media record is complete, because the firmware may call Block I/O
	// from here on.
	efi_status st =
		bs->install_multiple_protocol_interfaces(&block->handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &block->block_io,
							 &EFI_DEVICE_PATH_PROTOCOL_GUID, block->path, nullptr);
	if (efi_is_error(st)) {
		sandev_unregister(sandev);
		sandev_put(sandev);
		return make_platform_error(st, EFI_BLOCK_OBJECT, SITE_INSTALL);
	}
	// Lets the firmware find partitions and file systems; a disk it cannot read is
	// still hooked.
	bs->connect_controller(block->handle, nullptr, nullptr, 1);
	// Success returns the drive number rather than zero: drive 0x80 gives 128.
	return static_cast<int>(drive);
}

void efi_block_unhook(unsigned int drive) {
	san_device* sandev = sandev_find(drive);
	if (!sandev)
		return;
	// The firmware's pointers to block_io and path lead into the device's private area, so they
	// are withdrawn before the reference is dropped.
	efi_block_uninstall(efi_block_of(sandev));
	sandev_unregister(sandev);
	sandev_put(sandev);
}

int efi_block_describe() {
	if (!efi_acpi_table)
		return EFI_BLOCK_ENOTSUP_ACPI;
	// Removing the earlier tables first keeps repeated calls from piling up copies. The loop must
	// be the safe form because it frees the record it stands on.
	list_for_each_entry_safe(record, &efi_acpi_tables, efi_acpi_table_record, list) {
		efi_acpi_table->uninstall_acpi_table(efi_acpi_table, record->key);
		list_del(&record->list);
		free(record);
	}
	return acpi_install_tables(efi_block_install_acpi_table);
}

int efi_block_boot(unsigned int drive, const char* filename) {
	san_device* sandev = sandev_find(drive);
	if (!sandev)
		return EFI_BLOCK_ENODEV_DRIVE;
	efi_block_data* block = efi_block_of(sandev);
	efi_boot_services* bs = efi_systab->boot_services;

	// The loader drives the network itself while it runs.
	efi_snp_add_claim(-1);
	bs->connect_controller(block->handle, nullptr, nullptr, 1);
	uintptr_t count = 0;
	efi_handle* handles = nullptr;
	int rc;
	// This finds file systems on other disks too; efi_block_boot_image turns those away by their
	// path.
	efi_status st =
		bs->locate_handle_buffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &count, &handles);
	if (efi_is_error(st)) {
		rc = make_platform_error(st, EFI_BLOCK_OBJECT, SITE_LOCATE);
	} else {
		// Stands when there are no handles to try; otherwise rc ends as the result of the last one
		// tried. A failed load moves on to the next handle.
		rc = EFI_BLOCK_ENOENT;
		bool started = false;
		for (uintptr_t i = 0; i < count && !started; i++)
			rc = efi_block_boot_image(block, handles[i], filename, &started);
		bs->free_pool(handles);
	}
	// Success and failure both pass here to take back the claim dropped above; an early return
	// would leave the count one short.
	efi_snp_add_claim(+1);
	return rc;
}

} // namespace tarn
