/*
 * Prints narrow text on the firmware console by widening it to 16-bit characters; the structs keep
 * con_out and output_string at their firmware offsets.
 */
#pragma once
// The little of the firmware interface a test application needs to print a line.
#include "support/types.h"

struct efi_mini_header {
	uint64_t signature;
	uint32_t revision, header_size, crc32, reserved;
};
struct efi_mini_text_output {
	void* reset;
	uint64_t(EFIAPI* output_string)(efi_mini_text_output* self, const char16_t* text);
};
struct efi_mini_system_table {
	efi_mini_header hdr;
	char16_t* firmware_vendor;
	uint32_t firmware_revision;
	void* console_in_handle;
	void* con_in;
	void* console_out_handle;
	efi_mini_text_output* con_out;
};

inline void efi_mini_print(efi_mini_system_table* st, const char* text) {
	char16_t buf[128];
	size_t i = 0;
	// Stops at 127 characters, leaving buf[127] for the terminator; longer text is cut.
	for (; text[i] && i < 127; i++)
		buf[i] = static_cast<char16_t>(text[i]);
	buf[i] = 0;
	st->con_out->output_string(st->con_out, buf);
}
