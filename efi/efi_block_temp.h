#pragma once
// TEMPORARY: the firmware's view of SAN disks and the default SAN drive, standing in
// until the SAN layers are in the tree. Every operation fails with ENOTSUP. Delete with
// efi_block_temp.cpp and include the real headers instead.
#include "core/errno.h"

namespace tarn {

struct uri;

constexpr int EFI_BLOCK_TEMP_ENOTSUP = make_error(ENOTSUP, error_object(ERRCLASS_PLATFORM, 40));

int efi_block_hook(unsigned int drive, uri** uris, unsigned int count, unsigned int flags);
void efi_block_unhook(unsigned int drive);
int efi_block_describe();
int efi_block_boot(unsigned int drive, const char* filename);
unsigned int san_default_drive();

} // namespace tarn
