/*
 * Lets the fake firmware load, start and unload images held in memory. The services take no
 * context pointer, so they find their state through fake_efi_images::current and the handle
 * database through fake_efi::current. Loading copies the contents into a record and publishes
 * Loaded Image on a new handle; starting runs the test's body and then unloads. Records outlive
 * the unloading, which is how later misuse of a handle is recognised.
 */
#include "tests/platform/fake_efi_image.h"

#include <cstring>

#include "efi/env.h"
#include "tests/platform/fake_efi.h"

namespace tarn {

fake_efi_images* fake_efi_images::current;

// Instances do not nest: the newest takes over `current`, and the destructor clears it without
// restoring an earlier one.
fake_efi_images::fake_efi_images() { current = this; }
fake_efi_images::~fake_efi_images() { current = nullptr; }

size_t fake_efi_images::live() const {
	size_t n = 0;
	for (auto& img : images)
		n += !img->unloaded;
	return n;
}

namespace {

// UnloadImage of whatever the firmware had before (the driver model's fake) for
// handles that are not images loaded here.
efi_status(EFIAPI* chained_unload)(efi_handle) = nullptr;

fake_efi_loaded_image* find_image(efi_handle handle) {
	if (!fake_efi_images::current || !handle)
		return nullptr;
	for (auto& img : fake_efi_images::current->images) {
		if (img->handle == handle)
			return img.get();
	}
	return nullptr;
}

void fault(const std::string& what) {
	if (fake_efi_images::current)
		fake_efi_images::current->faults.push_back(what);
}

efi_status EFIAPI load_image(efi_boolean, efi_handle parent, efi_device_path_protocol* path, void* source,
			     uintptr_t size, efi_handle* handle) {
	fake_efi_images* imgs = fake_efi_images::current;
	if (!handle || !fake_efi::current->valid(parent) || !source)
		return EFI_INVALID_PARAMETER;
	// The size is tested first so that the comparison never reads past a one-byte source.
	if (!imgs || size < 2 || std::memcmp(source, "MZ", 2) != 0)
		return EFI_LOAD_ERROR;
	// A security violation carries on and is returned at the end, after `*handle` is set, so the
	// caller has an image to unload despite the error.
	if (efi_is_error(imgs->load_status) && imgs->load_status != EFI_SECURITY_VIOLATION)
		return imgs->load_status;
	auto img = std::make_unique<fake_efi_loaded_image>();
	img->parent = parent;
	img->contents.assign(static_cast<uint8_t*>(source), static_cast<uint8_t*>(source) + size);
	if (path) {
		auto* p = reinterpret_cast<uint8_t*>(path);
		img->path.assign(p, p + efi_devpath_len(path));
	}
	img->loaded.revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
	img->loaded.parent_handle = parent;
	img->loaded.system_table = efi_systab;
	img->loaded.file_path = path ? reinterpret_cast<efi_device_path_protocol*>(img->path.data()) : nullptr;
	// `loaded` points into the record's own vectors, so `contents` and `path` must not be resized
	// later. Moving the unique_ptr into the list leaves these addresses valid.
	img->loaded.image_base = img->contents.data();
	img->loaded.image_size = size;
	fake_efi::current->install(&img->handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &img->loaded);
	*handle = img->handle;
	imgs->images.push_back(std::move(img));
	return imgs->load_status;
}

void unload(fake_efi_loaded_image* img) {
	img->unloaded = true;
	fake_efi_interface* intf = fake_efi::current->find(img->handle, EFI_LOADED_IMAGE_PROTOCOL_GUID);
	// The protocol is already gone if the body unloaded its own image before returning to
	// start_image, which unloads it again. The pointer difference turns the found entry into an
	// index for erase.
	if (intf) {
		auto* h = static_cast<fake_efi_handle*>(img->handle);
		h->protocols.erase(h->protocols.begin() + (intf - h->protocols.data()));
	}
}

efi_status EFIAPI start_image(efi_handle handle, uintptr_t* exit_data_size, char16_t** exit_data) {
	fake_efi_loaded_image* img = find_image(handle);
	if (!img || img->unloaded)
		return EFI_INVALID_PARAMETER;
	// Reached when the body tries to start its own image again, since `unloaded` is not set until
	// the body returns.
	if (img->started)
		return EFI_INVALID_PARAMETER;
	img->started = true;
	if (exit_data_size)
		*exit_data_size = 0;
	if (exit_data)
		*exit_data = nullptr;
	efi_status st = fake_efi_images::current->run ? fake_efi_images::current->run(*img) : EFI_SUCCESS;
	// A returning application is gone, whatever it returned.
	unload(img);
	return st;
}

efi_status EFIAPI unload_image(efi_handle handle) {
	fake_efi_loaded_image* img = find_image(handle);
	if (!img)
		return chained_unload ? chained_unload(handle) : EFI_INVALID_PARAMETER;
	if (img->unloaded) {
		fault(img->started ? "UnloadImage after StartImage returned" : "UnloadImage twice");
		return EFI_INVALID_PARAMETER;
	}
	unload(img);
	return EFI_SUCCESS;
}

} // namespace

void fake_efi_images_setup(efi_boot_services& bs) {
	// The comparison keeps a second setup on the same table from chaining unload_image to itself,
	// which would recurse endlessly on a handle not loaded here.
	if (bs.unload_image && bs.unload_image != unload_image)
		chained_unload = bs.unload_image;
	bs.load_image = load_image;
	bs.start_image = start_image;
	bs.unload_image = unload_image;
}

} // namespace tarn
