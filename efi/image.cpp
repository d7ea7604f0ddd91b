// The "EFI" image type: a downloaded image run through the firmware's LoadImage and
// StartImage, with Tarn's world (file system, PXE, download) on the device it came from.
#include "core/console.h"
#include "core/image.h"
#include "core/malloc.h"
#include "efi/expose/download.h"
#include "efi/env.h"
#include "efi/expose/file.h"
#include "efi/expose/pxe.h"
#include "efi/expose/snp.h"
#include "efi/strings.h"
#include "libc/string.h"

namespace tarn {

constexpr unsigned EFI_IMAGE_OBJECT = error_object(image_object::efi_image);
constexpr int EFI_IMAGE_ENODEV = make_error(ENODEV, EFI_IMAGE_OBJECT);
constexpr int EFI_IMAGE_ENOMEM_PATH = make_error(ENOMEM, EFI_IMAGE_OBJECT, 1);
constexpr int EFI_IMAGE_ENOMEM_CMDLINE = make_error(ENOMEM, EFI_IMAGE_OBJECT, 2);

static efi_device_path_protocol efi_empty_path = {
	.type = END_DEVICE_PATH_TYPE,
	.sub_type = END_ENTIRE_DEVICE_PATH_SUBTYPE,
	.length = {sizeof(efi_device_path_protocol), 0},
};

static void efi_devpath_set(efi_device_path_protocol* node, uint8_t type, uint8_t sub_type, size_t len) {
	node->type = type;
	node->sub_type = sub_type;
	node->length[0] = static_cast<uint8_t>(len);
	node->length[1] = static_cast<uint8_t>(len >> 8);
}

// The device's path without its end node, a file-path node naming the image, the end.
static efi_device_path_protocol* efi_image_path(const image* img, const efi_device_path_protocol* dev_path) {
	size_t prefix = efi_devpath_len(dev_path) - sizeof(efi_device_path_protocol);
	size_t name_len = strlen(img->name);
	size_t node_len = sizeof(efi_device_path_protocol) + 2 * (name_len + 1);
	if (node_len > 0xffff)
		return nullptr;
	auto* path = static_cast<uint8_t*>(zalloc(prefix + node_len + sizeof(efi_device_path_protocol)));
	if (!path)
		return nullptr;
	memcpy(path, dev_path, prefix);
	auto* file = reinterpret_cast<efi_device_path_protocol*>(path + prefix);
	efi_devpath_set(file, MEDIA_DEVICE_PATH, 4, node_len);
	// Nodes are packed: the name may sit at an odd address.
	auto* text = reinterpret_cast<uint8_t*>(file + 1);
	for (size_t i = 0; i <= name_len; i++) {
		text[2 * i] = static_cast<uint8_t>(img->name[i]);
		text[2 * i + 1] = 0;
	}
	efi_devpath_set(reinterpret_cast<efi_device_path_protocol*>(path + prefix + node_len), END_DEVICE_PATH_TYPE,
			END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof(efi_device_path_protocol));
	return reinterpret_cast<efi_device_path_protocol*>(path);
}

// "name" or "name cmdline" as UTF-16; *size counts the terminating NUL.
static char16_t* efi_image_cmdline(const image* img, uint32_t* size) {
	const char* args = img->cmdline ? img->cmdline : "";
	size_t len = strlen(img->name) + (img->cmdline ? 1 + strlen(args) : 0);
	if (2 * (len + 1) > 0xffffffffULL)
		return nullptr;
	auto* text = static_cast<char16_t*>(malloc(2 * (len + 1)));
	if (!text)
		return nullptr;
	wide_snprintf(text, len + 1, "%s%s%s", img->name, img->cmdline ? " " : "", args);
	*size = static_cast<uint32_t>(2 * (len + 1));
	return text;
}

static int efi_image_probe(image* img) {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_handle handle = nullptr;
	efi_status st = bs->load_image(0, efi_image_handle, &efi_empty_path, img->data, img->len, &handle);
	// A refused signature still leaves a loaded image behind.
	if (!efi_is_error(st) || st == EFI_SECURITY_VIOLATION)
		bs->unload_image(handle);
	if (efi_is_error(st))
		return make_platform_error(st, EFI_IMAGE_OBJECT, 1);
	return 0;
}

static int efi_image_exec(image* img) {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_snp_device* snpdev = efi_snp_last_opened();
	if (!snpdev)
		return EFI_IMAGE_ENODEV;
	// The image may remove the device under us (DisconnectController): keep the record
	// and its handle's bookkeeping alive until everything installed here is gone.
	efi_snpdev_get(snpdev);
	efi_handle device = snpdev->handle;
	efi_device_path_protocol* path = nullptr;
	char16_t* cmdline = nullptr;
	uint32_t cmdline_size = 0;
	efi_handle handle = nullptr;
	efi_loaded_image_protocol* loaded;
	void* intf;
	efi_status st;

	int rc = efi_file_install(device);
	if (rc != 0)
		goto err_file;
	rc = efi_pxe_install(device, snpdev->netdev);
	if (rc != 0)
		goto err_pxe;
	rc = efi_download_install(device);
	if (rc != 0)
		goto err_download;

	path = efi_image_path(img, snpdev->path);
	if (!path) {
		rc = EFI_IMAGE_ENOMEM_PATH;
		goto err_path;
	}
	cmdline = efi_image_cmdline(img, &cmdline_size);
	if (!cmdline) {
		rc = EFI_IMAGE_ENOMEM_CMDLINE;
		goto err_cmdline;
	}

	st = bs->load_image(0, efi_image_handle, path, img->data, img->len, &handle);
	if (efi_is_error(st)) {
		rc = make_platform_error(st, EFI_IMAGE_OBJECT, 2);
		if (st == EFI_SECURITY_VIOLATION)
			bs->unload_image(handle);
		goto err_load;
	}
	st = bs->open_protocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &intf, efi_image_handle, nullptr,
			       EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_is_error(st)) {
		rc = make_platform_error(st, EFI_IMAGE_OBJECT, 3);
		bs->unload_image(handle);
		goto err_open;
	}
	loaded = static_cast<efi_loaded_image_protocol*>(intf);
	if (!loaded->device_handle)
		loaded->device_handle = device;
	loaded->load_options = cmdline;
	loaded->load_options_size = cmdline_size;

	// The image drives the network itself while it runs, at the firmware's own level.
	efi_snp_add_claim(-1);
	console_configure(nullptr);
	st = bs->start_image(handle, nullptr, nullptr);
	efi_snp_add_claim(+1);
	// Whatever StartImage returned, the firmware has unloaded a returning image
	// already: unloading it again would free a handle that may be reused.
	rc = efi_is_error(st) ? make_platform_error(st, EFI_IMAGE_OBJECT, 4) : 0;

err_open:
err_load:
	free(cmdline);
err_cmdline:
	free(path);
err_path:
	efi_download_uninstall(device);
err_download:
	efi_pxe_uninstall(device);
err_pxe:
	efi_file_uninstall(device);
err_file:
	efi_snpdev_put(snpdev);
	return rc;
}

IMAGE_TYPE(IMAGE_TYPE_ORDER_EFI) efi_image_type = {.name = "EFI", .probe = efi_image_probe, .exec = efi_image_exec};

} // namespace tarn
