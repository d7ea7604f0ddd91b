/*
 * Gives access to the firmware's text screen through a function table and a mode record that
 * tracks its state. Callers change the screen through the functions and read the resulting cursor,
 * colour and mode back through the mode pointer.
 */
#pragma once
// Simple Text Output protocol: the firmware's text console.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = {
	0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// The firmware keeps this up to date and callers just read it. The fields take 21 bytes, padded to
// 24.
struct simple_text_output_mode {
	// A count, so mode numbers run from 0 to max_mode - 1; query_mode can still fail for a number
	// in that range.
	int32_t max_mode;
	int32_t mode;
	int32_t attribute;
	int32_t cursor_column;
	int32_t cursor_row;
	efi_boolean cursor_visible;
};
static_assert(sizeof(simple_text_output_mode) == 24);

// Attributes: foreground in bits 0-3 (bit 3 bright), background in bits 4-6.
constexpr uintptr_t EFI_BLACK = 0x00;
constexpr uintptr_t EFI_BLUE = 0x01;
constexpr uintptr_t EFI_GREEN = 0x02;
constexpr uintptr_t EFI_CYAN = 0x03;
constexpr uintptr_t EFI_RED = 0x04;
constexpr uintptr_t EFI_MAGENTA = 0x05;
constexpr uintptr_t EFI_BROWN = 0x06;
constexpr uintptr_t EFI_LIGHTGRAY = 0x07;
// Added to a foreground colour by OR: bright red on blue is 0x04 | 0x08 | (0x01 << 4) = 0x1c.
constexpr uintptr_t EFI_BRIGHT = 0x08;

struct efi_simple_text_output_protocol {
	efi_status(EFIAPI* reset)(efi_simple_text_output_protocol* self, efi_boolean extended_verification);
	// Takes NUL-terminated UTF-16. A line feed only moves down a row, so a new line needs a
	// carriage return too.
	efi_status(EFIAPI* output_string)(efi_simple_text_output_protocol* self, char16_t* string);
	efi_status(EFIAPI* test_string)(efi_simple_text_output_protocol* self, char16_t* string);
	efi_status(EFIAPI* query_mode)(efi_simple_text_output_protocol* self, uintptr_t mode_number, uintptr_t* columns,
				       uintptr_t* rows);
	efi_status(EFIAPI* set_mode)(efi_simple_text_output_protocol* self, uintptr_t mode_number);
	efi_status(EFIAPI* set_attribute)(efi_simple_text_output_protocol* self, uintptr_t attribute);
	efi_status(EFIAPI* clear_screen)(efi_simple_text_output_protocol* self);
	efi_status(EFIAPI* set_cursor_position)(efi_simple_text_output_protocol* self, uintptr_t column, uintptr_t row);
	efi_status(EFIAPI* enable_cursor)(efi_simple_text_output_protocol* self, efi_boolean visible);
	simple_text_output_mode* mode;
};
static_assert(offsetof(efi_simple_text_output_protocol, set_attribute) == 40);
static_assert(offsetof(efi_simple_text_output_protocol, enable_cursor) == 64);
static_assert(sizeof(efi_simple_text_output_protocol) == 80);

} // namespace tarn
