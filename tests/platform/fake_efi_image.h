#pragma once
// Images for the fake firmware: LoadImage accepts contents that begin with "MZ" and
// gives them a handle with Loaded Image; StartImage runs the test's body for the image.
// Like real firmware, a started image that returns is unloaded by the firmware, so an
// UnloadImage after that is recorded as a fault.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "efi/types.h"
#include "efi/protocols/loaded_image.h"

namespace tarn {

struct fake_efi_loaded_image {
	efi_handle handle = nullptr;
	efi_handle parent = nullptr;
	std::vector<uint8_t> contents;
	std::vector<uint8_t> path; // as given to LoadImage, end node included
	efi_loaded_image_protocol loaded{};
	bool started = false;
	bool unloaded = false; // by UnloadImage or by returning from StartImage
};

struct fake_efi_images {
	fake_efi_images();
	~fake_efi_images();
	fake_efi_images(const fake_efi_images&) = delete;
	fake_efi_images& operator=(const fake_efi_images&) = delete;
	static fake_efi_images* current;

	// What LoadImage answers for loadable contents; EFI_SECURITY_VIOLATION still
	// leaves a loaded image behind, as the firmware does.
	efi_status load_status = EFI_SUCCESS;
	// The image's body, run by StartImage; without one the image returns EFI_SUCCESS.
	std::function<efi_status(fake_efi_loaded_image&)> run;
	std::vector<std::unique_ptr<fake_efi_loaded_image>> images;
	std::vector<std::string> faults;
	size_t live() const; // loaded and not unloaded
};

// Installs LoadImage, StartImage and UnloadImage in a fake firmware's boot services.
// Without a fake_efi_images in place, nothing loads.
void fake_efi_images_setup(efi_boot_services& bs);

} // namespace tarn
