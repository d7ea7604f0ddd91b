#pragma once
// The "file" URI opener over the firmware's Simple File System volumes.
#include "core/interface.h"
#include "efi/types.h"

namespace tarn {

struct uri;
struct efi_local;
struct efi_file_protocol;

// Names are narrowed from UTF-16 into buffers of these sizes; longer ones are refused.
constexpr size_t EFI_LOCAL_NAME_MAX = 255;  // a volume label
constexpr size_t EFI_LOCAL_PATH_MAX = 1023; // a whole path

int efi_local_open(object_interface* xfer, uri* u);
void efi_local_step(efi_local* local);
void efi_local_close(efi_local* local, int rc);
int efi_local_volume_match(efi_local* local, efi_handle handle, efi_file_protocol* root, const char* label);

// Narrows the UTF-16 text `in` (at most `in_max` units, ending at a NUL) to 8 bits.
// Returns the measured length; the text is written only when it fits with its NUL.
size_t efi_local_narrow(char* out, size_t out_len, const char16_t* in, size_t in_max);

} // namespace tarn
