#pragma once
// The platform services the core calls and the firmware layer supplies: user memory,
// wall-clock time, reboot and the noise source of the random bit generator.
#include "support/types.h"

namespace tarn {

// Allocates (ptr 0), resizes or frees (size 0) a page-granular block of firmware memory
// below 4 GiB, identity-mapped so devices can reach it. Resizing keeps the first
// min(old, new) bytes. Failure returns 0 and leaves the old block as it was. Size 0
// returns UNOWHERE, which is also accepted as "no block".
void* user_realloc(void* ptr, size_t size);
inline void* const UNOWHERE = reinterpret_cast<void*>(~uintptr_t(0));
inline void* umalloc(size_t size) { return user_realloc(nullptr, size); }
inline void ufree(void* ptr) { user_realloc(ptr, 0); }

// Seconds since 1970-01-01 00:00:00, the firmware clock taken as UTC; 0 on failure.
int64_t efi_get_time();

// Resets the machine (warm when nonzero); returns only if the firmware did not reset.
void efi_reboot(int warm);

// Noise for the random bit generator. Keep enable, the samples and disable together:
// between enable and disable the firmware's own events may run.
int efi_entropy_enable();
int efi_get_noise(uint8_t* noise);
void efi_entropy_disable();

} // namespace tarn
