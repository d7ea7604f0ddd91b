#pragma once
// The framework Console Control protocol: some older firmware shows a graphics screen
// until an application asks for text mode through it.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_CONSOLE_CONTROL_PROTOCOL_GUID = {
	0xf42f7782, 0x012e, 0x4c12, {0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21}};

enum efi_console_control_screen_mode : uint32_t {
	EfiConsoleControlScreenText = 0,
	EfiConsoleControlScreenGraphics = 1,
	EfiConsoleControlScreenMaxValue = 2,
};

struct efi_console_control_protocol {
	efi_status(EFIAPI* get_mode)(efi_console_control_protocol* self, efi_console_control_screen_mode* mode,
				     efi_boolean* gop_uga_exists, efi_boolean* std_in_locked);
	efi_status(EFIAPI* set_mode)(efi_console_control_protocol* self, efi_console_control_screen_mode mode);
	efi_status(EFIAPI* lock_std_in)(efi_console_control_protocol* self, char16_t* password);
};
static_assert(sizeof(efi_console_control_protocol) == 24);

} // namespace tarn
