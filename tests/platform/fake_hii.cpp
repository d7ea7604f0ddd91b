/*
 * Implements adding and removing HII package lists over a map of copies, so a test can inspect a
 * list after the caller's buffer is gone.
 */
#include "tests/platform/fake_hii.h"
#include <cstring>

namespace tarn {

static fake_hii* hii_of(const efi_hii_database_protocol* self) {
	return reinterpret_cast<fake_hii*>(const_cast<efi_hii_database_protocol*>(self));
}

static efi_status EFIAPI fake_hii_new_package_list(const efi_hii_database_protocol* self,
						   const efi_hii_package_list_header* list, efi_handle driver,
						   efi_hii_handle* handle) {
	fake_hii* hii = hii_of(self);
	if (!list || !handle)
		return EFI_INVALID_PARAMETER;
	// A refusal set by the test comes before the length check, so it records no fault and uses up
	// no handle.
	if (hii->new_status != EFI_SUCCESS)
		return hii->new_status;
	if (list->package_length < sizeof(*list)) {
		hii->faults.push_back("package list shorter than its header");
		return EFI_INVALID_PARAMETER;
	}
	fake_hii::package_list copy;
	const auto* bytes = reinterpret_cast<const uint8_t*>(list);
	// The length in the header counts the header itself, and the caller must have that many
	// readable bytes.
	copy.data.assign(bytes, bytes + list->package_length);
	copy.driver = driver;
	*handle = reinterpret_cast<efi_hii_handle>(hii->next_handle++);
	hii->lists[*handle] = std::move(copy);
	return EFI_SUCCESS;
}

static efi_status EFIAPI fake_hii_remove_package_list(const efi_hii_database_protocol* self, efi_hii_handle handle) {
	fake_hii* hii = hii_of(self);
	// Handles count upwards and are not reused, so removing the same list twice is caught here.
	if (hii->lists.erase(handle) == 0) {
		hii->faults.push_back("RemovePackageList of an unknown handle");
		return EFI_NOT_FOUND;
	}
	return EFI_SUCCESS;
}

fake_hii::fake_hii() {
	db.new_package_list = fake_hii_new_package_list;
	db.remove_package_list = fake_hii_remove_package_list;
}

} // namespace tarn
