// Entry point of the image. Until the firmware environment is in place it proves the
// image boots: one line on the firmware console, then back to the firmware.
#include "support/types.h"

namespace {

struct efi_table_header {
	uint64_t signature;
	uint32_t revision, header_size, crc32, reserved;
};
struct efi_simple_text_output {
	void* reset;
	uint64_t(EFIAPI* output_string)(efi_simple_text_output* self, const char16_t* text);
};
struct efi_system_table {
	efi_table_header hdr;
	char16_t* firmware_vendor;
	uint32_t firmware_revision;
	void* console_in_handle;
	void* con_in;
	void* console_out_handle;
	efi_simple_text_output* con_out;
};

} // namespace

extern "C" uint64_t EFIAPI efi_main(void* image, efi_system_table* systab) {
	(void)image;
	if (systab && systab->con_out)
		systab->con_out->output_string(systab->con_out, u"Tarn starting\r\n");
	return 0;
}
