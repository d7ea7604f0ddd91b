// User memory: page-granular blocks of firmware memory. One header page in front of
// each block holds its size, so freeing needs no table.
#include "efi/env.h"
#include "core/platform.h"
#include "libc/string.h"

namespace tarn {

// Many NICs address only 32 bits, and user memory is handed to devices.
constexpr efi_physical_address USER_MEMORY_MAX_ADDRESS = 0xffffffffULL;

static uintptr_t user_pages(size_t size) { return (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE + 1; }

void* user_realloc(void* old, size_t size) {
	efi_boot_services* bs = efi_systab->boot_services;
	void* fresh = UNOWHERE;

	// Once an operating system owns the memory map no page may be allocated or freed:
	// allocations fail and freed blocks stay where they are.
	if (efi_boot_services_gone)
		return size ? nullptr : UNOWHERE;

	if (size) {
		// A size whose page count cannot be represented cannot be allocated either.
		if (size > ~size_t(0) - 2 * EFI_PAGE_SIZE)
			return nullptr;
		efi_physical_address addr = USER_MEMORY_MAX_ADDRESS;
		if (efi_is_error(bs->allocate_pages(AllocateMaxAddress, EfiBootServicesData, user_pages(size), &addr)))
			return nullptr;
		auto* header = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(addr));
		*header = size;
		fresh = reinterpret_cast<uint8_t*>(header) + EFI_PAGE_SIZE;
	}

	if (old && old != UNOWHERE) {
		auto* header = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(old) - EFI_PAGE_SIZE);
		size_t old_size = static_cast<size_t>(*header);
		if (size)
			memcpy(fresh, old, size < old_size ? size : old_size);
		bs->free_pages(reinterpret_cast<uintptr_t>(header), user_pages(old_size));
	}
	return fresh;
}

} // namespace tarn
