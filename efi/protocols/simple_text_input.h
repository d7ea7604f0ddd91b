/*
 * Carries console key presses to a caller that polls or waits. read_key_stroke takes one pending
 * key without blocking, and wait_for_key is an event to wait on before reading.
 */
#pragma once
// Simple Text Input protocol: key strokes from the firmware console.
#include "efi/types.h"

namespace tarn {

constexpr efi_guid EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = {
	0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// One half is normally zero: the up arrow gives scan_code 1 and no character, while the letter a
// gives scan_code 0 and 0x61.
struct efi_input_key {
	uint16_t scan_code;
	char16_t unicode_char;
};
static_assert(sizeof(efi_input_key) == 4);

// Scan codes of the keys that have no character.
constexpr uint16_t SCAN_NULL = 0x00;
constexpr uint16_t SCAN_UP = 0x01;
constexpr uint16_t SCAN_DOWN = 0x02;
constexpr uint16_t SCAN_RIGHT = 0x03;
constexpr uint16_t SCAN_LEFT = 0x04;
constexpr uint16_t SCAN_HOME = 0x05;
constexpr uint16_t SCAN_END = 0x06;
constexpr uint16_t SCAN_INSERT = 0x07;
constexpr uint16_t SCAN_DELETE = 0x08;
constexpr uint16_t SCAN_PAGE_UP = 0x09;
constexpr uint16_t SCAN_PAGE_DOWN = 0x0a;
// Function keys run consecutively from here: F5 is 0x0b + 4 and F12 is 0x0b + 11.
constexpr uint16_t SCAN_F1 = 0x0b;
constexpr uint16_t SCAN_F5 = 0x0f;
constexpr uint16_t SCAN_F12 = 0x16;
constexpr uint16_t SCAN_ESC = 0x17;

struct efi_simple_text_input_protocol {
	efi_status(EFIAPI* reset)(efi_simple_text_input_protocol* self, efi_boolean extended_verification);
	efi_status(EFIAPI* read_key_stroke)(efi_simple_text_input_protocol* self, efi_input_key* key);
	efi_event wait_for_key;
};
static_assert(offsetof(efi_simple_text_input_protocol, wait_for_key) == 16);

} // namespace tarn
