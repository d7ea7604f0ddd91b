#pragma once
// HII Database protocol: located at start; its methods are defined with the forms code.
#include "efi/efi.h"

namespace tarn {

constexpr efi_guid EFI_HII_DATABASE_PROTOCOL_GUID = {0xef9fc172, 0xa1b2, 0x4693, {0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42}};
struct efi_hii_database_protocol;

} // namespace tarn
