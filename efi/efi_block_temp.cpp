// TEMPORARY: see efi_block_temp.h.
#include "efi/efi_block_temp.h"
#include "core/settings.h"

namespace tarn {

// Answers disk hook, describe and boot requests with one fixed error, whatever the arguments; only
// san_default_drive does real work.
int efi_block_hook(unsigned int, uri**, unsigned int, unsigned int) { return EFI_BLOCK_TEMP_ENOTSUP; }
void efi_block_unhook(unsigned int) {}
int efi_block_describe() { return EFI_BLOCK_TEMP_ENOTSUP; }
int efi_block_boot(unsigned int, const char*) { return EFI_BLOCK_TEMP_ENOTSUP; }

unsigned int san_default_drive() {
	uint64_t drive;
	if (settings_fetch_uint(nullptr, &san_drive_setting, &drive) >= 0)
		return static_cast<unsigned int>(drive);
	// Used only when the fetch fails; a stored 0 is returned as 0.
	return 0x80;
}

} // namespace tarn
