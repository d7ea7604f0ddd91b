#pragma once
// Tarn's own download protocol: an image started by Tarn fetches any URI Tarn can open,
// the data streamed to it through callbacks while it polls.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid TARN_DOWNLOAD_PROTOCOL_GUID = {
	0x3eaeaebd, 0xdecf, 0x493b, {0x9b, 0xd1, 0xcd, 0xb2, 0xde, 0xca, 0xe7, 0x19}};

using tarn_download_data_callback = efi_status(EFIAPI*)(void* context, void* buffer, uintptr_t buffer_length,
							uint64_t file_offset);
using tarn_download_finish_callback = void(EFIAPI*)(void* context, efi_status status);

struct tarn_download_protocol {
	efi_status(EFIAPI* start)(tarn_download_protocol* self, char* url, tarn_download_data_callback data_callback,
				  tarn_download_finish_callback finish_callback, void* context, void** file);
	efi_status(EFIAPI* abort)(tarn_download_protocol* self, void* file, efi_status status);
	efi_status(EFIAPI* poll)(tarn_download_protocol* self);
};

} // namespace tarn
