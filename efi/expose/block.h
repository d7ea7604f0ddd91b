#pragma once
// SAN disks handed to the firmware: each hooked SAN device gets a handle with Block I/O
// and a device path, the boot firmware tables go in through the ACPI Table protocol,
// and booting a disk loads the removable-media boot file from a file system on it.
#include "core/errno.h"
#include "core/platform.h"
#include "efi/types.h"
#include "efi/protocols/block_io.h"
#include "efi/protocols/device_path.h"

namespace tarn {

struct san_device;

constexpr unsigned EFI_BLOCK_OBJECT = error_object(platform_object::efi_block);
constexpr int EFI_BLOCK_ENOTTY_NO_URI = make_error(ENOTTY, EFI_BLOCK_OBJECT);
constexpr int EFI_BLOCK_ENOTTY_OTHER_DISK = make_error(ENOTTY, EFI_BLOCK_OBJECT, 1);
constexpr int EFI_BLOCK_ENODEV_NETDEV = make_error(ENODEV, EFI_BLOCK_OBJECT);
constexpr int EFI_BLOCK_ENODEV_DRIVE = make_error(ENODEV, EFI_BLOCK_OBJECT, 1);
constexpr int EFI_BLOCK_ENOMEM = make_error(ENOMEM, EFI_BLOCK_OBJECT);
constexpr int EFI_BLOCK_ENOMEM_PATH = make_error(ENOMEM, EFI_BLOCK_OBJECT, 1);
constexpr int EFI_BLOCK_ENOMEM_TABLE = make_error(ENOMEM, EFI_BLOCK_OBJECT, 2);
constexpr int EFI_BLOCK_ENOENT = make_error(ENOENT, EFI_BLOCK_OBJECT);
constexpr int EFI_BLOCK_ENOTSUP_ACPI = make_error(ENOTSUP, EFI_BLOCK_OBJECT);
constexpr int EFI_BLOCK_ENAMETOOLONG = make_error(ENAMETOOLONG, EFI_BLOCK_OBJECT);

// Vendor hardware node GUID of a SAN disk's device path.
constexpr efi_guid EFI_BLOCK_VENDOR_GUID = {
	0x8998b594, 0xf531, 0x4e87, {0x8b, 0xdf, 0x8f, 0x88, 0x54, 0x3e, 0x99, 0xd4}};

// The private area of a SAN device hooked for the firmware.
struct efi_block_data {
	san_device* sandev;
	efi_handle handle;
	efi_block_io_media_rev3 media;
	efi_block_io_protocol block_io;
	efi_device_path_protocol* path; // stored right behind this record
};

} // namespace tarn
